// HttpsStream and its pacing layer under a real TLS stream, against the TLS
// test server on loopback: synchronous and asynchronous requests, paced and
// not. Pacing runs on the fake clock, so no test waits for a window.

#include "transport/https_stream.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "common/testing/fake_clock.h"
#include "testbed/tls/test_pki.h"
#include "testbed/tls/tls_test_server.h"

namespace virel {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

// TLS sits on the pacing layer and that on TCP, so pacing counts encrypted bytes, the handshake
// included.
static_assert(std::is_same_v<HttpsStream::next_layer_type, RateLimitedTcpStream>);
static_assert(std::is_same_v<RateLimitedTcpStream::next_layer_type, TcpStream>);
// Beast walks down the next_layer calls until a type has none; the walk has to pass through the
// pacing layer, because prepare reaches the socket this way.
static_assert(
    std::is_same_v<std::remove_reference_t<decltype(boost::beast::get_lowest_layer(std::declval<HttpsStream&>()))>,
                   TcpStream>);
static_assert(!std::is_copy_constructible_v<RateLimitedTcpStream>);
static_assert(std::is_move_constructible_v<RateLimitedTcpStream>);

// Gives a test its own TLS server on loopback, a client context that trusts the test CA, and a
// known 100,000-byte reply body. The streams are locals of the test bodies, so they are gone
// before io and tls, which they refer to, are destroyed.
class HttpsStreamTest : public ::testing::Test {
protected:
  HttpsStreamTest() : tls(asio::ssl::context::tls_client) {
    const testbed::TestPki& pki = testbed::shared_test_pki();
    tls.load_verify_file(pki.ca().string());
    // Without verify_peer a client context goes on with the handshake whatever the certificate
    // says, and the CA file loaded above would decide nothing.
    tls.set_verify_mode(asio::ssl::verify_peer);
    testbed::TlsTestServerOptions options;
    options.certificate_chain = pki.server_chain();
    options.private_key = pki.server_key();
    server.emplace(options);
    body = std::string(100'000, 'b');
    // A run of one letter would hide pieces that arrive in the wrong order; with the alphabet
    // repeated, such swaps can show in the comparison.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    testbed::ScriptedReply reply;
    reply.body = body;
    server->set_default_reply(reply);
  }

  // Has to run before the handshake: the server name goes out in the first TLS message, and the
  // verify callback is consulted while the certificate is checked. The connect uses the TCP layer
  // directly, so it does not pass through pacing.
  template <typename Stream>
  void prepare(Stream& stream) {
    ASSERT_TRUE(SSL_set_tlsext_host_name(stream.native_handle(), "localhost"));
    stream.set_verify_callback(asio::ssl::host_name_verification("localhost"));
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), server->port());
    boost::beast::get_lowest_layer(stream).socket().connect(endpoint);
  }

  // What the server saw, for failure messages.
  std::string server_side() const {
    std::string text;
    for (const auto& connection : server->connections()) {
      text += "; server: handshake " + std::string(connection.handshake_done ? "done" : "not done") +
              (connection.handshake_error.empty() ? "" : " (" + connection.handshake_error + ")") + ", " +
              std::to_string(connection.requests) + " requests" + (connection.closed ? ", closed" : "");
    }
    return text;
  }

  http::request<http::string_body> put_request() {
    http::request<http::string_body> request(http::verb::put, "/bucket/object", 11);
    request.set(http::field::host, "localhost");
    request.body() = std::string(30'000, 'p');
    // Sets Content-Length from the body, so it comes after the body is filled in.
    request.prepare_payload();
    return request;
  }

  // Runs io until done, moving the clock to the next timer's expiry
  // whenever nothing else is ready. Returns the timers that expired so.
  int run_until(asio::io_context& io, FakeClock& clock, const bool& done) {
    int expiries = 0;
    while (!done) {
      // An io_context stays stopped once it has run out of work, and poll would then return 0
      // without running what was added since.
      io.restart();
      // Ready handlers go first: moving the clock while socket work is pending would expire a
      // timer before the code had caught up.
      if (io.poll() != 0) continue;
      if (clock.running_waits() != 0) {
        if (clock.advance_to_next_wait()) ++expiries;
      } else {
        // No timer is waiting, so progress depends on the real server; block for up to 50 ms of
        // real time instead of spinning, then look at done again.
        io.run_one_for(std::chrono::milliseconds(50));
      }
    }
    return expiries;
  }

  asio::io_context io;
  asio::ssl::context tls;
  std::optional<testbed::TlsTestServer> server;
  std::string body;
};

TEST_F(HttpsStreamTest, SynchronousRequestUnpaced) {
  HttpsStream stream(RateLimitedTcpStream([] { return uint64_t{0}; }, io.get_executor()), tls);
  prepare(stream);
  stream.next_layer().set_enabled(true); // a rate of 0 means no limit
  error_code ec;
  stream.handshake(asio::ssl::stream_base::client, ec);
  ASSERT_FALSE(ec) << "handshake: " << ec.message() << server_side();
  http::write(stream, put_request(), ec);
  ASSERT_FALSE(ec) << "write: " << ec.message() << server_side();
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response, ec);
  ASSERT_FALSE(ec) << "read: " << ec.message() << server_side();
  EXPECT_EQ(response.result_int(), 200u);
  EXPECT_EQ(response.body(), body);
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].body, std::string(30'000, 'p'));
}

TEST_F(HttpsStreamTest, PacedSynchronousRequestSleepsThroughTheWindows) {
  FakeClock clock;
  clock.set_auto_advance(true); // each sleep moves the clock by its length
  std::vector<int64_t> sleep_ends;
  clock.on_sleep([&](std::size_t) { sleep_ends.push_back(clock.elapsed().count()); });
  constexpr uint64_t kRate = 20'000; // 10,000 bytes per window
  HttpsStream stream(RateLimitedTcpStream([] { return kRate; }, io.get_executor(), clock), tls);
  prepare(stream);
  stream.next_layer().set_enabled(true);
  error_code ec;
  stream.handshake(asio::ssl::stream_base::client, ec);
  ASSERT_FALSE(ec) << "handshake: " << ec.message() << server_side();
  http::write(stream, put_request(), ec);
  ASSERT_FALSE(ec) << "write: " << ec.message() << server_side();
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response, ec);
  ASSERT_FALSE(ec) << "read: " << ec.message() << server_side();
  EXPECT_EQ(response.body(), body);
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].body.size(), 30'000u);
  // More than 130,000 bytes crossed at 10,000 per window: at least 13 window
  // closes, each a sleep (on the fake clock) to the next window's start.
  EXPECT_GE(sleep_ends.size(), 13u);
  // Transfers take no fake time here, so a window is spent at the instant it begins, and the sleep
  // after it covers exactly its 0.5 s.
  for (std::size_t i = 1; i < sleep_ends.size(); ++i) EXPECT_EQ(sleep_ends[i] - sleep_ends[i - 1], kRateWindowLength);
}

TEST_F(HttpsStreamTest, PacedAsynchronousRequestWaitsOnTheTimer) {
  FakeClock clock;
  HttpsStream stream(RateLimitedTcpStream([] { return uint64_t{20'000}; }, io.get_executor(), clock), tls);
  prepare(stream);
  stream.next_layer().set_enabled(true);
  bool done = false;
  error_code failure;
  // Request, buffer and response must outlive the operations that refer to them, so they live in
  // the test body and not in a handler.
  auto request = put_request();
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  stream.async_handshake(asio::ssl::stream_base::client, [&](error_code ec) {
    if (ec) {
      failure = ec;
      // A failing step has to set done too; otherwise run_until would loop on with nothing left to
      // finish.
      done = true;
      return;
    }
    http::async_write(stream, request, [&](error_code ec, std::size_t) {
      if (ec) {
        failure = ec;
        done = true;
        return;
      }
      http::async_read(stream, buffer, response, [&](error_code ec, std::size_t) {
        failure = ec;
        done = true;
      });
    });
  });
  const int expiries = run_until(io, clock, done);
  ASSERT_FALSE(failure) << failure.message() << server_side();
  EXPECT_EQ(response.body(), body);
  EXPECT_TRUE(clock.sleeps().empty()); // the asynchronous path never sleeps
  EXPECT_GE(expiries, 13);
  EXPECT_GE(clock.elapsed(), 13 * std::chrono::nanoseconds(kRateWindowLength));
}

// At 1,000,000,000 bytes per second a window allows 500,000,000, thousands of times what this
// exchange moves, so no transfer spends the budget.
TEST_F(HttpsStreamTest, AsynchronousRequestWithTheSteadyClockBelowTheBudget) {
  // A rate whose window is never spent: the real timer is never armed.
  HttpsStream stream(RateLimitedTcpStream([] { return uint64_t{1'000'000'000}; }, io.get_executor()), tls);
  prepare(stream);
  stream.next_layer().set_enabled(true);
  error_code failure;
  auto request = put_request();
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  stream.async_handshake(asio::ssl::stream_base::client, [&](error_code ec) {
    if (ec) {
      failure = ec;
      return;
    }
    http::async_write(stream, request, [&](error_code ec, std::size_t) {
      if (ec) {
        failure = ec;
        return;
      }
      http::async_read(stream, buffer, response, [&](error_code ec, std::size_t) { failure = ec; });
    });
  });
  // Returns when no handler or operation is left, which holds after a failing step too, so no done
  // flag is needed.
  io.run();
  ASSERT_FALSE(failure) << failure.message() << server_side();
  EXPECT_EQ(response.body(), body);
  // 30,000 bytes sent and 100,000 received make the 130,000; HTTP headers and TLS records come on
  // top, and both directions are booked to the same used.
  EXPECT_GT(stream.next_layer().window().used, 130'000u);
}

} // namespace
} // namespace virel
