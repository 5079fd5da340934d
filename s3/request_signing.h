#pragma once
// AWS Signature Version 4 ("AWS4-HMAC-SHA256", header form) for S3 requests,
// and the process-wide correction of the local clock by the S3 server's.
//
// The signer signs exactly the header fields whose names begin (without
// regard to case) with "x-amz-", "host" or "content-", with their values as
// set (not trimmed); User-Agent, Range and everything else stay unsigned.
// The target is signed in the form in which it is sent: callers put
// already-encoded text into it (query values through uri_encode).
//
// Thread safety: the signer touches only the request it is given and the
// server time offset, one atomic value; it runs on many threads at once. The
// clock seam and the offset reset are for tests.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "common/clock.h"
#include "s3/aws_credentials.h"

namespace virel {

using S3RequestHeader = boost::beast::http::request_header<>;

struct CanonicalRequest {
  std::string text;
  // The lower-cased names of the signed headers, sorted, joined by ";".
  std::string signed_headers;
};

// Sets "x-amz-date" (now on the corrected clock), "x-amz-security-token"
// when the credentials carry a session token, and "Authorization"; each
// replaces every field of that name, so signing a retry again leaves one of
// each. The caller has set "Host" and "x-amz-content-sha256" (equal to
// payload_hash, lower-case hex SHA-256 of the body) first. Errors of the
// hash and HMAC primitives propagate; nothing is checked otherwise.
void sign_request_v4(S3RequestHeader& request, const std::string& payload_hash, const std::string& region,
                     const std::string& service, const AwsCredentials& credentials);
// The same with local_time (seconds since the Unix epoch) in place of the
// wall clock; the server time offset still applies.
void sign_request_v4_at(S3RequestHeader& request, const std::string& payload_hash, const std::string& region,
                        const std::string& service, const AwsCredentials& credentials, int64_t local_time);

CanonicalRequest build_canonical_request(const S3RequestHeader& request, const std::string& payload_hash);

// The path (before the first "?") and the canonical query: the parameters
// sorted as whole texts in byte order, "=" appended to those without one,
// joined by "&". Nothing is decoded or re-encoded.
std::pair<std::string, std::string> canonicalize_target(const std::string& target);

// Percent-encoding of every byte outside A-Z a-z 0-9 "-_.~" ("/" included),
// with upper-case hex digits.
std::string uri_encode(const std::string& text);

// The payload hash of a request without a body: SHA-256 of nothing, in hex.
inline constexpr const char* kEmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The User-Agent of every object-storage request.
inline constexpr const char* kS3UserAgent = "Boost.Beast/357";

// time plus the server time offset.
int64_t adjusted_time(int64_t time);
// Reads <ServerTime> of an S3 error reply ("RequestTimeTooSkewed"), sets the
// offset to server time minus local_time (replacing, not accumulating), logs
// it and returns it. A body without a usable <ServerTime> throws
// std::runtime_error "unable to parse" and leaves the offset unchanged.
int64_t set_server_time_offset(const std::string& body, int64_t local_time);
int64_t server_time_offset() noexcept;
// Tests: back to 0, as at start-up.
void reset_server_time_offset() noexcept;

// The signer's clock, one for the process: x-amz-date and the local time
// against which a server's clock is measured (set_server_time_offset) are
// read from it by every request executor and the object reader, so that a
// correction is made and applied on the same clock.
Clock& signing_clock() noexcept;
// Its wall time in whole seconds since the Unix epoch.
int64_t signing_wall_clock();
// Tests: replaces the clock, which must outlive its use (every request in
// flight); nullptr restores system_clock().
void set_signing_clock(Clock* clock) noexcept;

} // namespace virel
