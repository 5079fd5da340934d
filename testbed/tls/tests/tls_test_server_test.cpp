// The scripted TLS test server, driven by a plain Boost.Asio TLS client that
// trusts the test CA.

#include "testbed/tls/tls_test_server.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "testbed/tls/test_pki.h"

namespace testbed {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// The options the tests start from: a certificate chain that Client accepts. Tests adjust the
// returned copy.
TlsTestServerOptions good_server() {
  TlsTestServerOptions options;
  options.certificate_chain = shared_test_pki().server_chain();
  options.private_key = shared_test_pki().server_key();
  return options;
}

// One TLS connection per object, ready for requests once constructed; a failed connect or
// handshake throws from the constructor. The context and io_context are declared before the stream
// because it is built on them.
class Client {
public:
  explicit Client(uint16_t port) : ssl_(asio::ssl::context::tls_client), stream_(io_, ssl_) {
    ssl_.load_verify_file(shared_test_pki().ca().string());
    ssl_.set_verify_mode(asio::ssl::verify_peer);
    stream_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    SSL_set_tlsext_host_name(stream_.native_handle(), "localhost");
    SSL_set1_host(stream_.native_handle(), "localhost");
    stream_.handshake(asio::ssl::stream_base::client);
  }

  http::response<http::string_body> send(http::request<http::string_body> request, boost::system::error_code& error) {
    request.set(http::field::host, "localhost");
    // Sets the Content-Length that matches the body.
    request.prepare_payload();
    http::write(stream_, request, error);
    http::response<http::string_body> response;
    // A failed write skips the read, so error tells of whichever step failed first and the
    // response stays empty.
    if (!error) http::read(stream_, buffer_, response, error);
    return response;
  }
  http::response<http::string_body> get(const std::string& target, const std::string& range = {}) {
    http::request<http::string_body> request{http::verb::get, target, 11};
    if (!range.empty()) request.set(http::field::range, range);
    boost::system::error_code error;
    http::response<http::string_body> response = send(std::move(request), error);
    // Does not end the test: the caller goes on with whatever response there is.
    EXPECT_FALSE(error) << error.message();
    return response;
  }
  // What the next read of the connection gives.
  boost::system::error_code next_read() {
    char byte = 0;
    boost::system::error_code error;
    stream_.read_some(asio::buffer(&byte, 1), error);
    return error;
  }
  // Sends the TLS close and waits for the server's; the socket itself stays open until the object
  // is destroyed.
  void close() {
    boost::system::error_code ignored;
    stream_.shutdown(ignored);
  }

private:
  asio::io_context io_;
  asio::ssl::context ssl_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  // Kept between responses, as a read may take in more bytes than one message needs.
  boost::beast::flat_buffer buffer_;
};

TEST(TlsTestServer, ServesRangesOfTheScriptedBody) {
  TlsTestServer server(good_server());
  struct Case {
    std::string range;
    bool ignore_range;
    unsigned status;
    std::string body;
    std::string content_range;
  };
  // The body has 10 bytes, so its last offset is 9: "5-99" is cut to 5-9, "-3" starts at 10 - 3 =
  // 7, and "10-" starts past the end and gets a 416. A unit other than bytes is ignored and the
  // whole body comes back with 200.
  const std::vector<Case> cases = {
      {"", false, 200, "0123456789", ""},
      {"bytes=2-4", false, 206, "234", "bytes 2-4/10"},
      {"bytes=7-", false, 206, "789", "bytes 7-9/10"},
      {"bytes=5-99", false, 206, "56789", "bytes 5-9/10"},
      {"bytes=-3", false, 206, "789", "bytes 7-9/10"},
      {"bytes=10-", false, 416, "", "bytes */10"},
      {"bytes=2-4", true, 200, "0123456789", ""},
      {"items=2-4", false, 200, "0123456789", ""},
  };
  Client client(server.port());
  for (const Case& c : cases) {
    ScriptedReply reply;
    reply.body = "0123456789";
    reply.ignore_range = c.ignore_range;
    // One reply for the one request that follows, so no case leaves anything queued for the next.
    server.script({reply});
    const auto response = client.get("/object", c.range);
    EXPECT_EQ(response.result_int(), c.status) << c.range;
    EXPECT_EQ(response.body(), c.body) << c.range;
    EXPECT_EQ(std::string(response[http::field::content_range]), c.content_range) << c.range;
  }
  // All cases went over the same connection.
  EXPECT_EQ(server.accept_count(), 1u) << "keep-alive by default";
}

TEST(TlsTestServer, FollowsTheScriptThenTheDefaultAndRecordsRequests) {
  TlsTestServer server(good_server());
  ScriptedReply first;
  first.status = 503;
  first.headers = {{"x-amz-request-id", "abc"}};
  first.body = "<Error><Code>SlowDown</Code></Error>";
  ScriptedReply fallback;
  fallback.body = "default";
  server.script({first});
  server.set_default_reply(fallback);

  Client client(server.port());
  http::request<http::string_body> put{http::verb::put, "/bucket/key?partNumber=1", 11};
  put.set("X-Amz-Date", "20130524T000000Z");
  put.body() = "payload";
  boost::system::error_code error;
  const auto response = client.send(put, error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(response.result_int(), 503u);
  EXPECT_EQ(std::string(response["x-amz-request-id"]), "abc");
  // The script held one reply and the PUT used it up, so later requests get the default, as often
  // as they ask.
  EXPECT_EQ(client.get("/next").body(), "default");
  EXPECT_EQ(client.get("/again").body(), "default");
  client.close();

  // The serving thread sets closed some time after the client's close, so the final state of the
  // record has to be waited for.
  ASSERT_TRUE(server.wait_until([&] { return server.connections().at(0).closed; }, 5s));
  const std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/bucket/key?partNumber=1");
  // Sent as X-Amz-Date and looked up in lower case: names match whatever their case.
  EXPECT_EQ(requests[0].header("x-amz-date"), "20130524T000000Z");
  EXPECT_EQ(requests[0].body, "payload");
  EXPECT_FALSE(requests[1].has_header("Range"));
  const ConnectionRecord record = server.connections().at(0);
  EXPECT_TRUE(record.handshake_done);
  EXPECT_EQ(record.requests, 3u);
  EXPECT_TRUE(record.client_close_notify);
}

TEST(TlsTestServer, MisbehavesAsScripted) {
  TlsTestServer server(good_server());
  {
    // Cut after 20 bytes, no TLS close: the client sees a truncated stream.
    ScriptedReply cut;
    cut.body = std::string(1000, 'x');
    // The count includes the header: "HTTP/1.1 200 OK" and its line end take 17 bytes, so the cut
    // falls inside the header fields.
    cut.close_after_bytes = 20;
    server.script({cut});
    Client client(server.port());
    boost::system::error_code error;
    client.send({http::verb::get, "/", 11}, error);
    EXPECT_EQ(error, asio::ssl::error::stream_truncated) << error.message();
  }
  {
    ScriptedReply drop;
    drop.no_close_notify = true;
    ScriptedReply close;
    close.close_connection = true;
    server.script({drop});
    Client client(server.port());
    // The reply itself arrives whole; only the way the connection ends afterwards is under test.
    client.get("/");
    EXPECT_EQ(client.next_read(), asio::ssl::error::stream_truncated);
    server.script({close});
    Client polite(server.port());
    const auto response = polite.get("/");
    EXPECT_FALSE(response.keep_alive());
    EXPECT_EQ(polite.next_read(), asio::error::eof) << "a TLS close";
  }
  {
    ScriptedReply slow;
    slow.delay = 200ms;
    server.script({slow});
    Client client(server.port());
    // Taken after the handshake, so only the request and its delayed reply are timed.
    const auto begin = std::chrono::steady_clock::now();
    client.get("/");
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 200ms);
  }
  // One connection for each of the four clients above.
  EXPECT_EQ(server.accept_count(), 4u);
}

// Covers two places where a server thread can block when the server is destroyed: after a request
// that gets no answer, and before a handshake that never starts.
TEST(TlsTestServer, StopsWhileConnectionsHang) {
  auto server = std::make_unique<TlsTestServer>(good_server());
  ScriptedReply silence;
  silence.never_answer = true;
  server->set_default_reply(silence);
  Client client(server->port());
  http::request<http::string_body> request{http::verb::get, "/", 11};
  boost::system::error_code error;
  // Needs its own thread because send blocks until the server goes away.
  std::thread waiting([&] { client.send(request, error); }); // never answered
  // Makes sure the stop meets a connection whose request has already been received.
  ASSERT_TRUE(server->wait_until([&] { return server->requests().size() == 1; }, 5s));

  TlsTestServerOptions stalled = good_server();
  stalled.stall_handshake = true;
  auto stall = std::make_unique<TlsTestServer>(stalled);
  asio::io_context io;
  // A bare TCP socket, since Client's constructor would block in the handshake.
  asio::ip::tcp::socket raw(io);
  raw.connect({asio::ip::make_address("127.0.0.1"), stall->port()});
  ASSERT_TRUE(stall->wait_until([&] { return stall->accept_count() == 1; }, 5s));

  const auto begin = std::chrono::steady_clock::now();
  server.reset(); // neither waits for its silent connection
  stall.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  // error belongs to the other thread until this join, so it is read only afterwards.
  waiting.join();
  EXPECT_TRUE(error) << "the client's read ends when the server stops";
}

} // namespace
} // namespace testbed
