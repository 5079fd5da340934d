/*
 * Delivers a byte range of one object and replaces the underlying source after each failure that
 * may still be retried. offset_ moves only when bytes are returned, so open can ask for exactly
 * the rest. After a failure, read checks for cancellation and the deadline, lets the back-off
 * pause, checks the deadline again and then opens the new source.
 */
#include "restore/sources/s3_source_retry.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "common/logging.h"

namespace ImageRestoreLib {

namespace {

constexpr const char* kBackoffName = "reading s3 range";

} // namespace

S3SourceRetry::S3SourceRetry(std::shared_ptr<virel::S3StorageAccess> access, virel::S3Location location,
                             std::string key, DownloadCancelCheck cancel_check, int64_t offset, int64_t length,
                             S3RangeSourceOptions options)
    : retry_window_(options.retry_window),
      cancel_check_(std::move(cancel_check)),
      access_(std::move(access)),
      location_(std::move(location)),
      key_(std::move(key)),
      offset_(offset),
      last_byte_(offset + length - 1),
      options_(std::move(options)) {
  if (offset < 0 || length < 0) throw std::invalid_argument("invalid range for the s3 source");
  open();
}

void S3SourceRetry::open() {
  source_.reset();
  if (offset_ > last_byte_) return; // the whole range was delivered
  source_ = std::make_unique<s3source>(access_, location_, key_, std::make_pair(offset_, last_byte_), options_);
}

void S3SourceRetry::give_up() {
  virel::log_error("stop attempting to get data from s3");
  throw std::runtime_error("fail in s3sourceretry");
}

std::streamsize S3SourceRetry::read(char* buffer, std::streamsize n) {
  for (;;) {
    std::exception_ptr failure;
    std::string what;
    try {
      const std::streamsize count = source_ ? source_->read(buffer, n) : -1;
      if (count > 0) offset_ += count;
      // Any return, even -1, ends the run, so a later failure starts a new window and a new
      // back-off.
      in_retry_ = false;
      backoff_.reset();
      return count;
    } catch (const std::exception& error) {
      virel::log_error("unable to read from s3 {}", error.what());
      failure = std::current_exception();
      what = error.what();
    }
    const auto now = clock().steady_now();
    if (!in_retry_) {
      retry_deadline_ = now + retry_window_;
      in_retry_ = true;
      virel::RetryBackoffHooks hooks;
      hooks.clock = &clock();
      hooks.internet_check = options_.internet_check;
      // The back-off's own window is never the one that ends a run (it
      // starts no earlier than ours); ours stays fixed at the first failure.
      backoff_.emplace(options_.retry_delay, retry_window_, kBackoffName, std::move(hooks));
    }
    const auto check_cancel = [this] {
      if (cancel_check_ && cancel_check_()) throw std::runtime_error("abort in s3sourceretry");
    };
    check_cancel();
    if (now > retry_deadline_) give_up();
    try {
      backoff_->on_failure(what, failure);
    } catch (const std::exception&) {
      // Only on_failure is covered here; a cancel thrown out of the sleep below keeps its own
      // message.
      give_up();
    }
    backoff_->sleep(check_cancel);
    // The pause itself can outlast the window: with one hour, a failure 2 s before the deadline
    // and a 5 s pause end here without another request.
    if (clock().steady_now() > retry_deadline_) give_up();
    open();
  }
}

} // namespace ImageRestoreLib
