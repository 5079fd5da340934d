/*
 * Adapts a ranged S3 read to the count-or-minus-one convention of a stream source. The constructor
 * packs its arguments into one request and hands it to the read object together with a connection
 * pool; read then passes the body's bytes on. Only when no bytes come does it look at the result,
 * which tells a finished body from a failed one, and throw_failure turns a failure into the
 * exception type that fits it.
 */
#include "restore/sources/s3source.h"

#include <boost/system/system_error.hpp>

#include "common/errors.h"
#include "common/logging.h"
#include "common/service_registry.h"
#include "s3/aws_errors.h"

namespace ImageRestoreLib {

namespace {

virel::S3RangedReadRequest make_request(std::shared_ptr<virel::S3StorageAccess> access, virel::S3Location location,
                                        std::string key, std::optional<std::pair<int64_t, int64_t>> range,
                                        const S3RangeSourceOptions& options) {
  // Logged before the moves below, because key can't be relied on once it has been moved into the
  // request.
  if (range) {
    virel::log_trace("s3source created {} range {}-{}", key, range->first, range->second);
  } else {
    virel::log_debug("s3source created without range {}", key);
  }
  virel::S3RangedReadRequest request;
  request.access = std::move(access);
  request.location = std::move(location);
  request.key = std::move(key);
  request.io_timeout = options.io_timeout;
  request.caller = virel::S3ReplyCaller::block_source;
  if (range) {
    request.at = range->first;
    // Both ends are included, hence the 1: a range of 100 to 199 gives at 100 and length 100.
    request.length = static_cast<uint64_t>(range->second - range->first) + 1;
  }
  return request;
}

virel::AwsConnectionPool& pool_of(const S3RangeSourceOptions& options) {
  return options.pool != nullptr ? *options.pool : *virel::get_service<virel::AwsConnectionPool>();
}

} // namespace

s3source::s3source(std::shared_ptr<virel::S3StorageAccess> access, virel::S3Location location, std::string key,
                   std::optional<std::pair<int64_t, int64_t>> range, S3RangeSourceOptions options)
    : get_(pool_of(options), make_request(std::move(access), std::move(location), std::move(key), range, options)) {}

std::streamsize s3source::read(char* buffer, std::streamsize n) {
  // Answered here so that a zero count from get_.read below can only mean that the body is over or
  // has failed.
  if (n <= 0) return 0;
  const size_t count = get_.read(reinterpret_cast<uint8_t*>(buffer), static_cast<size_t>(n));
  if (count > 0) return static_cast<std::streamsize>(count);
  const virel::S3RangedGetResult& result = get_.result();
  if (result.code) throw_failure(result);
  virel::log_trace("s3source read on eof");
  return -1;
}

void s3source::throw_failure(const virel::S3RangedGetResult& result) const {
  using virel::S3ErrorReply;
  if (result.fault == virel::S3RangedGetFault::send) throw boost::system::system_error(result.network);
  if (result.fault == virel::S3RangedGetFault::error_reply) {
    // Replies that break out of the switch end in the zuz_error below, as do faults other than
    // send and error_reply.
    switch (result.reply) {
      case S3ErrorReply::invalid_access_key: throw virel::aws_invalid_access_key_error(result.text);
      case S3ErrorReply::access_denied:
      case S3ErrorReply::not_found:
      case S3ErrorReply::invalid_range: throw virel::s3_error(result.text);
      case S3ErrorReply::expired_token: throw virel::aws_expired_token_error(result.text, result.access_key_id);
      case S3ErrorReply::time_too_skewed: throw virel::aws_time_out_of_sync_error(result.text);
      case S3ErrorReply::checksum_type_mismatch:
      case S3ErrorReply::content_sha256_mismatch:
      case S3ErrorReply::other: break;
    }
  }
  throw virel::zuz_error(result.text);
}

} // namespace ImageRestoreLib
