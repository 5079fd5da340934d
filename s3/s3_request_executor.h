#pragma once
// The two executors that run one S3 request to its end, retrying under a
// RetryBackoff (s3/retry_backoff.h):
//   retry_http          blocking, on the caller's thread, requests without a
//                       body (list, stat, delete);
//   execute_s3_request  a coroutine on the I/O executor, requests with a body
//                       (uploads, multipart requests), one template per body
//                       type; it reads the response while the request is
//                       still being written, so an early error reply is seen.
//
// Every attempt takes credentials (one fetch, used both to sign and, after
// an "ExpiredToken" reply, to invalidate), leases a connection for the
// request's "Host", signs, writes, reads, and maps a non-2xx reply to the
// aws_error family (s3/aws_errors.h) by the tests it shares with the object
// reader (s3/s3_error_reply.h). Then:
//   404, checksum mismatch (coroutine form), cancellation, an untrusted
//   certificate: leave at once;
//   the idle-connection reply (400 RequestTimeout): the first one of a call
//   retries at once on a new connection; later ones count as failures;
//   ExpiredToken: the rejected key id is invalidated; the first one retries
//   at once with fresh credentials, later ones count as failures;
//   RequestTimeTooSkewed: the server clock offset is corrected, then it
//   counts as a failure (the first failure of a call retries at once);
//   everything else (other replies, network and time-out errors, errors of
//   the credentials provider) counts as a failure.
// A failure goes to RetryBackoff::on_failure, which rethrows the exception
// once the retry window is over; so every loop ends.
//
// The caller builds the request (method, target, "Host", "User-Agent",
// "x-amz-content-sha256", body fields) and owns it, the response and the
// description (S3RequestDescription below: signing scope, payload hash,
// time-out, back-off); the signer's fields are replaced on every attempt. What comes back is the 2xx
// response in the response object, or an exception. Logs show no
// credentials: request dumps mask Authorization and the session token, reply
// bodies go through mask_s3_log_text.
//
// Threads: retry_http blocks its caller, and needs the I/O threads running
// (the watchdog of its read fires there). execute_s3_request suspends on
// every I/O step and waits its back-off on a timer; never block an I/O
// thread on its result.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/spawn.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "common/settings.h"
#include "s3/aws_connection_pool.h"
#include "s3/aws_connection_wrapper.h"
#include "s3/credentials_provider.h"
#include "s3/request_signing.h"
#include "s3/retry_backoff.h"
#include "s3/s3_request_io.h"

namespace virel {

// Settings of the executors' callers, with the system's values as defaults.
// Settings (whole seconds, 1 s to 31 days), read when a Config service is
// registered: s3.io_timeout, s3.part_io_timeout, s3.retry_delay,
// s3.retry_window.
struct S3RequestSettings {
  // provider requests, single uploads
  std::chrono::nanoseconds io_timeout = setting_default_seconds(setting("s3.io_timeout"));
  // multipart requests
  std::chrono::nanoseconds part_io_timeout = setting_default_seconds(setting("s3.part_io_timeout"));
  // back-off base delay
  std::chrono::nanoseconds retry_delay = setting_default_seconds(setting("s3.retry_delay"));
  std::chrono::nanoseconds retry_window = setting_default_seconds(setting("s3.retry_window"));
};
S3RequestSettings load_s3_request_settings();

using S3EmptyRequest = boost::beast::http::request<boost::beast::http::empty_body>;
using CheckCanceled = std::function<void()>;

// The back-off's name in every executor's log lines.
inline constexpr const char* kS3BackoffName = "uploading";

// One executor call apart from its message: how the request is signed and
// how long it may take. Named fields, so that the scope strings and the
// durations cannot trade places; the defaults are the system's values.
struct S3RequestDescription {
  // Handed to the signer: the lower-case hex SHA-256 of the body (the
  // default is that of an empty body), or "UNSIGNED-PAYLOAD".
  std::string payload_hash = kEmptyPayloadHash;
  // The signature's scope; bucket is also the argument of get_credentials.
  std::string region;
  std::string bucket;
  std::string service = "s3";
  // Bound of the response read, and in the coroutine form of each write step.
  std::chrono::nanoseconds io_timeout = S3RequestSettings{}.io_timeout;
  // The RetryBackoff's base delay and retry window.
  std::chrono::nanoseconds backoff_base = S3RequestSettings{}.retry_delay;
  std::chrono::nanoseconds retry_window = S3RequestSettings{}.retry_window;
  // The back-off's clock and sleeps (s3/retry_backoff.h); empty members use
  // the real ones.
  RetryBackoffHooks backoff_hooks{};
};

void retry_http(AwsConnectionPool& pool, CredentialsProvider& credentials_provider, S3EmptyRequest& request,
                S3Response& response, const S3RequestDescription& description);

namespace s3_request_detail {

// The part of execute_s3_request that does not depend on the body type.
using WriteRequest = std::function<void(AwsConnectionWrapper&, boost::asio::yield_context)>;
void execute(AwsConnectionPool& pool, CredentialsProvider& credentials_provider, S3RequestHeader& request,
             const WriteRequest& write, S3Response& response, const S3RequestDescription& description,
             const CheckCanceled& check_canceled, boost::asio::yield_context yield);

} // namespace s3_request_detail

// check_canceled (may be empty) runs after every write step, before every
// attempt to open a new connection and during every back-off wait; it stops
// the request by throwing canceled_error.
template <typename Body>
void execute_s3_request(AwsConnectionPool& pool, CredentialsProvider& credentials_provider,
                        boost::beast::http::request<Body>& request, S3Response& response,
                        const S3RequestDescription& description, const CheckCanceled& check_canceled,
                        boost::asio::yield_context yield) {
  const s3_request_detail::WriteRequest write = [&](AwsConnectionWrapper& lease, boost::asio::yield_context y) {
    async_write_request(lease, request, check_canceled, description.io_timeout, y);
  };
  s3_request_detail::execute(pool, credentials_provider, request.base(), write, response, description, check_canceled,
                             yield);
}

} // namespace virel
