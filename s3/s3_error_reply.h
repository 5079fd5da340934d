#pragma once
// What a non-2xx reply of object storage means, decided in one place for
// the request executors (s3/s3_request_executor.h) and the ranged GET
// (s3/s3_ranged_get.h) of the object reader and of the restore's block
// source. Each caller reacts in its own way (exceptions and a back-off for
// the executors and the block source, error codes and the read loop's rule
// for the object reader); the tests themselves, their order and the codes
// they look for are shared.
//
// The tests are plain substring searches of the whole body, tried in this
// order, each only for the callers named:
//   404                                                  executors: not_found
//   404 with <Code>NoSuchKey</Code>                      readers: not_found
//   403 with <Code>InvalidAccessKeyId</Code>             executors, block source: invalid_access_key
//   403 with <Code>AccessDenied</Code>                   block source: access_denied
//   416 with <Code>InvalidRange</Code>                   block source: invalid_range
//   400 with "Checksum Type mismatch occurred"           coroutine executor: checksum_type_mismatch
//   400 with <Code>XAmzContentSHA256Mismatch</Code>      coroutine executor: content_sha256_mismatch
//   400 with <Code>ExpiredToken</Code>                   all: expired_token
//   403 with <Code>RequestTimeTooSkewed</Code>           all: time_too_skewed
//   anything else                                        all: other
// So a 404 without NoSuchKey (a missing bucket) is an ordinary failure to
// the readers, and a checksum reply to a bodiless request is one to the
// blocking executor. (The object reader takes any 416 as the object's end
// before it asks.)
//
// Pure: no logging, no clock correction; safe from any thread.

#include <string_view>

namespace virel {

enum class S3ReplyCaller {
  blocking_executor,  // retry_http: requests without a body
  coroutine_executor, // execute_s3_request: requests with a body
  object_reader,      // the ranged GETs of S3Reader
  block_source,       // the ranged GETs of the restore's block source
};

enum class S3ErrorReply {
  not_found,
  invalid_access_key,
  access_denied,
  invalid_range,
  checksum_type_mismatch,
  content_sha256_mismatch,
  expired_token,
  time_too_skewed,
  other,
};

// status: the reply's HTTP status, outside 200 to 299.
S3ErrorReply classify_s3_error_reply(S3ReplyCaller caller, unsigned status, std::string_view body);

} // namespace virel
