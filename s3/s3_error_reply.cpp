/*
 * Maps a failed reply's status and body to one meaning through a chain of tests, where the first
 * match returns. The caller's kind switches some tests on or off, and a reply that passes through
 * the whole chain is reported as other.
 */
#include "s3/s3_error_reply.h"

namespace virel {

namespace {

bool contains(std::string_view body, std::string_view needle) { return body.find(needle) != std::string_view::npos; }

} // namespace

S3ErrorReply classify_s3_error_reply(S3ReplyCaller caller, unsigned status, std::string_view body) {
  // These flags group the callers; the object reader sets none of them and so gets only the tests
  // open to everyone.
  const bool executor = caller == S3ReplyCaller::blocking_executor || caller == S3ReplyCaller::coroutine_executor;
  const bool with_body = caller == S3ReplyCaller::coroutine_executor;
  const bool block_source = caller == S3ReplyCaller::block_source;
  // For an executor the status alone decides and the body is not searched. A reader's 404 without
  // the code matches nothing further down and ends as other.
  if (status == 404 && (executor || contains(body, "<Code>NoSuchKey</Code>"))) return S3ErrorReply::not_found;
  if ((executor || block_source) && status == 403 && contains(body, "<Code>InvalidAccessKeyId</Code>")) {
    return S3ErrorReply::invalid_access_key;
  }
  if (block_source && status == 403 && contains(body, "<Code>AccessDenied</Code>")) {
    return S3ErrorReply::access_denied;
  }
  if (block_source && status == 416 && contains(body, "<Code>InvalidRange</Code>")) {
    return S3ErrorReply::invalid_range;
  }
  if (with_body && status == 400 && contains(body, "Checksum Type mismatch occurred")) {
    return S3ErrorReply::checksum_type_mismatch;
  }
  if (with_body && status == 400 && contains(body, "<Code>XAmzContentSHA256Mismatch</Code>")) {
    return S3ErrorReply::content_sha256_mismatch;
  }
  // From here on the caller no longer matters.
  if (status == 400 && contains(body, "<Code>ExpiredToken</Code>")) return S3ErrorReply::expired_token;
  if (status == 403 && contains(body, "<Code>RequestTimeTooSkewed</Code>")) return S3ErrorReply::time_too_skewed;
  return S3ErrorReply::other;
}

} // namespace virel
