/*
 * Drives the blocking retry_http and the coroutine execute_s3_request against a scripted local TLS
 * server, and checks how each failure ends: retried at once, retried after a back-off, or thrown.
 * A test scripts the server's replies, sends one request through run(), then compares the
 * exception type, the connection used by each attempt, the time slept on a fake clock and the log
 * text. Most reply cases sit in one table that runs through both executors; cancellation,
 * time-outs, certificates, early replies and connection waits have tests of their own. The
 * server's request list, the credentials provider, the clock and the log are shared by all calls
 * within a test, so counts there add up from one run() to the next, and the script must be set
 * before the call that is to meet it.
 */
#include "s3/s3_request_executor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/algorithm/hex.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>
#include <gtest/gtest.h>

#include "common/config.h"
#include "common/digest.h"
#include "common/service_registry.h"
#include "common/time_text.h"
#include "s3/aws_errors.h"
#include "s3/certificate_verification_error.h"
#include "s3/tests/early_reply_server.h"
#include "s3/tests/s3_fault_fixture.h"

namespace virel {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using testbed::ScriptedReply;
using testing::CountingCredentialsProvider;
using testing::kEmptyPayloadHash;
using testing::kFaultBucket;
using testing::kFaultHost;
using testing::kFaultRegion;
using testing::kFaultWallClock;

enum class Executor { blocking, coroutine };

// With these two values a reply that keeps failing is tried at 0 s, again at 0 s, then at 5, 10
// and 15 s. The failure at 10 s still earns a wait and the one at 15 s does not, which gives the
// five attempts and the 15 s of sleep in the table. Changing either value changes those rows.
constexpr std::chrono::nanoseconds kBase = 5s;
constexpr std::chrono::nanoseconds kWindow = 10s;

// The inner text goes in unescaped between Message and RequestId, so callers pass finished XML
// elements.
std::string error_document(const std::string& code, const std::string& inner = {}) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>m</Message>" + inner +
         "<RequestId>4442587FB7D0A2F9</RequestId></Error>";
}

// The bodies carry credentials as S3's do.
const AwsCredentials kFirst = CountingCredentialsProvider::credentials_of(1);

ScriptedReply reply(unsigned status, std::string body) {
  return ScriptedReply{.status = status, .body = std::move(body)};
}

ScriptedReply not_found() { return reply(404, error_document("NoSuchKey", "<Key>key</Key>")); }
ScriptedReply invalid_access_key() {
  return reply(403,
               error_document("InvalidAccessKeyId", "<AWSAccessKeyId>" + kFirst.access_key_id + "</AWSAccessKeyId>"));
}
// The token stands in the body in plain text, which gives the log check something to find if the
// executor writes the body out unmasked.
ScriptedReply expired_token() {
  return reply(400, error_document("ExpiredToken", "<Token-0>" + kFirst.session_token + "</Token-0>"));
}
// RequestTime is fixed at 12:00:00, the same instant as kFaultWallClock, so server_time alone
// decides the skew: 12:20:00 means 1200 seconds.
ScriptedReply skewed(const std::string& server_time) {
  return reply(403, error_document("RequestTimeTooSkewed",
                                   "<RequestTime>20240301T120000Z</RequestTime><ServerTime>" + server_time +
                                       "</ServerTime><MaxAllowedSkewMilliseconds>900000</MaxAllowedSkewMilliseconds>"));
}
// The document holds two Message elements here, the "m" from error_document and then the idle
// text, both under the code RequestTimeout.
ScriptedReply idle_connection() {
  return reply(400, error_document("RequestTimeout",
                                   "<Message>Your socket connection to the server was not read from or written to "
                                   "within the timeout period.</Message>"));
}
ScriptedReply slow_down() { return reply(503, error_document("SlowDown")); }
ScriptedReply internal_error() { return reply(500, error_document("InternalError")); }
ScriptedReply ok(std::string body = "ok") { return reply(200, std::move(body)); }

// Turns the end of a call into a word that a table row can hold as plain data. Handlers are tried
// from top to bottom, so a new type must go above the handlers of its bases; std::exception stands
// near the end because it would also catch system_error.
std::string kind_of(const std::exception_ptr& error) {
  if (!error) return "success";
  try {
    std::rethrow_exception(error);
  } catch (const aws_not_found_error&) {
    return "aws_not_found_error";
  } catch (const aws_invalid_access_key_error&) {
    return "aws_invalid_access_key_error";
  } catch (const aws_expired_token_error&) {
    return "aws_expired_token_error";
  } catch (const aws_time_out_of_sync_error&) {
    return "aws_time_out_of_sync_error";
  } catch (const aws_checksum_type_mismatch&) {
    return "aws_checksum_type_mismatch";
  } catch (const aws_error&) {
    return "aws_error";
  } catch (const canceled_error&) {
    return "canceled_error";
  } catch (const certificate_verification_error&) {
    return "certificate_verification_error";
  } catch (const boost::system::system_error&) {
    return "system_error";
  } catch (const std::exception& other) {
    // The message is added so that an unexpected type can be told from the failed comparison
    // alone.
    return std::string("std::exception ") + other.what();
  } catch (...) {
    return "unknown";
  }
}

// Gives an empty string for a null pointer and for exceptions that do not derive from
// std::exception, so it can be streamed into a failure message after a success too.
std::string what_of(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "";
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  // The search resumes one character after the last hit, so overlapping matches count: "aa" is
  // found twice in "aaa". The log lines counted here do not overlap themselves.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// A null error means the call returned normally. The response is kept beside the error and is only
// meaningful for a call that succeeded.
struct Outcome {
  std::exception_ptr error;
  S3Response response;
};

// The members are public because the lambdas in the fault table are not part of the class and
// still read its clock, counters and provider.
class S3RequestExecutorTest : public testing::S3FaultFixture {
public:
  // Sends one logical request, with all its retries, and turns an exception into a value, so that
  // a test can go on to inspect the log and the server. The blocking branch sends an empty body
  // and ignores check_canceled; the coroutine branch sends payload_ whatever the method is, even
  // for a GET.
  Outcome run(Executor executor, http::verb method = http::verb::get, std::chrono::nanoseconds io_timeout = 5s,
              CheckCanceled check_canceled = {}) {
    Outcome outcome;
    try {
      if (executor == Executor::blocking) {
        S3EmptyRequest request{method, "/folder/key", 11};
        request.set(http::field::host, kFaultHost);
        request.set(http::field::user_agent, "dxq-test");
        request.set("x-amz-content-sha256", kEmptyPayloadHash);
        // The hash in the description is the same text as the x-amz-content-sha256 header; both
        // branches keep the two equal, since the signature covers the payload hash.
        retry_http(pool(), credentials_, request, outcome.response, description(kEmptyPayloadHash, io_timeout));
      } else {
        // The lambda captures the locals of run() by reference, so it relies on run_coroutine
        // returning only when the coroutine has ended, and on its exceptions coming out there to
        // reach the handler below.
        run_coroutine([&](boost::asio::yield_context yield) {
          http::request<http::string_body> request{method, "/folder/key", 11};
          request.set(http::field::host, kFaultHost);
          request.set(http::field::user_agent, "dxq-test");
          request.body() = payload_;
          // Has to follow the body assignment, because it derives Content-Length from the body's
          // size at this moment.
          request.prepare_payload();
          std::string hash;
          // Lowercase hex is the form Signature Version 4 uses for the payload hash.
          boost::algorithm::hex_lower(calc_sha256_string(payload_), std::back_inserter(hash));
          request.set("x-amz-content-sha256", hash);
          execute_s3_request(pool(), credentials_, request, outcome.response, description(hash, io_timeout),
                             check_canceled, yield);
        });
      }
    } catch (...) {
      outcome.error = std::current_exception();
    }
    return outcome;
  }

  // The fault server's scope, the test's time-outs and the fake back-off
  // clock, which counts the back-off's questions whether the machine is
  // online.
  S3RequestDescription description(std::string payload_hash, std::chrono::nanoseconds io_timeout) {
    return S3RequestDescription{.payload_hash = std::move(payload_hash),
                                .region = kFaultRegion,
                                .bucket = kFaultBucket,
                                .io_timeout = io_timeout,
                                .backoff_base = kBase,
                                .retry_window = kWindow,
                                .backoff_hooks = clock_.hooks([this] {
                                  // The hook holds a pointer to the fixture, so a description must
                                  // not outlive the test. It reports the machine as online, which
                                  // leaves the scripted replies as the cause of the waits.
                                  ++internet_checks_;
                                  return true;
                                })};
  }

  // One entry per request the server recorded, in order of arrival. The length is therefore the
  // number of attempts, and a repeated index means a reused connection: {0, 1} is one retry on a
  // new connection, {0, 0, 0} three requests on the same one.
  std::vector<size_t> connection_of_attempts() const {
    std::vector<size_t> result;
    for (const auto& request : server_->requests()) result.push_back(request.connection);
    return result;
  }

  // No credential of any generation the provider handed out.
  void expect_no_credentials_in_log() {
    const std::string log = log_text();
    // The longest table row goes through six generations, one per attempt, so eight covers it with
    // room to spare. A row that invalidates more keys needs a higher bound.
    for (int generation = 1; generation <= 8; ++generation) {
      const AwsCredentials credentials = CountingCredentialsProvider::credentials_of(generation);
      EXPECT_EQ(log.find(credentials.access_key_id), std::string::npos) << "key id " << generation << " in the log";
      EXPECT_EQ(log.find(credentials.secret_access_key), std::string::npos) << "secret " << generation;
      EXPECT_EQ(log.find(credentials.session_token), std::string::npos) << "token " << generation;
    }
  }

  // Replaces the fixture's pool with one that takes connections for port 443 to the given local
  // port, while the requests keep naming kFaultHost. It must run before the request, and
  // references obtained earlier from pool() dangle afterwards. A connect_overrides value passed in
  // options is overwritten.
  void point_pool_at(uint16_t port, AwsConnectionPoolOptions options = {}) {
    options.connect_overrides = S3ConnectOverrides::parse("*:443=127.0.0.1:" + std::to_string(port));
    pool_ =
        std::make_unique<AwsConnectionPool>(io_.get_executor(), testbed::shared_test_pki().ca(), std::move(options));
  }

public:
  std::string payload_ = "payload bytes";
  // Atomic, as the hook that counts may run on another thread than the test that reads it.
  std::atomic<int> internet_checks_{0};
};

// One row of the fault table: what the server answers, and what the call
// must make of it through either executor.
struct FaultCase {
  // Becomes part of the gtest name, so it must be unique in the table and consist of letters,
  // digits and underscores.
  const char* name = "";
  // Used up one per request, in order. Once they are spent the server falls back to default_reply,
  // which is how a row says "fail twice, then succeed" or "fail forever".
  std::vector<ScriptedReply> replies{};
  std::optional<ScriptedReply> default_reply{}; // after the script; else ok()
  std::string outcome{};                        // kind_of the call's end
  std::vector<size_t> connections{};            // the server's connection index of every attempt
  // Compared exactly, so a row that leaves it out demands that the call did not wait at all. An
  // immediate retry adds nothing: two failures in a row come to 0 s + 5 s.
  std::chrono::nanoseconds slept{};             // back-off waits on the fake clock
  std::vector<std::string> log_has{};
  std::vector<std::string> log_lacks{};
  http::verb method = http::verb::get;
  // Optional checks that need more than the common fields. They run after the common ones and may
  // send further requests.
  std::function<void(S3RequestExecutorTest&, const Outcome&)> also{};
};

// One byte over the limit, the smallest body that must be refused.
std::string big_body() { return std::string(kS3ResponseBodyLimit + 1, 'b'); }

// Takes the reply by value and returns the changed copy, so it can wrap a temporary inside the
// table. In the 204 row the body is empty, so the cut at 12 bytes falls within the header;
// "HTTP/1.1 204" is just that long, which means the status can be there while the header is
// incomplete.
ScriptedReply cut(ScriptedReply reply, size_t after) {
  reply.close_after_bytes = after;
  return reply;
}

// Built once, on first use, and constant from then on. Test parameters are indexes into this
// vector, so the address and order of the rows must stay fixed for the whole run.
const std::vector<FaultCase>& fault_cases() {
  static const std::vector<FaultCase> cases = {
      {.name = "NotFound",
       .replies = {not_found()},
       .outcome = "aws_not_found_error",
       .connections = {0},
       .slept = 0s,
       .log_has = {"AWS not found 404, "},
       .log_lacks = {"retry in", "error uploading"}},
      {.name = "InvalidAccessKeyUntilTheWindowEnds",
       .default_reply = invalid_access_key(),
       .outcome = "aws_invalid_access_key_error",
       // Immediate retry, then the base delay until 10 s have passed (inclusive).
       .connections = {0, 1, 2, 3, 4},
       .slept = 15s,
       .log_has = {"invalid access key for AWS request 403, ",
                   "error uploading invalid access key -- setting retry start time", "retry in 0 ms", "retry in 5 s",
                   "uploading retry timeout"},
       .also =
           [](S3RequestExecutorTest& test, const Outcome&) {
             // Only a lower bound, so the row does not depend on how often the back-off asks.
             EXPECT_GE(test.internet_checks_.load(), 1) << "the back-off asked whether the machine is online";
           }},
      {.name = "ExpiredTokenInvalidatesAndSignsWithNewCredentials",
       .replies = {expired_token()},
       .outcome = "success",
       .connections = {0, 1},
       .slept = 0s,
       .log_has = {"expired access key for AWS request 400, "},
       .log_lacks = {"retry in", "error uploading"},
       .also =
           [](S3RequestExecutorTest& test, const Outcome&) {
             // Generation 2 is what the provider is expected to give out once generation 1 has
             // been invalidated.
             const AwsCredentials second = CountingCredentialsProvider::credentials_of(2);
             EXPECT_EQ(test.credentials_.invalidated(), std::vector<std::string>{kFirst.access_key_id});
             EXPECT_EQ(test.credentials_.fetches(), 2) << "one fetch per attempt signs and names the key";
             const auto requests = test.server().requests();
             ASSERT_EQ(requests.size(), 2u);
             // The slash after the key id closes the first part of the credential scope, so a
             // longer id that merely starts with the same characters does not match.
             EXPECT_NE(requests[0].header("Authorization").find("Credential=" + kFirst.access_key_id + "/"),
                       std::string::npos);
             EXPECT_EQ(requests[0].header("x-amz-security-token"), kFirst.session_token);
             EXPECT_NE(requests[1].header("Authorization").find("Credential=" + second.access_key_id + "/"),
                       std::string::npos);
             // Key id and token have to change together; a new key signed along with the old token
             // would be refused again.
             EXPECT_EQ(requests[1].header("x-amz-security-token"), second.session_token);
           }},
      {.name = "ExpiredTokenForeverEndsWithTheWindow",
       .default_reply = expired_token(),
       .outcome = "aws_expired_token_error",
       // The first retry at once, then counted: at once, 5 s, 5 s, 5 s, over.
       .connections = {0, 1, 2, 3, 4, 5},
       .slept = 15s,
       .log_has = {"uploading retry timeout"},
       .also =
           [](S3RequestExecutorTest& test, const Outcome&) {
             const std::vector<std::string> invalidated = test.credentials_.invalidated();
             // Six attempts give six invalidations: the last one also discards its key, although
             // no further attempt follows.
             ASSERT_EQ(invalidated.size(), 6u);
             for (size_t i = 0; i < invalidated.size(); ++i) {
               // Generations count from 1 while the vector counts from 0. The order shows that
               // each attempt used a fresh key and reported that very key.
               EXPECT_EQ(invalidated[i],
                         CountingCredentialsProvider::credentials_of(static_cast<int>(i) + 1).access_key_id);
             }
           }},
      {.name = "RequestTimeTooSkewedCorrectsTheClock",
       .replies = {skewed("2024-03-01T12:20:00Z")},
       .outcome = "success",
       .connections = {0, 1},
       .slept = 0s,
       .log_has = {"out of sync time with AWS server 403, ", "set server offset to 1200", "retry in 0 ms"},
       .also =
           [](S3RequestExecutorTest& test, const Outcome&) {
             // The server's 12:20:00 minus the local 12:00:00 is 20 minutes, or 1200 seconds.
             EXPECT_EQ(server_time_offset(), 1200);
             const auto requests = test.server().requests();
             ASSERT_EQ(requests.size(), 2u);
             EXPECT_EQ(requests[0].header("x-amz-date"), format_utc_time(kFaultWallClock, true));
             // The retry has to be signed with the corrected time, otherwise the server would
             // refuse it for the same skew.
             EXPECT_EQ(requests[1].header("x-amz-date"), format_utc_time(kFaultWallClock + 1200, true));
             // The literal pins the result independently of format_utc_time, which stands on both
             // sides of the two checks above.
             EXPECT_EQ(requests[1].header("x-amz-date"), "20240301T122000Z");
           }},
      {.name = "IdleConnectionReplyRetriesAtOnceOnANewConnection",
       .replies = {idle_connection()},
       .outcome = "success",
       .connections = {0, 1},
       .slept = 0s,
       .log_has = {"idle connection on AWS request 400, "},
       .log_lacks = {"retry in", "error uploading"}},
      {.name = "IdleConnectionReplyForeverEndsWithTheWindow",
       .default_reply = idle_connection(),
       .outcome = "aws_error",
       .connections = {0, 1, 2, 3, 4, 5},
       .slept = 15s,
       .log_has = {"uploading retry timeout"}},
      {.name = "SlowDownRetriesAtOnceThenAfterTheBaseDelay",
       .replies = {slow_down(), slow_down()},
       .outcome = "success",
       .connections = {0, 1, 2},
       .slept = 5s,
       .log_has = {"AWS request failed 503, ", "retry in 0 ms", "retry in 5 s"}},
      {.name = "InternalErrorRetriesAtOnceThenAfterTheBaseDelay",
       .replies = {internal_error(), internal_error()},
       .outcome = "success",
       .connections = {0, 1, 2},
       .slept = 5s,
       .log_has = {"AWS request failed 500, ", "retry in 0 ms", "retry in 5 s"}},
      {.name = "BodyOver8MiBIsAFailureAndDropsTheConnection",
       .replies = {ok(big_body())},
       .outcome = "success",
       .connections = {0, 1},
       .slept = 0s,
       .log_has = {"retry in 0 ms"},
       .also =
           [](S3RequestExecutorTest&, const Outcome& outcome) {
             // EXPECT_EQ would print the whole oversized body on a failure; this form prints its
             // size only.
             EXPECT_TRUE(outcome.response.body() == "ok") << outcome.response.body().size() << " bytes";
           }},
      {.name = "ConnectionCloseIsNotReused",
       .replies = {ScriptedReply{.status = 200, .body = "first", .close_connection = true}},
       .outcome = "success",
       .connections = {0},
       .slept = 0s,
       .log_has = {"AWS keep-alive not set in response, not reusing the connection"},
       .log_lacks = {"retry in"},
       .also =
           [](S3RequestExecutorTest& test, const Outcome& outcome) {
             EXPECT_EQ(outcome.response.body(), "first");
             EXPECT_EQ(outcome.response[http::field::connection], "close");
             // A second call within the same row. It adds a request to the server's list, which is
             // why the list is now {0, 1} while the row itself expects {0}.
             EXPECT_EQ(kind_of(test.run(Executor::blocking).error), "success");
             EXPECT_EQ(test.connection_of_attempts(), (std::vector<size_t>{0, 1}))
                 << "the next request needs a new one";
           }},
      {.name = "TlsTruncationMidBodyIsNeverSuccess",
       .replies = {cut(ok(std::string(4000, 'x')), 500)},
       .outcome = "success",
       .connections = {0, 1},
       .slept = 0s,
       .log_has = {"retry in 0 ms"},
       .also = [](S3RequestExecutorTest&, const Outcome& outcome) { EXPECT_EQ(outcome.response.body(), "ok"); }},
      {.name = "DeleteCutAfterAFewBytesIsNotASuccess",
       .replies = {cut(reply(204, ""), 12)},
       .outcome = "success",
       .connections = {0, 1},
       .slept = 0s,
       .log_has = {"retry in 0 ms"},
       .method = http::verb::delete_,
       .also = [](S3RequestExecutorTest&, const Outcome& outcome) { EXPECT_EQ(outcome.response.result_int(), 200u); }},
      {.name = "TruncationForeverEndsWithTheWindowNeverSuccess",
       .default_reply = cut(ok(std::string(4000, 'x')), 300),
       .outcome = "system_error",
       .connections = {0, 1, 2, 3, 4},
       .slept = 15s,
       .log_has = {"uploading retry timeout"}},
  };
  return cases;
}

// The parameter is a pair of row index and executor. The leading :: names gtest's namespace from
// the global scope.
class FaultTableTest : public S3RequestExecutorTest,
                       public ::testing::WithParamInterface<std::tuple<size_t, Executor>> {};

// Runs one row through one executor. The replies are set first, then one call is made, and the
// common fields are checked before the row's own lambda.
TEST_P(FaultTableTest, Row) {
  const FaultCase& row = fault_cases()[std::get<0>(GetParam())];
  const Executor executor = std::get<1>(GetParam());
  server().script(row.replies);
  // A row without a default gets ok(), so a retry after the script succeeds with status 200 and
  // the body "ok".
  server().set_default_reply(row.default_reply ? *row.default_reply : ok());

  const Outcome outcome = run(executor, row.method);

  EXPECT_EQ(kind_of(outcome.error), row.outcome) << what_of(outcome.error);
  // Must be checked before row.also, which may send more requests and lengthen the list.
  EXPECT_EQ(connection_of_attempts(), row.connections) << "attempts and the connection each ran on";
  EXPECT_EQ(clock_.slept(), row.slept);
  // A snapshot taken before row.also, so lines written by its extra requests cannot satisfy or
  // break the row's expectations.
  const std::string log = log_text();
  for (const std::string& line : row.log_has) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  for (const std::string& line : row.log_lacks) EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
  if (row.also) row.also(*this, outcome);
  // Comes last and reads the log again, so that it also covers requests sent by row.also.
  expect_no_credentials_in_log();
}

// Every row is paired with both executors: 14 rows make 28 tests. A new row is picked up through
// size() without a change here.
INSTANTIATE_TEST_SUITE_P(BothExecutors, FaultTableTest,
                         ::testing::Combine(::testing::Range<size_t>(0, fault_cases().size()),
                                            ::testing::Values(Executor::blocking, Executor::coroutine)),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, Executor>>& info) {
                           // Gives names such as NotFound_Blocking, so a failure shows both the
                           // row and the executor.
                           return std::string(fault_cases()[std::get<0>(info.param)].name) +
                                  (std::get<1>(info.param) == Executor::blocking ? "_Blocking" : "_Coroutine");
                         });

TEST_F(S3RequestExecutorTest, SuccessReusesThePooledConnectionAndSendsTheBody) {
  server().set_default_reply(ok("done"));
  // The pool is shared by the three calls, so a connection opened by the blocking executor must be
  // reusable by the coroutine one. The second coroutine call shows that a connection is also
  // returned after an upload.
  for (Executor executor : {Executor::blocking, Executor::coroutine, Executor::coroutine}) {
    const Outcome outcome = run(executor, executor == Executor::blocking ? http::verb::get : http::verb::put);
    EXPECT_EQ(kind_of(outcome.error), "success") << what_of(outcome.error);
    EXPECT_EQ(outcome.response.body(), "done");
  }
  EXPECT_EQ(connection_of_attempts(), (std::vector<size_t>{0, 0, 0}));
  const auto requests = server().requests();
  // Index 1 is the first coroutine call, the first one to carry a body.
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].body, payload_);
  EXPECT_EQ(requests[0].header("Host"), kFaultHost);
}

// A checksum reply ends an upload at once; the blocking executor (which
// never sends a body) takes it for an ordinary failure.
TEST_F(S3RequestExecutorTest, ChecksumMismatchEndsTheCoroutineExecutorAtOnce) {
  // The code is only InvalidRequest; what sets this reply apart is the text in Detail.
  const ScriptedReply type_mismatch =
      reply(400, error_document("InvalidRequest", "<Detail>Checksum Type mismatch occurred</Detail>"));
  server().script({type_mismatch});
  Outcome outcome = run(Executor::coroutine, http::verb::put);
  EXPECT_EQ(kind_of(outcome.error), "aws_checksum_type_mismatch");
  EXPECT_EQ(server().requests().size(), 1u);
  std::string log = log_text();
  EXPECT_NE(log.find("checksum type mismatch 400, "), std::string::npos);
  EXPECT_NE(log.find("AWS checksum mismatch 400, "), std::string::npos);

  server().script({reply(400, error_document("XAmzContentSHA256Mismatch"))});
  outcome = run(Executor::coroutine, http::verb::put);
  EXPECT_EQ(kind_of(outcome.error), "aws_checksum_type_mismatch");
  // The log still holds the first call, so the count stays at 1 if the second call adds no such
  // line, while the general mismatch line below rises to 2.
  EXPECT_EQ(count_of(log_text(), "checksum type mismatch 400, "), 1u) << "no such line for the SHA-256 mismatch";
  EXPECT_EQ(count_of(log_text(), "AWS checksum mismatch 400, "), 2u);

  // The same reply as before, now for the blocking executor: it retries and gets the server's
  // default reply, hence the success.
  server().script({type_mismatch});
  outcome = run(Executor::blocking);
  EXPECT_EQ(kind_of(outcome.error), "success");
  // One request for each of the two uploads that ended at once, plus two for the blocking call and
  // its retry.
  EXPECT_EQ(server().requests().size(), 4u);
  EXPECT_NE(log_text().find("AWS request failed 400, "), std::string::npos);
}

TEST_F(S3RequestExecutorTest, NoResponseWithinTheIoTimeoutGoesToTheBackoff) {
  server().set_default_reply(ok("late"));
  for (Executor executor : {Executor::coroutine, Executor::blocking}) {
    // The request list keeps growing across the loop, so each pass compares the difference: the
    // unanswered attempt plus the retry.
    const auto before = server().requests().size();
    server().script({ScriptedReply{.never_answer = true}});
    // The time-out runs in real time, unlike the back-off, so it is kept short; each pass waits it
    // out once.
    const Outcome outcome = run(executor, http::verb::get, 300ms);
    EXPECT_EQ(kind_of(outcome.error), "success") << what_of(outcome.error);
    EXPECT_EQ(outcome.response.body(), "late");
    EXPECT_EQ(server().requests().size() - before, 2u);
  }
  EXPECT_EQ(count_of(log_text(), "error uploading The socket was closed due to a timeout -- setting retry start time"),
            2u);
}

TEST_F(S3RequestExecutorTest, CancellationDuringTheWriteLeavesAtOnce) {
  // The reply comes late, so the cancellation after the first write step
  // finds no response yet.
  server().set_default_reply(ScriptedReply{.status = 200, .body = "ok", .delay = 200ms});
  int calls = 0;
  const Outcome outcome = run(Executor::coroutine, http::verb::put, 5s, [&] {
    // Throws on the second call alone. The check for exactly 2 calls below then shows that the
    // executor stopped asking once it was canceled.
    if (++calls == 2) throw canceled_error(""); // the first call is the connect callback
  });
  EXPECT_EQ(kind_of(outcome.error), "canceled_error");
  EXPECT_EQ(calls, 2);
  EXPECT_NE(log_text().find("aborting upload on canceled, err: "), std::string::npos);
  EXPECT_EQ(log_text().find("retry in"), std::string::npos);
}

TEST_F(S3RequestExecutorTest, CancellationBeforeAConnectionIsOpenedIsNotRetried) {
  // The callback throws the first time it is asked, so the exception has to leave before a TCP
  // connection is made. No accepted connection and no "error connecting" line show that it was not
  // taken for a connect failure.
  const Outcome outcome = run(Executor::coroutine, http::verb::put, 5s, [] { throw canceled_error(""); });
  EXPECT_EQ(kind_of(outcome.error), "canceled_error");
  EXPECT_EQ(server().accept_count(), 0u);
  EXPECT_EQ(log_text().find("error connecting"), std::string::npos);
}

// The executor has to cut its wait into steps and ask the callback between them. The callback
// throws once the fake clock has moved by a second, so the call ends after 1 s of the 5 s wait.
TEST_F(S3RequestExecutorTest, CancellationDuringTheBackoffWaitEndsIt) {
  server().set_default_reply(slow_down());
  const Outcome outcome = run(Executor::coroutine, http::verb::put, 5s, [&] {
    // While the clock stands at 0 the callback returns normally, which lets the first attempt and
    // the immediate retry pass.
    if (clock_.slept() >= 1s) throw canceled_error("");
  });
  EXPECT_EQ(kind_of(outcome.error), "canceled_error");
  // At once, then the 5 s wait, checked every second.
  EXPECT_EQ(server().requests().size(), 2u);
  EXPECT_EQ(clock_.slept(), 1s);
}

TEST_F(S3RequestExecutorTest, UntrustedCertificateLeavesAtOnce) {
  testbed::TlsTestServerOptions options;
  options.certificate_chain = testbed::shared_test_pki().untrusted_certificate();
  options.private_key = testbed::shared_test_pki().untrusted_key();
  // Has to come before the pool options, which take the port of this new server.
  server_ = std::make_unique<testbed::TlsTestServer>(std::move(options));
  AwsConnectionPoolOptions pool_options;
  pool_options.connect_overrides = S3ConnectOverrides::parse("*:443=127.0.0.1:" + std::to_string(server_->port()));
  pool_ =
      std::make_unique<AwsConnectionPool>(io_.get_executor(), testbed::shared_test_pki().ca(), std::move(pool_options));
  for (Executor executor : {Executor::blocking, Executor::coroutine}) {
    const Outcome outcome = run(executor);
    EXPECT_EQ(kind_of(outcome.error), "certificate_verification_error");
  }
  // One connection per call: a certificate failure is not tried again.
  EXPECT_EQ(server().accept_count(), 2u);
  // Two calls with two lines each make 4.
  EXPECT_EQ(count_of(log_text(), "Unable to verify certificate Failed to verify the certificate"), 4u)
      << "the pool's line and the executor's, per call";
  EXPECT_EQ(log_text().find("retry in"), std::string::npos);
}

// The server answers a 50 MB upload after its header and stops reading:
// the write stalls and fails, and the reply that came meanwhile is what the
// attempt is judged by. The next attempt uploads the whole body.
TEST_F(S3RequestExecutorTest, AnEarlyReplyDuringALargeUploadIsClassified) {
  // The first reply goes out early, while the upload is still under way; the second answers the
  // upload that is read to its end.
  testing::EarlyReplyServer early(testing::EarlyReplyServer::reply(403, "Forbidden", error_document("AccessDenied")),
                                  testing::EarlyReplyServer::reply(200, "OK", "stored"));
  point_pool_at(early.port());
  // Large enough that the socket buffers cannot take it all, so the write really stalls once the
  // server stops reading. Smaller data could be written completely, and the send error checked
  // below would not occur.
  const std::string data(50 * 1000 * 1000, 'u');
  S3Response response;
  run_coroutine([&](boost::asio::yield_context yield) {
    http::request<http::span_body<const char>> request{http::verb::put, "/folder/big", 11};
    request.set(http::field::host, kFaultHost);
    // The span does not own the bytes: data must stay alive and unchanged through both attempts,
    // as the retry sends it again from the start.
    request.body() = boost::beast::span<const char>(data.data(), data.size());
    request.prepare_payload();
    // The marker for a body left out of the signature, which spares hashing 50 MB. The description
    // gets the same text.
    request.set("x-amz-content-sha256", "UNSIGNED-PAYLOAD");
    // A stalled write is given up after 500 ms of real time.
    execute_s3_request(pool(), credentials_, request, response, description("UNSIGNED-PAYLOAD", 500ms), {}, yield);
  });
  EXPECT_EQ(response.body(), "stored");
  EXPECT_EQ(early.connections(), 2u);
  // Just one complete body, from the second connection; the first upload must not show up here.
  EXPECT_EQ(early.bodies(), std::vector<size_t>{data.size()});
  const std::string log = log_text();
  EXPECT_NE(log.find("send failed with error: The socket was closed due to a timeout, but received response: 403"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("AWS request failed 403, "), std::string::npos);
  EXPECT_NE(log.find("retry in 0 ms"), std::string::npos);
}

// The coroutine form of connection creation waits between its attempts on a
// timer: the one I/O thread keeps running other work meanwhile.
TEST_F(S3RequestExecutorTest, ConnectionRetryWaitsLeaveTheIoThreadFree) {
  // Binding to port 0 lets the system pick an unused port. The acceptor closes at the end of the
  // block, so connecting to that port should then be refused, which gives a quick and repeatable
  // connect failure.
  uint16_t closed_port = 0;
  {
    boost::asio::io_context probe;
    boost::asio::ip::tcp::acceptor acceptor(probe, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = acceptor.local_endpoint().port();
  }
  // With a single thread, a wait that blocked it would also stop the ticker, and that is what the
  // tick count measures.
  boost::asio::thread_pool one_thread(1);
  AwsConnectionPoolOptions options;
  options.connect_overrides = S3ConnectOverrides::parse("*:443=127.0.0.1:" + std::to_string(closed_port));
  options.connect_retry_delay = 200ms;
  // With 200 ms between attempts, the window leaves room for at least two waits, the number the
  // log check below asks for.
  options.connect_retry_window = 500ms;
  AwsConnectionPool lonely(one_thread.get_executor(), testbed::shared_test_pki().ca(), std::move(options));
  // Written on the pool's thread and read by the test's thread, so both flags are atomic.
  std::atomic<int> ticks{0};
  std::atomic<bool> done{false};
  boost::asio::steady_timer ticker(one_thread.get_executor());
  // Restarts itself from its own timer handler. The handlers refer to tick, ticker and the flags
  // by reference, so these must live until the thread has been joined.
  std::function<void()> tick = [&] {
    ticker.expires_after(20ms);
    ticker.async_wait([&](const boost::system::error_code& error) {
      // Two ways to stop: the timer was canceled, or the test is over. The second covers a handler
      // that was already queued when the cancel arrived.
      if (error || done) return;
      ++ticks;
      tick();
    });
  };
  boost::asio::post(one_thread.get_executor(), tick);
  std::promise<std::string> outcome;
  // The error text goes through the promise, since the coroutine runs on the pool's thread and the
  // test waits for it on its own.
  boost::asio::spawn(one_thread.get_executor(), [&](boost::asio::yield_context yield) {
    try {
      AwsConnectionWrapper lease(lonely, kFaultHost, {}, yield);
      outcome.set_value("connected");
    } catch (const std::exception& error) {
      outcome.set_value(error.what());
    }
  });
  // Blocks the test's thread, not the pool's, until the connect window is used up.
  EXPECT_EQ(outcome.get_future().get(), "unable to connect to aws");
  done = true;
  // Two waits of 200 ms leave room for about 20 ticks of 20 ms; asking for 10 allows for a slow
  // machine.
  EXPECT_GE(ticks.load(), 10) << "the other work ran during the waits";
  EXPECT_GE(count_of(log_text(), "retry s3 in 0"), 2u);
  // A timer object must not be used from two threads at once, so the cancel is posted to the
  // thread that runs it.
  boost::asio::post(one_thread.get_executor(), [&] { ticker.cancel(); });
  // Returns when no work is left. It must precede the end of the scope, because the handlers refer
  // to local variables.
  one_thread.join();
}

TEST(S3RequestSettingsTest, DefaultsAndConfiguration) {
  const S3RequestSettings defaults = load_s3_request_settings();
  EXPECT_EQ(defaults.io_timeout, 300s);
  EXPECT_EQ(defaults.part_io_timeout, 60s);
  EXPECT_EQ(defaults.retry_delay, 5s);
  EXPECT_EQ(defaults.retry_window, 300s);
  // The configuration is registered on a stack level of its own, so destroy_stack takes it away
  // again and other tests do not see it.
  push_stack();
  auto config = std::make_unique<Config>(false);
  // Numbers are read as seconds. Only two keys are set, so the other two settings must keep the
  // defaults checked above.
  config->load_yaml("s3:\n  io_timeout: 30\n  retry_window: 20\n");
  push_service(std::make_unique<Initializer<Config>>(std::move(config)));
  const S3RequestSettings configured = load_s3_request_settings();
  // The settings are read before this and compared after it, so they must not refer back to the
  // Config.
  destroy_stack();
  EXPECT_EQ(configured.io_timeout, 30s);
  EXPECT_EQ(configured.part_io_timeout, 60s);
  EXPECT_EQ(configured.retry_delay, 5s);
  EXPECT_EQ(configured.retry_window, 20s);
}

// Error bodies carry the session token, the key id and the signed texts;
// the request dumps carry the Authorization value. None reaches the log,
// also without the credentials to recognise them by (the executor masks the
// elements by name).
TEST_F(S3RequestExecutorTest, NoCredentialTextReachesTheLog) {
  // A canonical request as S3 echoes it in a signature error, with the session token in one of the
  // signed headers.
  const std::string canonical = "GET\n/folder/key\n\nhost:" + std::string(kFaultHost) +
                                "\nx-amz-security-token:" + kFirst.session_token +
                                "\n\nhost;x-amz-security-token\nUNSIGNED";
  std::string canonical_hex;
  // In hex the token can no longer be found by a search for its plain text, so this form needs the
  // check of its own near the end.
  boost::algorithm::hex(canonical, std::back_inserter(canonical_hex));
  const ScriptedReply signature =
      reply(403, error_document("SignatureDoesNotMatch",
                                "<AWSAccessKeyId>" + kFirst.access_key_id +
                                    "</AWSAccessKeyId><StringToSign>AWS4-HMAC-SHA256\n" + kFirst.session_token +
                                    "</StringToSign><StringToSignBytes>41 57 53</StringToSignBytes><CanonicalRequest>" +
                                    canonical + "</CanonicalRequest><CanonicalRequestBytes>" + canonical_hex +
                                    "</CanonicalRequestBytes>"));
  for (Executor executor : {Executor::blocking, Executor::coroutine}) {
    // One call uses up all four replies: two failures that go to the back-off, an expired token
    // that brings new credentials, and a 404 that ends the call. The second executor therefore
    // starts with a script of its own.
    server().script({signature, invalid_access_key(), expired_token(), not_found()});
    // The outcome is ignored, as the test is about what the calls leave in the log.
    run(executor, http::verb::put);
  }
  const std::string log = log_text();
  // This check and the four after it prove that the failures, dumps and masks were written at all;
  // without them the searches for absent text would also pass on an empty log.
  EXPECT_NE(log.find("AWS request failed 403, "), std::string::npos);
  EXPECT_NE(log.find("<StringToSign>XXXXXXXXXX</StringToSign>"), std::string::npos) << log;
  EXPECT_NE(log.find("request (w/o body): PUT /folder/key"), std::string::npos) << "the dumps ran";
  EXPECT_NE(log.find("Authorization: XXXXXXXXXX"), std::string::npos);
  EXPECT_NE(log.find("x-amz-security-token: XXXXXXXXXX"), std::string::npos);
  // 40 hex digits are the first 20 bytes of the canonical request, the method, the path and "hos".
  // They hold no secret, but finding them would mean that the CanonicalRequestBytes element was
  // logged unmasked.
  EXPECT_EQ(log.find(canonical_hex.substr(0, 40)), std::string::npos);
  expect_no_credentials_in_log();
}

} // namespace
} // namespace virel
