#pragma once
// S3SourceRetry: the device that delivers one byte range of one object in
// object storage to a filter chain, surviving failures. Every attempt is an
// s3source (s3source.h) for the bytes not yet delivered: a failure after
// 3 MiB of a 6 MiB range asks again from start + 3 MiB to the same last
// byte, so nothing delivered is asked for twice.
//
// A run of failures (ended by any read that returns) is retried for
// retry_window from its first failure: the first failure of a run at once,
// each later one after the object client's back-off (retry_delay, longer
// while the internet is unreachable; s3/retry_backoff.h). The GET itself
// drops the credentials that an ExpiredToken reply rejected and corrects
// the clock that a RequestTimeTooSkewed reply found off, so the next attempt
// signs with fresh credentials on the server's time.
// The cancel check is asked only after a failure, and between the steps of
// a pause: a healthy transfer is never interrupted by it.
//
// read returns the count, or -1 at the end of the range. It throws
// std::runtime_error "abort in s3sourceretry" when the cancel check says
// stop, and "fail in s3sourceretry" once the window has passed; every
// failure is logged ("unable to read from s3 {}") before it is retried.
//
// One thread uses a device. SourcePtrWrapper is the copyable handle through
// which a filter chain (which copies its devices) reads the one device.

#include <cstdint>
#include <ios>
#include <memory>
#include <optional>
#include <string>

#include <boost/iostreams/categories.hpp>

#include "common/clock.h"
#include "restore/sources/push_download_source.h"
#include "restore/sources/s3_range_source_options.h"
#include "restore/sources/s3source.h"
#include "s3/retry_backoff.h"
#include "s3/s3_location.h"
#include "s3/s3_storage_access.h"

namespace ImageRestoreLib {

class S3SourceRetry {
public:
  // Bytes [offset, offset + length) of the object key; a length of 0 is an
  // empty range (no request is made). Does no I/O.
  S3SourceRetry(std::shared_ptr<virel::S3StorageAccess> access, virel::S3Location location, std::string key,
                DownloadCancelCheck cancel_check, int64_t offset, int64_t length, S3RangeSourceOptions options = {});
  S3SourceRetry(const S3SourceRetry&) = delete;
  S3SourceRetry& operator=(const S3SourceRetry&) = delete;

  std::streamsize read(char* buffer, std::streamsize n);

  int64_t offset() const noexcept { return offset_; }
  bool in_retry() const noexcept { return in_retry_; }

private:
  void open();
  virel::Clock& clock() const { return options_.clock != nullptr ? *options_.clock : virel::system_clock(); }
  [[noreturn]] void give_up();

  std::chrono::nanoseconds retry_window_;
  virel::Clock::SteadyTime retry_deadline_{};
  bool in_retry_ = false;
  DownloadCancelCheck cancel_check_;
  std::shared_ptr<virel::S3StorageAccess> access_;
  virel::S3Location location_;
  std::string key_;
  int64_t offset_;
  int64_t last_byte_; // included; below offset_ once everything was delivered
  std::unique_ptr<s3source> source_;
  S3RangeSourceOptions options_;
  std::optional<virel::RetryBackoff> backoff_; // of the current run of failures
};

template <typename Device>
class SourcePtrWrapper {
public:
  typedef char char_type;
  typedef boost::iostreams::source_tag category;

  explicit SourcePtrWrapper(std::shared_ptr<Device> device) : device_(std::move(device)) {}
  std::streamsize read(char* buffer, std::streamsize n) { return device_->read(buffer, n); }

private:
  std::shared_ptr<Device> device_;
};

} // namespace ImageRestoreLib
