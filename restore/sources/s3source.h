#pragma once
// s3source: one ranged GET of one object over one leased connection, its
// body read straight into the caller's buffers. It does no I/O until its
// first read, which sends the signed request and reads the reply's header;
// each read then fills the caller's buffer (or takes the body's rest) under
// one watchdog, so the 60 s bound is that of one read call. A read that
// fails after some bytes arrived returns those, and the next read throws.
// S3SourceRetry (s3_source_retry.h) makes a new one for every attempt.
//
// What a reply may deliver: a 206 whose Content-Range starts at the first
// byte asked, or a 200, taken for a ranged request only when the range
// starts at 0; and never a Content-Length beyond the range asked. Anything
// else would hand the caller bytes of other offsets as if they were the
// range's, so it fails ("object {} reply does not hold the range asked: {}").
// There is no other limit on the body. A body that ends before the range
// asked is an end only where its Content-Range reaches the object's last
// byte (or it is a 200, the whole object); otherwise the read after its last
// byte fails ("object {} reply ended after {} of {} bytes asked"), so that
// the retry asks for the rest.
//
// Failures are thrown out of read, each after an error log line:
//   - network errors of the write: boost::system::system_error (the HTTP
//     library's time-out code when the 60 s watchdog fired);
//   - the header read: zuz_error "get object {} error reading response
//     header <{}>"; a body read: zuz_error "object {} error reading body {}";
//   - a refused reply: 403 InvalidAccessKeyId aws_invalid_access_key_error,
//     403 AccessDenied, 404 NoSuchKey and 416 InvalidRange s3_error, 400
//     ExpiredToken aws_expired_token_error (carrying the access key id that
//     signed the request), 403 RequestTimeTooSkewed
//     aws_time_out_of_sync_error (the signer's server offset corrected
//     first), anything else zuz_error "get object {} got error code on
//     s3source get response {}". Reply bodies are logged masked.
// The connection is discarded after every failure and whenever the server
// does not keep it; otherwise the destructor drains a body left unread (up
// to 2 MiB; more is discarded) and returns the connection to the pool.
//
// One thread uses a source; the pool's I/O threads run the watchdog.

#include <cstdint>
#include <ios>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "restore/sources/s3_range_source_options.h"
#include "s3/aws_connection_wrapper.h"
#include "s3/aws_credentials.h"
#include "s3/s3_location.h"
#include "s3/s3_ranged_get_parts.h"
#include "s3/s3_storage_access.h"

namespace ImageRestoreLib {

class s3source {
public:
  // range: the first and the last byte (included).
  s3source(std::shared_ptr<virel::S3StorageAccess> access, virel::S3Location location, std::string key,
           std::optional<std::pair<int64_t, int64_t>> range, S3RangeSourceOptions options);
  ~s3source();
  s3source(const s3source&) = delete;
  s3source& operator=(const s3source&) = delete;

  // Up to n body bytes (at least one), or -1 once the reply's body ended.
  std::streamsize read(char* buffer, std::streamsize n);

  bool active() const noexcept { return active_; }
  std::optional<uint64_t> outstanding() const noexcept { return outstanding_; }

private:
  using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

  void get();
  [[noreturn]] void refuse(unsigned status);
  void accept(unsigned status);
  void drain() noexcept;
  // -1, or the failure of a body that ended short of the range.
  std::streamsize end_of_body();
  virel::AwsConnectionPool& pool() const;

  bool active_ = false;
  virel::S3Location location_;
  std::string key_;
  std::shared_ptr<virel::AwsConnectionWrapper> lease_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<Parser> parser_;
  std::optional<std::pair<int64_t, int64_t>> range_;
  std::shared_ptr<virel::S3StorageAccess> access_;
  std::optional<uint64_t> outstanding_;
  // What the accepted reply to a ranged GET may deliver, and what was.
  std::optional<virel::RangedReplyWindow> window_;
  uint64_t asked_ = 0;
  uint64_t delivered_ = 0;
  // A body read that failed after it had placed bytes: thrown next time.
  boost::system::error_code failed_;
  S3RangeSourceOptions options_;
  virel::AwsCredentials credentials_; // that signed the GET; masked out of logged replies
};

} // namespace ImageRestoreLib
