// The page server against curl, an HTTP client that is not ours, and a
// Beast WebSocket client in the role of the browser.
#include "ui/page_server.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "common/process.h"
#include "common/testing/fake_clock.h"
#include "common/tests/log_capture.h"

namespace vrui::pages {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// A status of 0 means that curl failed or printed no status line; no HTTP answer has it, so
// comparisons with 200 or 403 then fail.
struct CurlReply {
  int status = 0;
  std::string headers;
  std::string body;
};

// One request by curl; extra are its further arguments (headers). curl
// prints the answer's head and body (-i); -s keeps its progress out.
CurlReply curl(const std::string& url, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> command = {"curl", "-s", "-i", "--max-time", "60"};
  command.insert(command.end(), extra.begin(), extra.end());
  command.push_back(url);
  uint32_t exit_code = 0;
  const std::string out = virel::execute_shell_command(command, exit_code);
  CurlReply reply;
  const size_t space = out.find(' ');
  if (exit_code != 0 || space == std::string::npos) return reply;
  // In "HTTP/1.1 200 OK" the first space is at 8, and atoi reads 200 from index 9 and stops at the
  // next space.
  reply.status = std::atoi(out.c_str() + space + 1);
  const size_t end = out.find("\r\n\r\n");
  // The status line stays in headers. Without a blank line end is npos, so all output counts as
  // headers and body stays empty.
  reply.headers = out.substr(0, end);
  if (end != std::string::npos) reply.body = out.substr(end + 4);
  return reply;
}

// "Set-Cookie: dxq_session=abc; Path=/" gives "abc". Without that header the result is empty, and
// without a semicolon the value runs to the end of the headers.
std::string cookie_of(const CurlReply& reply) {
  const std::string marker = "Set-Cookie: dxq_session=";
  const size_t at = reply.headers.find(marker);
  if (at == std::string::npos) return {};
  const size_t start = at + marker.size();
  return reply.headers.substr(start, reply.headers.find(';', start) - start);
}

// Runs a real server on a loopback port for each test. Its handlers run on the server's thread and
// record what happens under mutex_, and tests wait for those records through wait_for instead of
// sleeping.
class PageServerTest : public ::testing::Test {
protected:
  PageServerTest()
      : server_(PageServer::Handlers{[](std::string_view target) -> std::optional<PageResponse> {
                                       // The handler knows a single target, so "/" gives the shell
                                       // and any other target that gets past the session check
                                       // gives 404.
                                       if (target == "/")
                                         return PageResponse{"text/html; charset=utf-8", "<html>shell</html>"};
                                       return std::nullopt;
                                     },
                                     [this](std::string message) {
                                       std::lock_guard lock(mutex_);
                                       messages_.push_back(std::move(message));
                                       changed_.notify_all();
                                     },
                                     [this] {
                                       std::lock_guard lock(mutex_);
                                       ++connects_;
                                       changed_.notify_all();
                                     },
                                     [this] {
                                       std::lock_guard lock(mutex_);
                                       ++disconnects_;
                                       changed_.notify_all();
                                     }},
                clock_),
        host_("127.0.0.1:" + std::to_string(server_.port())) {}

  // Launches a session and gives its cookie.
  std::string launch() {
    // Each call makes a new code and trades it at once, which also ends the session a test had
    // before.
    const CurlReply reply = curl(server_.new_launch_url());
    EXPECT_EQ(reply.status, 200);
    return cookie_of(reply);
  }

  // Waits for the server thread's handlers; a bound that only a broken
  // server reaches.
  template <typename Predicate>
  bool wait_for(Predicate predicate) {
    // The predicate runs with mutex_ held, so it may read the counters and messages_ directly but
    // must not lock the mutex itself. The result is false if the bound passes first.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), predicate);
  }

  // Connects as the browser would, with the session cookie and the server's own origin on the
  // upgrade request. A refused handshake throws, which fails the test at that point.
  std::unique_ptr<websocket::stream<asio::ip::tcp::socket>> open_socket(const std::string& cookie) {
    auto ws = std::make_unique<websocket::stream<asio::ip::tcp::socket>>(io_);
    ws->next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), server_.port()});
    ws->set_option(websocket::stream_base::decorator([cookie, origin = server_.origin()](websocket::request_type& r) {
      r.set(beast::http::field::cookie, "dxq_session=" + cookie);
      r.set(beast::http::field::origin, origin);
    }));
    ws->handshake(host_, "/socket");
    return ws;
  }

  // One request as the bytes given, written on a socket of its own; the
  // whole answer, up to the server's close.
  std::string raw_request(const std::string& text) {
    asio::ip::tcp::socket socket(io_);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), server_.port()});
    // A bound that only a broken server reaches (one that keeps the
    // connection open after an answer it should not have given).
    const timeval bound{60, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    asio::write(socket, asio::buffer(text));
    std::string reply;
    // Reads until an error, and the end of the stream counts as one; what came before it is
    // returned. A request that may get a 200 must therefore send "Connection: close", or the
    // server may keep the connection open and the loop goes on waiting.
    for (;;) {
      char chunk[4096];
      beast::error_code ec;
      const size_t n = socket.read_some(asio::buffer(chunk), ec);
      reply.append(chunk, n);
      if (ec) return reply;
    }
  }

  // The members the handlers use are declared before server_, so they exist before its thread can
  // call back and are destroyed after it has gone.
  virel::FakeClock clock_; // paces the refusal warnings
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
  int connects_ = 0;
  int disconnects_ = 0;
  PageServer server_;
  // Needs the port, so it is declared after server_. This is the exact Host text the server
  // expects, port included.
  const std::string host_;
  // Not run anywhere: the sockets made from it use blocking calls.
  asio::io_context io_;
};

TEST_F(PageServerTest, LaunchTradesTheCodeOnceForAStrictHttpOnlyCookie) {
  // Captures from trace level up and starts before the first request, so the search for secrets at
  // the end covers the most detailed lines of the whole test.
  virel::testing::LogCapture log(virel::SeverityLevel::trace);
  const std::string url = server_.new_launch_url();
  // The 5 skips "code=" itself. The code is the last thing in the address, as the size check after
  // it confirms.
  const std::string code = url.substr(url.find("code=") + 5);
  EXPECT_EQ(code.size(), 64u); // 32 random bytes

  EXPECT_EQ(curl(server_.origin() + "/launch?code=" + std::string(64, '0')).status, 403);
  const CurlReply first = curl(url); // a wrong code did not use up the right one
  ASSERT_EQ(first.status, 200);
  EXPECT_NE(first.headers.find("; Path=/; HttpOnly; SameSite=Strict"), std::string::npos) << first.headers;
  EXPECT_NE(first.body.find("<script src=\"/launch.js\"></script>"), std::string::npos);
  // The answer must be a page and not a redirect: browsers do not send a SameSite=Strict cookie on
  // a navigation that began at another site, and a redirect continues that navigation. The
  // script's own navigation starts from this origin.
  EXPECT_EQ(first.headers.find("Location"), std::string::npos);
  const std::string cookie = cookie_of(first);
  EXPECT_EQ(cookie.size(), 64u);
  // The code has been visible in an address, so knowing it must not amount to knowing the session.
  EXPECT_NE(cookie, code);

  // A used or unknown code is told in words, not with a bare 403.
  for (const std::string& stale : {url, server_.origin() + "/launch"}) {
    const CurlReply refused = curl(stale);
    EXPECT_EQ(refused.status, 403) << stale;
    EXPECT_NE(refused.headers.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << refused.headers;
    EXPECT_NE(refused.body.find("This address can no longer be used"), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("open the one it printed last"), std::string::npos) << refused.body;
  }

  const CurlReply script = curl(server_.origin() + "/launch.js");
  EXPECT_EQ(script.status, 200);
  // replace, unlike an ordinary navigation, leaves no history entry for the launch address, so
  // going back does not return to a used code.
  EXPECT_NE(script.body.find("location.replace(\"/\")"), std::string::npos);

  const CurlReply shell = curl(server_.origin() + "/", {"-H", "Cookie: dxq_session=" + cookie});
  EXPECT_EQ(shell.status, 200);
  EXPECT_EQ(shell.body, "<html>shell</html>");
  for (const char* header : {"Content-Security-Policy: default-src 'self'; object-src 'none'; base-uri 'none'; "
                             "frame-ancestors 'self'",
                             "X-Content-Type-Options: nosniff", "Cache-Control: no-store"}) {
    EXPECT_NE(shell.headers.find(header), std::string::npos) << header;
  }
  // With a session an unknown target is 404. The same target with an ended session gives 403
  // further down, so the session is judged before the target.
  EXPECT_EQ(curl(server_.origin() + "/res/999", {"-H", "Cookie: dxq_session=" + cookie}).status, 404);

  // An unused code gives way to the next one, and a new launch ends the
  // session before it.
  const std::string unused = server_.new_launch_url();
  // Does two things at once: making its address voids the unused one, and trading it ends the
  // session of the first cookie.
  const std::string next_cookie = launch();
  EXPECT_EQ(curl(unused).status, 403);
  // The earlier session's tab, reloaded, gets the page in words (in the
  // host's language once it gave one); its other requests a bare 403.
  server_.set_refusal_page("<html>Diese Adresse gilt nicht mehr</html>");
  const CurlReply old_tab = curl(server_.origin() + "/", {"-H", "Cookie: dxq_session=" + cookie});
  EXPECT_EQ(old_tab.status, 403);
  EXPECT_EQ(old_tab.body, "<html>Diese Adresse gilt nicht mehr</html>");
  const CurlReply old_resource = curl(server_.origin() + "/res/999", {"-H", "Cookie: dxq_session=" + cookie});
  EXPECT_EQ(old_resource.status, 403);
  EXPECT_EQ(old_resource.body, "Forbidden\n");
  EXPECT_EQ(curl(server_.origin() + "/", {"-H", "Cookie: dxq_session=" + next_cookie}).status, 200);

  EXPECT_NE(log.count("page server refused GET /launch: no valid launch code"), 0u);
  // The refusal above names the path /launch without its query, which is where the code would have
  // shown.
  for (const std::string& secret : {code, cookie, next_cookie}) EXPECT_EQ(log.count(secret), 0u);
}

TEST_F(PageServerTest, RefusesRequestsAndUpgradesWithoutTheSessionHostAndOrigin) {
  const std::string cookie = launch();
  // Has the real cookie's length, so it is refused for its content. The case with 63 of the 64
  // characters covers the length.
  const std::string other_cookie(cookie.size(), 'a');
  const std::string origin = server_.origin();
  // Turns curl's plain GET into a WebSocket upgrade. curl adds no cookie or Origin of its own, and
  // its Host comes from the address unless a case replaces it, so each case differs from a good
  // request just where it says.
  const std::vector<std::string> upgrade = {
      "-H", "Connection: Upgrade",       "-H", "Upgrade: websocket",
      "-H", "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  const struct {
    const char* what;
    std::vector<std::string> headers;
    bool is_upgrade;
    int status;
  } cases[] = {
      {"the session", {"-H", "Cookie: dxq_session=" + cookie}, false, 200},
      {"the session from its page", {"-H", "Cookie: dxq_session=" + cookie, "-H", "Origin: " + origin}, false, 200},
      {"no cookie (another browser context)", {}, false, 403},
      {"a wrong cookie", {"-H", "Cookie: dxq_session=" + other_cookie}, false, 403},
      {"a cookie's prefix", {"-H", "Cookie: dxq_session=" + cookie.substr(0, 63)}, false, 403},
      {"the cookie under another name", {"-H", "Cookie: session=" + cookie}, false, 403},
      {"a wrong host",
       {"-H", "Cookie: dxq_session=" + cookie, "-H", "Host: localhost:" + std::to_string(server_.port())},
       false,
       403},
      {"a wrong origin", {"-H", "Cookie: dxq_session=" + cookie, "-H", "Origin: http://evil.example"}, false, 403},
      {"an upgrade without origin", {"-H", "Cookie: dxq_session=" + cookie}, true, 403},
      {"an upgrade from a wrong origin",
       {"-H", "Cookie: dxq_session=" + cookie, "-H", "Origin: http://127.0.0.1:1"},
       true,
       403},
      {"an upgrade without cookie", {"-H", "Origin: " + origin}, true, 403},
      {"an upgrade with a wrong cookie",
       {"-H", "Cookie: dxq_session=" + other_cookie, "-H", "Origin: " + origin},
       true,
       403},
      {"an upgrade to a wrong host",
       {"-H", "Cookie: dxq_session=" + cookie, "-H", "Origin: " + origin, "-H", "Host: 127.0.0.1"},
       true,
       403},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers = c.headers;
    // The extra headers go after the case's own, and the target stays "/", so plain requests and
    // upgrades meet the same checks.
    if (c.is_upgrade) headers.insert(headers.end(), upgrade.begin(), upgrade.end());
    const CurlReply reply = curl(origin + "/", headers);
    EXPECT_EQ(reply.status, c.status) << c.what;
    if (c.status == 403) {
      // A refusal may have a body, such as the page in words for "/", but it must not carry the
      // content it refuses.
      EXPECT_EQ(reply.body.find("shell"), std::string::npos) << c.what;
    }
  }
  // The connect handler did not run for any of the upgrades, so no refused one became a socket as
  // far as the host can tell.
  EXPECT_EQ(connects_, 0);
}

TEST_F(PageServerTest, CarriesMessagesAndANewSocketTakesOver) {
  const std::string cookie = launch();
  // Without a socket, send returns false and the text is not kept: the first message read below is
  // "one".
  EXPECT_FALSE(server_.send("nobody listens"));
  auto first = open_socket(cookie);
  // The client's handshake can finish before the server's thread has run the connect handler, so
  // the count is waited for, not read at once.
  ASSERT_TRUE(wait_for([&] { return connects_ == 1; }));
  EXPECT_TRUE(server_.connected());

  first->write(asio::buffer(std::string("from the page")));
  ASSERT_TRUE(wait_for([&] { return messages_.size() == 1; }));
  EXPECT_EQ(messages_[0], "from the page");
  // Both are sent before anything is read, which shows that messages queue up, keep their order
  // and stay separate.
  ASSERT_TRUE(server_.send("one"));
  ASSERT_TRUE(server_.send("two"));
  beast::flat_buffer buffer;
  first->read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "one");
  // read appends to the buffer, so without this the next comparison would see "onetwo".
  buffer.consume(buffer.size());
  first->read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "two");
  buffer.consume(buffer.size());

  // A reload: the new socket takes over without a disconnect between.
  auto second = open_socket(cookie);
  ASSERT_TRUE(wait_for([&] { return connects_ == 2; }));
  beast::error_code ec;
  // The overload with an error code is used because the read has to fail: the server has dropped
  // the first socket.
  first->read(buffer, ec);
  EXPECT_TRUE(ec);
  // Taking over is not a disconnect. Two connects lead to just one disconnect, when the last
  // socket closes.
  EXPECT_EQ(disconnects_, 0);
  ASSERT_TRUE(server_.send("three"));
  second->read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "three");

  second->close(websocket::close_code::normal);
  ASSERT_TRUE(wait_for([&] { return disconnects_ == 1; }));
  EXPECT_FALSE(server_.connected());
}

// Which Host a check reads and which one another reader takes may differ:
// a request with two is refused whatever their order.
TEST_F(PageServerTest, AnswersBadRequestToMoreThanOneHost) {
  const std::string cookie = launch();
  const std::string right = "Host: " + host_ + "\r\n";
  const std::string wrong = "Host: evil.example\r\n";
  // Every case carries a valid session, so the Host lines alone decide between 200 and 400.
  const std::string session = "Cookie: dxq_session=" + cookie + "\r\n";
  const std::string upgrade = "Origin: " + server_.origin() +
                              "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const struct {
    const char* what;
    std::string head;
    const char* status_line;
  } cases[] = {
      {"one host", right + session + "Connection: close\r\n", "HTTP/1.1 200 OK"},
      {"the right host first", right + wrong + session + "Connection: close\r\n", "HTTP/1.1 400 Bad Request"},
      {"the wrong host first", wrong + right + session + "Connection: close\r\n", "HTTP/1.1 400 Bad Request"},
      {"the right host twice", right + right + session + "Connection: close\r\n", "HTTP/1.1 400 Bad Request"},
      {"an upgrade, the right host first", right + wrong + session + upgrade, "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    // Each header line ends in its own line break, so the last "\r\n" forms the empty line that
    // ends the head. The request is written as raw bytes to keep the number and order of the Host
    // lines exactly as given.
    const std::string reply = raw_request("GET / HTTP/1.1\r\n" + c.head + "\r\n");
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status_line) << c.what;
    if (std::string_view(c.status_line).find("400") != std::string_view::npos) {
      EXPECT_EQ(reply.find("shell"), std::string::npos) << c.what;
    }
  }
  EXPECT_EQ(connects_, 0);
}

// Anyone on the machine can knock on the port; the log keeps a few lines of
// it a minute and the count of the rest.
TEST_F(PageServerTest, RefusalWarningsAreBoundedAndCountTheOnesHeldBack) {
  virel::testing::LogCapture log;
  // Has the right Host but no cookie, so each request is refused for the same reason and gives the
  // same warning.
  const std::string request = "GET /knock HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 50; ++i) {
    const std::string reply = raw_request(request);
    ASSERT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 403 Forbidden") << i;
  }
  // The fake clock has not moved, so all 50 refusals fall into one period: 10 are logged and 40
  // held back.
  EXPECT_EQ(log.count("page server refused GET /knock: no session cookie"), 10u);
  // The count of held-back refusals is not logged while the period is still running.
  EXPECT_EQ(log.count("more requests without logging them"), 0u);

  // Moving the clock logs nothing by itself. The next refusal opens a new period and brings both
  // the count, 50 - 10 = 40, and its own line, the 11th.
  clock_.advance(std::chrono::minutes(1));
  (void)raw_request(request);
  EXPECT_EQ(log.count("page server refused 40 more requests without logging them"), 1u);
  EXPECT_EQ(log.count("page server refused GET /knock: no session cookie"), 11u);
}

TEST(EqualInConstantTime, ComparesWholeTexts) {
  EXPECT_TRUE(equal_in_constant_time("abc", "abc"));
  EXPECT_TRUE(equal_in_constant_time("", ""));
  EXPECT_FALSE(equal_in_constant_time("abc", "abd"));
  // A comparison over the shorter length alone would call these equal, and likewise the empty text
  // and "a".
  EXPECT_FALSE(equal_in_constant_time("abc", "ab"));
  EXPECT_FALSE(equal_in_constant_time("", "a"));
}

} // namespace
} // namespace vrui::pages
