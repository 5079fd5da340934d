#include "restore/sources/s3source.h"

#include <algorithm>

#include <boost/beast/http.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "common/errors.h"
#include "common/logging.h"
#include "common/service_registry.h"
#include "s3/aws_errors.h"
#include "s3/request_signing.h"
#include "s3/s3_error_reply.h"
#include "s3/s3_ranged_get_parts.h"
#include "s3/s3_log_masking.h"
#include "s3/sync_timeout_guard.h"

namespace ImageRestoreLib {

namespace http = boost::beast::http;
using virel::log_debug;
using virel::log_error;
using virel::log_trace;
using virel::log_warning;

namespace {

// Error replies are small XML documents; only their start is looked at.
constexpr uint64_t kErrorBodyLimit = 65536;
constexpr size_t kErrorTextLength = 4096;
// A body left unread up to this many bytes is drained so that the
// connection can serve another GET; more is cheaper to drop.
constexpr uint64_t kDrainLimit = 2 * 1024 * 1024;

[[noreturn]] void throw_body_failure(const std::string& key, const boost::system::error_code& ec) {
  log_error("object {} error reading body, ec: {}", key, ec.message());
  throw virel::zuz_error(fmt::format("object {} error reading body {}", key, ec.message()));
}

} // namespace

s3source::s3source(std::shared_ptr<virel::S3StorageAccess> access, virel::S3Location location, std::string key,
                   std::optional<std::pair<int64_t, int64_t>> range, S3RangeSourceOptions options)
    : location_(std::move(location)),
      key_(std::move(key)),
      range_(range),
      access_(std::move(access)),
      options_(std::move(options)) {
  if (range_) {
    log_trace("s3source created {} range {}-{}", key_, range_->first, range_->second);
  } else {
    log_debug("s3source created without range {}", key_);
  }
}

s3source::~s3source() {
  if (active_) drain();
  parser_.reset();
  buffer_.clear();
  lease_.reset();
}

virel::AwsConnectionPool& s3source::pool() const {
  return options_.pool != nullptr ? *options_.pool : *virel::get_service<virel::AwsConnectionPool>();
}

std::streamsize s3source::read(char* buffer, std::streamsize n) {
  if (!active_) get();
  if (failed_) throw_body_failure(key_, failed_);
  if (parser_->is_done()) return end_of_body();
  if (n <= 0) return 0;
  auto& body = parser_->get().body();
  size_t placed = 0;
  boost::system::error_code ec;
  // The caller's buffer is filled under one watchdog, up to the body's end:
  // a socket read gives a piece of one TLS record at a time, and a watchdog
  // armed and cancelled on the I/O threads for each piece cost more than
  // the bytes. A read that only moves parser state (no body byte yet) is
  // repeated as well: a count of 0 would read as the end of the range.
  virel::run_with_timeout(
      *lease_, options_.io_timeout,
      [&](boost::system::error_code& e) {
        while (placed < static_cast<size_t>(n) && !parser_->is_done()) {
          body.data = buffer + placed;
          body.size = static_cast<size_t>(n) - placed;
          http::read_some(*lease_->connection(), buffer_, *parser_, e);
          placed = static_cast<size_t>(n) - body.size;
          if (e == http::error::need_buffer) e = {};
          if (e) break;
        }
      },
      ec);
  body.data = nullptr;
  body.size = 0;
  if (ec) {
    buffer_.clear();
    lease_->discard();
    // The bytes that came before the failure are the caller's; the failure
    // is thrown by the next read.
    if (placed == 0) throw_body_failure(key_, ec);
    failed_ = ec;
  }
  if (outstanding_) *outstanding_ -= std::min<uint64_t>(*outstanding_, placed);
  delivered_ += placed;
  return placed > 0 ? static_cast<std::streamsize>(placed) : end_of_body();
}

std::streamsize s3source::end_of_body() {
  if (window_ && window_->ended_short(delivered_, asked_)) {
    // A reply that ended cleanly before the object's end: the rest of the
    // range is still to be read, never the end of it.
    const std::string text = fmt::format("object {} reply ended after {} of {} bytes asked", key_, delivered_, asked_);
    log_error("{}", text);
    throw virel::zuz_error(text);
  }
  log_trace("s3source read on eof");
  return -1;
}

void s3source::get() {
  const std::string host = access_->endpoint_host(location_);
  parser_.reset();
  buffer_.clear();
  lease_.reset();
  parser_ = std::make_shared<Parser>();
  virel::limit_ranged_get_reply(*parser_);
  lease_ = std::make_shared<virel::AwsConnectionWrapper>(pool(), host);

  std::optional<std::pair<uint64_t, uint64_t>> asked;
  if (range_) asked.emplace(static_cast<uint64_t>(range_->first), static_cast<uint64_t>(range_->second));
  virel::RangedGetRequest request = virel::make_ranged_get_request(*access_, location_, key_, asked);

  log_trace("get object {} from bucket {} {} ", key_, location_.bucket, location_.region);
  credentials_ = access_->credentials_provider()->get_credentials(location_.bucket);
  virel::sign_request_v4(request, virel::kEmptyPayloadHash, location_.region, "s3", credentials_);

  boost::system::error_code ec;
  {
    virel::TransferGuard transfer(*lease_);
    virel::run_with_timeout(
        *lease_, options_.io_timeout,
        [&](boost::system::error_code& e) { http::write(*lease_->connection(), request, e); }, ec);
  }
  if (ec) {
    lease_->discard();
    throw boost::system::system_error(ec);
  }

  virel::run_with_timeout(*lease_, options_.io_timeout, virel::read_header(buffer_, *parser_), ec);
  if (ec && ec != http::error::need_buffer) {
    const std::string text = fmt::format("get object {} error reading response header <{}>", key_, ec.message());
    log_error("{}", text);
    lease_->discard();
    lease_.reset();
    buffer_.clear();
    throw virel::zuz_error(text);
  }

  if (!parser_->get().keep_alive()) {
    log_trace("AWS keep-alive not set in S3 source response for {}, not reusing conection", key_);
    lease_->discard();
  }
  const unsigned status = parser_->get().result_int();
  if (status == 200 || (status == 206 && range_)) return accept(status);
  refuse(status);
}

void s3source::accept(unsigned status) {
  const std::optional<uint64_t> length = virel::declared_length(*parser_);
  if (range_) {
    const uint64_t first = static_cast<uint64_t>(range_->first);
    const uint64_t asked = static_cast<uint64_t>(range_->second - range_->first) + 1;
    std::string wrong;
    const std::optional<virel::ContentRange> range = virel::parse_content_range(virel::content_range_text(*parser_));
    switch (virel::ranged_reply_start(status, range, first)) {
      case virel::RangedReplyStart::elsewhere:
        wrong = "a partial reply that does not start at the first byte asked";
        break;
      case virel::RangedReplyStart::whole_object:
        wrong = "the whole object for a range that does not start at 0";
        break;
      case virel::RangedReplyStart::unexpected_code: // only 200 and 206 come here
      case virel::RangedReplyStart::at_first: break;
    }
    if (wrong.empty() && length && *length > asked) {
      wrong = fmt::format("Content-Length {} for a range of {} bytes", *length, asked);
    }
    if (!wrong.empty()) {
      const std::string text = fmt::format("object {} reply does not hold the range asked: {}", key_, wrong);
      log_error("{}", text);
      lease_->discard();
      throw virel::zuz_error(text);
    }
    asked_ = asked;
    window_ = virel::ranged_reply_window(status, range, length, asked);
  }
  if (length)
    outstanding_ = *length;
  else
    outstanding_.reset();
  const std::string shown_range =
      range_ ? fmt::format(", bytes={}-{} ({})", range_->first, range_->second, range_->second - range_->first)
             : std::string();
  log_trace("get object {} s3source receiving body length {} {}", key_,
            outstanding_ ? std::to_string(*outstanding_) : std::string("(none)"), shown_range);
  active_ = true;
}

void s3source::refuse(unsigned status) {
  if (status != 206) log_error("get object {} http return code : {}", key_, status);
  lease_->discard();
  std::string body;
  if (parser_->is_done()) {
    log_error("body of response is empty for {}", key_);
  } else {
    http::response_parser<http::string_body> error_parser(std::move(*parser_));
    error_parser.body_limit(kErrorBodyLimit);
    boost::system::error_code ec;
    virel::run_with_timeout(*lease_, options_.io_timeout, virel::read_message(buffer_, error_parser), ec);
    if (ec && ec != http::error::need_buffer) log_error("object {} error reading body: {}", key_, ec.message());
    body = error_parser.get().body().substr(0, kErrorTextLength);
  }
  const std::string masked = virel::mask_s3_log_text(body, &credentials_);
  if (!body.empty()) log_error("get object {} got error code {} on s3source response: {}", key_, status, masked);
  switch (virel::classify_s3_error_reply(virel::S3ReplyCaller::block_source, status, body)) {
    case virel::S3ErrorReply::invalid_access_key: {
      const std::string text = fmt::format("get object {} invalid access key for aws request {}", key_, status);
      log_error("{}, {}", text, masked);
      throw virel::aws_invalid_access_key_error(text);
    }
    case virel::S3ErrorReply::access_denied: {
      const std::string text =
          fmt::format("access denied to {} region {}, {} ", location_.bucket, location_.region, key_);
      log_error("{}", text);
      throw virel::s3_error(text);
    }
    case virel::S3ErrorReply::not_found: {
      const std::string text =
          fmt::format("s3 object {} not found in bucket {} region {}", key_, location_.bucket, location_.region);
      log_error("{}", text);
      throw virel::s3_error(text);
    }
    case virel::S3ErrorReply::invalid_range: {
      const std::string text = fmt::format("requested invalid range for {}", key_);
      log_error("{}", text);
      throw virel::s3_error(text);
    }
    case virel::S3ErrorReply::expired_token: {
      const std::string text = fmt::format("get object {} expired access key for aws request {}", key_, status);
      log_error("{}, {}", text, masked);
      throw virel::aws_expired_token_error(text, credentials_.access_key_id);
    }
    case virel::S3ErrorReply::time_too_skewed: {
      const std::string text = fmt::format("get object {} out of sync time with server {}", key_, status);
      log_error("{}, {}", text, masked);
      // Before the throw, so that the next attempt is signed on the server's time.
      virel::set_server_time_offset(body, virel::signing_wall_clock());
      throw virel::aws_time_out_of_sync_error(text);
    }
    case virel::S3ErrorReply::checksum_type_mismatch: // the executors' alone
    case virel::S3ErrorReply::content_sha256_mismatch:
    case virel::S3ErrorReply::other: break;
  }
  std::string reason(parser_->get().reason());
  if (reason.empty()) reason = std::string(http::obsolete_reason(static_cast<http::status>(status)));
  const std::string text = fmt::format("get object {} got error code on s3source get response {}", key_, reason);
  log_error("{}", text);
  throw virel::zuz_error(text);
}

void s3source::drain() noexcept {
  try {
    // A connection already given up (a failed read, a time-out) has nothing
    // worth draining.
    if (!outstanding_ || *outstanding_ == 0 || !lease_ || !lease_->reusable()) return;
    if (*outstanding_ >= kDrainLimit) {
      log_warning("{} outstanding bytes on AWS connection, will not reuse", *outstanding_);
      lease_->discard();
      return;
    }
    char scratch[4096];
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = scratch;
      body.size = sizeof scratch;
      boost::system::error_code ec;
      virel::run_with_timeout(
          *lease_, options_.io_timeout,
          [&](boost::system::error_code& e) { http::read_some(*lease_->connection(), buffer_, *parser_, e); }, ec);
      if (ec && ec != http::error::need_buffer) {
        log_warning("unable to read outstanding bytes ({}), will not reuse AWS connection", ec.message());
        lease_->discard();
        break;
      }
    }
  } catch (const std::exception& error) {
    if (lease_) lease_->discard();
    log_warning("unable to read outstanding bytes ({}), will not reuse AWS connection", error.what());
  }
}

} // namespace ImageRestoreLib
