#pragma once
// s3source: one ranged GET of one object, read by the block source's filter
// chain. The GET is the object-storage folder's one path (s3/s3_ranged_get.h,
// pulled through s3/s3_ranged_read.h): the request, the reply's meaning, the
// checks of what a reply may deliver and the body's watchdog are decided
// there. It does no I/O until its first read; each read fills the caller's
// buffer up to n bytes or the body's end. A read that fails after some bytes
// arrived returns those, and the next read throws. S3SourceRetry
// (s3_source_retry.h) makes a new one for every attempt.
//
// What a reply may deliver: a 206 whose Content-Range starts at the first
// byte asked, or a 200, taken for a ranged request only when the range
// starts at 0; bytes past the range are dropped. Anything else would hand the
// caller bytes of other offsets as if they were the range's, so it fails
// ("object {} reply does not hold the range asked: {}"). A body that ends
// before the range asked is an end only where its Content-Range reaches the
// object's last byte (or it is a 200, the whole object); otherwise the read
// after its last byte fails ("object {} reply ended after {} of {} bytes
// asked"), so that the retry asks for the rest. Without a range only a 200
// is taken.
//
// Failures are thrown out of read, each after an error log line:
//   - network errors of the write: boost::system::system_error;
//   - the header read: zuz_error "get object {} error reading response
//     header <{}>"; a body read: zuz_error "object {} error reading body {}"
//     (the HTTP library's time-out when the 60 s watchdog fired);
//   - a refused reply: 403 InvalidAccessKeyId aws_invalid_access_key_error,
//     403 AccessDenied, 404 NoSuchKey and 416 InvalidRange s3_error, 400
//     ExpiredToken aws_expired_token_error (the credentials that signed it
//     were already dropped), 403 RequestTimeTooSkewed
//     aws_time_out_of_sync_error (the signer's server offset corrected
//     first), anything else zuz_error "get object {} got error code on
//     s3source get response {}". Reply bodies are logged masked.
// Destroying a source before its body ended reads and drops a rest under
// 2 MiB, so that the connection serves again, and drops the connection
// otherwise.
//
// One thread uses a source, never one of the pool's I/O threads.

#include <cstdint>
#include <ios>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "restore/sources/s3_range_source_options.h"
#include "s3/s3_location.h"
#include "s3/s3_ranged_get.h"
#include "s3/s3_ranged_read.h"
#include "s3/s3_storage_access.h"

namespace ImageRestoreLib {

class s3source {
public:
  // range: the first and the last byte (included).
  s3source(std::shared_ptr<virel::S3StorageAccess> access, virel::S3Location location, std::string key,
           std::optional<std::pair<int64_t, int64_t>> range, S3RangeSourceOptions options);
  s3source(const s3source&) = delete;
  s3source& operator=(const s3source&) = delete;

  // Up to n body bytes (at least one), or -1 once the reply's body ended.
  std::streamsize read(char* buffer, std::streamsize n);

private:
  [[noreturn]] void throw_failure(const virel::S3RangedGetResult& result) const;

  virel::S3RangedRead get_;
};

} // namespace ImageRestoreLib
