/*
 * Checks how replies are read off pooled TLS connections and whether the lease may be reused
 * afterwards. The two table tests at the start fill in a response by hand and send nothing. The
 * others script the server before the request, lease a connection, send a bare GET, and read with
 * the blocking call, the coroutine call or a spawned reader that reports through a signal. An
 * outcome shows in two places, the response or error and lease.reusable(), so a change to a read
 * path has to keep both in step.
 */
#include "s3/s3_request_io.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "s3/tests/s3_fault_fixture.h"

namespace virel {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using testbed::ScriptedReply;
using testing::kFaultHost;

class S3RequestIoTest : public testing::S3FaultFixture {
protected:
  // Sends a bare GET on the lease's connection.
  static void send_get(AwsConnectionWrapper& lease) {
    http::request<http::empty_body> request{http::verb::get, "/key", 11};
    request.set(http::field::host, kFaultHost);
    http::write(*lease.connection(), request);
  }
  // Turns a caught exception into text that a row can compare with its expected message. A null
  // pointer gives "", the value the rows use for success.
  static std::string error_of(const std::exception_ptr& error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code().message();
    } catch (const std::exception& e) {
      // The prefix keeps an exception of another type from matching an expected error message by
      // chance.
      return std::string("other: ") + e.what();
    }
    return "";
  }
};

// Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1 and 10 is HTTP/1.0.
struct KeepAliveCase {
  const char* name;
  unsigned version;
  const char* connection; // nullptr: no field
  bool reusable;
};

TEST_F(S3RequestIoTest, KeepAliveFollowsVersionAndConnectionField) {
  // HTTP/1.1 connections persist unless the field lists close, and HTTP/1.0 ones end unless it
  // lists keep-alive. The "TE, close" row needs a search through the token list, since comparing
  // the whole value with close would miss it.
  const std::vector<KeepAliveCase> cases = {
      {"1.1 without field", 11, nullptr, true},
      {"1.1 close", 11, "close", false},
      {"1.1 other tokens and close", 11, "TE, close", false},
      {"1.1 keep-alive", 11, "keep-alive", true},
      {"1.0 without field", 10, nullptr, false},
      {"1.0 keep-alive", 10, "keep-alive", true},
      {"1.0 close", 10, "close", false},
  };
  for (const KeepAliveCase& row : cases) {
    // A new lease for each row, so that the verdict left on one lease can't decide the next row.
    AwsConnectionWrapper lease(pool(), kFaultHost);
    S3Response response;
    response.version(row.version);
    response.result(200);
    if (row.connection != nullptr) response.set(http::field::connection, row.connection);
    update_keep_alive(lease, response);
    EXPECT_EQ(lease.reusable(), row.reusable) << row.name;
  }
}

struct IdleReplyCase {
  const char* name;
  unsigned status;
  std::string body;
  bool idle;
};

TEST_F(S3RequestIoTest, IdleConnectionReplyIsA400WithTheRequestTimeoutCode) {
  // Status and body must both match. The 408 row has the right body with the wrong status. The
  // last two rows differ from the code element by a missing '>' and an extra X, so the closing tag
  // is part of the match.
  const std::vector<IdleReplyCase> cases = {
      {"the code alone", 400, "<Code>RequestTimeout</Code>", true},
      {"inside an error document", 400,
       "<?xml version=\"1.0\"?><Error><Code>RequestTimeout</Code><Message>idle</Message></Error>", true},
      {"408", 408, "<Code>RequestTimeout</Code>", false},
      {"400 without the code", 400, "<Error><Code>BadDigest</Code></Error>", false},
      {"a shorter body", 400, "<Code>RequestTimeout</Code", false},
      {"another code that begins alike", 400, "<Code>RequestTimeoutX</Code>", false},
  };
  for (const IdleReplyCase& row : cases) {
    AwsConnectionWrapper lease(pool(), kFaultHost);
    S3Response response;
    response.result(row.status);
    response.body() = row.body;
    EXPECT_EQ(is_request_timeout(response, lease), row.idle) << row.name;
    // A match has a side effect: is_request_timeout also makes the lease not reusable. The rows
    // that don't match leave it reusable.
    EXPECT_EQ(lease.reusable(), !row.idle) << row.name;
  }
  EXPECT_NE(log_text().find("idle connection on AWS request 400, <Code>RequestTimeout</Code>"), std::string::npos);
}

// The blocking read takes only what the parser completed: a cut anywhere in
// the reply is an error, never the parser's default status 200.
TEST_F(S3RequestIoTest, BlockingReadNeverTakesACutReplyForAResponse) {
  struct Cut {
    const char* name;
    ScriptedReply reply;
  };
  // The cuts move forward through the reply. "HTTP/1.1 204" is 12 characters long, so the second
  // row stops after the status digits but before the line ends. The last row has no byte limit: it
  // promises five body bytes, sends two and ends without the TLS close message.
  const std::vector<Cut> cuts = {
      {"before any byte", ScriptedReply{.status = 204, .close_after_bytes = 0}},
      {"in the status line", ScriptedReply{.status = 204, .close_after_bytes = 12}},
      {"in the header", ScriptedReply{.status = 200, .body = "abc", .close_after_bytes = 30}},
      {"in the body", ScriptedReply{.status = 200, .body = std::string(2000, 'x'), .close_after_bytes = 500}},
      {"a body shorter than its Content-Length, without TLS close",
       ScriptedReply{.status = 200, .headers = {{"Content-Length", "5"}}, .body = "12", .no_close_notify = true}},
  };
  for (const Cut& cut : cuts) {
    server().script({cut.reply});
    AwsConnectionWrapper lease(pool(), kFaultHost);
    send_get(lease);
    // The buffer can keep bytes read beyond a message, so each connection gets an empty one.
    boost::beast::flat_buffer buffer;
    S3Response response;
    EXPECT_THROW(read_response(lease, buffer, response, 5s), boost::system::system_error) << cut.name;
    EXPECT_FALSE(lease.reusable()) << cut.name;
  }
}

TEST_F(S3RequestIoTest, BlockingReadOfACompleteReplyThenACut) {
  // The message is complete without the end of the stream, so the read succeeds before the missing
  // TLS close message matters.
  server().script({ScriptedReply{.status = 200, .body = "whole", .no_close_notify = true}});
  {
    AwsConnectionWrapper lease(pool(), kFaultHost);
    send_get(lease);
    boost::beast::flat_buffer buffer;
    S3Response response;
    EXPECT_GT(read_response(lease, buffer, response, 5s), 0u);
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(response.body(), "whole");
  }
  // The truncation shows on the next use of the connection.
}

TEST_F(S3RequestIoTest, BlockingReadOfTooLargeABodyFails) {
  server().script({ScriptedReply{.status = 200, .body = std::string(kS3ResponseBodyLimit + 1, 'b')}});
  AwsConnectionWrapper lease(pool(), kFaultHost);
  send_get(lease);
  boost::beast::flat_buffer buffer;
  S3Response response;
  try {
    read_response(lease, buffer, response, 5s);
    // Without this a read that wrongly succeeds would bypass the handler, and the error code would
    // go unchecked.
    ADD_FAILURE() << "read a body of " << response.body().size() << " bytes";
  } catch (const boost::system::system_error& error) {
    // The exact code matters, because a cut connection throws the same exception type.
    EXPECT_EQ(error.code(), http::error::body_limit);
  }
  EXPECT_FALSE(lease.reusable());
}

TEST_F(S3RequestIoTest, CoroutineReadLimitsAndCuts) {
  struct Row {
    const char* name;
    ScriptedReply reply;
    std::string error; // "" when the message must come back
    size_t body_size;
  };
  // The first two rows sit on either side of the body limit. The 9000-byte header value exceeds 8
  // KiB, which is 8192 bytes, by itself. A cut in the body has to surface as the TLS truncation
  // error.
  const std::vector<Row> rows = {
      {"8 MiB of body", ScriptedReply{.status = 200, .body = std::string(kS3ResponseBodyLimit, 'b')}, "",
       kS3ResponseBodyLimit},
      {"one byte more", ScriptedReply{.status = 200, .body = std::string(kS3ResponseBodyLimit + 1, 'b')},
       http::make_error_code(http::error::body_limit).message(), 0},
      {"a header over 8 KiB", ScriptedReply{.status = 200, .headers = {{"x-big", std::string(9000, 'h')}}},
       http::make_error_code(http::error::header_limit).message(), 0},
      {"cut in the body", ScriptedReply{.status = 200, .body = std::string(2000, 'x'), .close_after_bytes = 500},
       asio::ssl::error::make_error_code(asio::ssl::error::stream_truncated).message(), 0},
      {"complete, then cut", ScriptedReply{.status = 200, .body = "whole", .no_close_notify = true}, "", 5},
  };
  for (const Row& row : rows) {
    server().script({row.reply});
    std::exception_ptr failure;
    std::optional<S3Response> response;
    // Starts as true, so an error row fails its check if the coroutine ends before the lease's own
    // value is stored.
    bool reusable = true;
    run_coroutine([&](asio::yield_context yield) {
      AwsConnectionWrapper lease(pool(), kFaultHost, {}, yield);
      // As the request code does before its reads: the handshake's limit
      // would otherwise still hold, and 8 MiB through TLS may take longer
      // on a loaded machine.
      boost::beast::get_lowest_layer(*lease.connection()).expires_never();
      send_get(lease);
      boost::beast::flat_buffer buffer;
      try {
        response = async_read_response(lease, buffer, yield);
      } catch (const std::exception&) {
        failure = std::current_exception();
      }
      // Read inside the coroutine, because the lease is destroyed when the coroutine ends.
      reusable = lease.reusable();
    });
    EXPECT_EQ(error_of(failure), row.error) << row.name << " body " << (response ? response->body().size() : 0);
    if (row.error.empty()) {
      ASSERT_TRUE(response) << row.name;
      EXPECT_EQ(response->body().size(), row.body_size) << row.name;
    } else {
      EXPECT_FALSE(reusable) << row.name;
    }
  }
}

TEST_F(S3RequestIoTest, WaitWithTimeoutAndCancelOnExit) {
  // As the default reply it serves both leases below. The 300 ms delay keeps the first reader
  // pending past its 20 ms wait and the second one still running when it is cancelled.
  server().set_default_reply(ScriptedReply{.status = 200, .body = "late", .delay = 300ms});
  run_coroutine([&](asio::yield_context yield) {
    // Already signalled: returns at once without a timer.
    ResponseSignal done;
    done.signalled = true;
    // False means the signal came, true that the time ran out.
    EXPECT_FALSE(wait_with_timeout(done, yield, 10s));
    EXPECT_FALSE(done.timer);

    // A wait that runs out; then the completion ends a second wait early.
    {
      AwsConnectionWrapper lease(pool(), kFaultHost, {}, yield);
      S3ResponseReaderSet reader;
      send_get(lease);
      spawn_response_reader(lease, reader, yield);
      EXPECT_TRUE(wait_with_timeout(reader.signal, yield, 20ms));
      const auto before = std::chrono::steady_clock::now();
      // The reply is due about 280 ms from here. Returning in under 5 s shows that the signal
      // ended the wait and not the 30 s limit, and that a timed-out wait leaves the signal usable.
      EXPECT_FALSE(wait_with_timeout(reader.signal, yield, 30s));
      EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
      // A failed ASSERT in here leaves the lambda, not the test function.
      ASSERT_TRUE(reader.response);
      EXPECT_EQ(reader.response->body(), "late");
      cancel_on_exit(reader.signal, lease, yield); // nothing left to do
      EXPECT_TRUE(lease.reusable());
    }
    // A reader still running when the attempt ends: cancelled, and waited for.
    {
      AwsConnectionWrapper lease(pool(), kFaultHost, {}, yield);
      S3ResponseReaderSet reader;
      send_get(lease);
      spawn_response_reader(lease, reader, yield);
      cancel_on_exit(reader.signal, lease, yield);
      // Already set when cancel_on_exit returns, so the reader has finished. Both the lease and
      // the result object are locals of this block, and a reader that outlived it would use
      // destroyed objects.
      EXPECT_TRUE(reader.signal.signalled);
      EXPECT_TRUE(reader.exception);
      EXPECT_FALSE(reader.response);
      // The late reply could still arrive on this connection, where a later request would take it
      // for its own.
      EXPECT_FALSE(lease.reusable());
    }
  });
}

} // namespace
} // namespace virel
