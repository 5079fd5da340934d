/*
 * Checks how one error reply from S3 is classified for four kinds of caller. Each row of a table
 * holds a status and a body with the result expected for each caller, and the loop passes the same
 * reply through classify_s3_error_reply once per caller. The classification sees nothing but
 * caller, status and body, so the rows are independent and their order doesn't matter.
 */
#include "s3/s3_error_reply.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace virel {
namespace {

// Builds an error body in the shape S3 sends. Code and message are inserted without escaping, so
// they must not contain XML markup characters.
std::string document(const std::string& code, const std::string& message = "m") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + message +
         "</Message><RequestId>4442587FB7D0A2F9</RequestId></Error>";
}

// The replies on which the four callers part ways, and the ones they
// share; each row gives what the blocking executor, the coroutine executor,
// the object reader and the restore's block source make of it.
TEST(S3ErrorReplyTest, EachCallerAppliesItsOwnTests) {
  using R = S3ErrorReply;
  // The last four fields are the expected results in the order blocking, coroutine, reader,
  // source; the rows fill them by position, so a new field must not be put between them.
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    S3ErrorReply blocking;
    S3ErrorReply coroutine;
    S3ErrorReply reader;
    S3ErrorReply source;
  };
  // Apart from the plain 404 of the two executors, a result other than R::other needs the right
  // status and the right code together. ExpiredToken counts under 400 but not 403,
  // RequestTimeTooSkewed under 403 but not 400, and a 416 with an empty body stays R::other. The
  // code must stand in the Code element: the last row has it only in Message.
  const std::vector<Case> cases = {
      {"missing key", 404, document("NoSuchKey"), R::not_found, R::not_found, R::not_found, R::not_found},
      {"missing bucket: the readers need NoSuchKey", 404, document("NoSuchBucket"), R::not_found, R::not_found,
       R::other, R::other},
      {"a 404 without a body", 404, "", R::not_found, R::not_found, R::other, R::other},
      {"invalid key id: the object reader retries it as any failure", 403, document("InvalidAccessKeyId"),
       R::invalid_access_key, R::invalid_access_key, R::other, R::invalid_access_key},
      {"access denied: only the block source names it", 403, document("AccessDenied"), R::other, R::other, R::other,
       R::access_denied},
      {"invalid range: only the block source names it", 416, document("InvalidRange"), R::other, R::other, R::other,
       R::invalid_range},
      {"a 416 without its code", 416, "", R::other, R::other, R::other, R::other},
      {"checksum type: only requests with a body", 400, document("InvalidRequest", "Checksum Type mismatch occurred"),
       R::other, R::checksum_type_mismatch, R::other, R::other},
      {"content hash: only requests with a body", 400, document("XAmzContentSHA256Mismatch"), R::other,
       R::content_sha256_mismatch, R::other, R::other},
      {"expired token", 400, document("ExpiredToken"), R::expired_token, R::expired_token, R::expired_token,
       R::expired_token},
      {"expired token under another status", 403, document("ExpiredToken"), R::other, R::other, R::other, R::other},
      {"skewed clock", 403, document("RequestTimeTooSkewed"), R::time_too_skewed, R::time_too_skewed,
       R::time_too_skewed, R::time_too_skewed},
      {"skewed clock under another status", 400, document("RequestTimeTooSkewed"), R::other, R::other, R::other,
       R::other},
      // A checksum message beside an expired token: where the checksum tests
      // apply they come first.
      {"checksum text and an expired token", 400, document("ExpiredToken", "Checksum Type mismatch occurred"),
       R::expired_token, R::checksum_type_mismatch, R::expired_token, R::expired_token},
      {"the idle-connection reply is no error code here", 400, document("RequestTimeout"), R::other, R::other, R::other,
       R::other},
      {"throttling", 503, document("SlowDown"), R::other, R::other, R::other, R::other},
      {"a code only inside other text", 400, "<Message>ExpiredToken</Message>", R::other, R::other, R::other, R::other},
  };
  for (const Case& c : cases) {
    // Adds the row's name to each failure message below, since the four checks read alike for
    // every row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_s3_error_reply(S3ReplyCaller::blocking_executor, c.status, c.body), c.blocking);
    EXPECT_EQ(classify_s3_error_reply(S3ReplyCaller::coroutine_executor, c.status, c.body), c.coroutine);
    EXPECT_EQ(classify_s3_error_reply(S3ReplyCaller::object_reader, c.status, c.body), c.reader);
    EXPECT_EQ(classify_s3_error_reply(S3ReplyCaller::block_source, c.status, c.body), c.source);
  }
}

} // namespace
} // namespace virel
