// The watchdog of blocking calls against servers on loopback that never
// answer: a plain TCP server that accepts and stays silent, a listener whose
// accept queue is full (a connect that never completes), and the TLS test
// server holding a request unanswered. The guards run on the streams'
// fake clock: a time-out passes when the test moves the clock, so a busy
// machine changes nothing of what the tests see.

#include "s3/sync_timeout_guard.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "common/logging.h"
#include "common/testing/fake_clock.h"
#include "common/tests/log_capture.h"
#include "s3/aws_connection_wrapper.h"
#include "testbed/tls/test_pki.h"
#include "testbed/tls/tls_test_server.h"

namespace virel {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

static_assert(SyncTimeoutLease<AwsConnectionWrapper>, "the pool's lease is a watchdog owner");

constexpr milliseconds kTimeout{300};

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A listening socket on 127.0.0.1, port 0, with raw descriptors: the test
// controls exactly which descriptors the server side holds.
class Listener {
public:
  explicit Listener(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const noexcept { return port_; }
  int fd() const noexcept { return fd_; }
  tcp::resolver::results_type endpoints() const {
    return tcp::resolver::results_type::create(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), "127.0.0.1",
                                               std::to_string(port_));
  }

private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Accepts every connection and never sends a byte.
class SilentServer {
public:
  SilentServer() : listener_(16) {
    thread_ = std::thread([this] {
      while (true) {
        const int accepted = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) return; // woken by the shutdown below
        accepted_.push_back(accepted);
        ++accept_count_;
      }
    });
  }
  ~SilentServer() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
    for (int fd : accepted_) ::close(fd);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  tcp::resolver::results_type endpoints() const { return listener_.endpoints(); }
  int accept_count() const noexcept { return accept_count_.load(); }

private:
  Listener listener_;
  std::vector<int> accepted_;
  std::atomic<int> accept_count_{0};
  std::thread thread_;
};

// A lease as the watchdog sees it.
struct FakeLease {
  std::shared_ptr<HttpsStream> stream;
  bool reusable = true;
  void discard() noexcept { reusable = false; }
  HttpsStream* connection() const noexcept { return stream.get(); }
};

class SyncTimeoutGuardTest : public ::testing::Test {
protected:
  SyncTimeoutGuardTest() : tls(asio::ssl::context::tls_client) {
    log_info("sync timeout guard test"); // opens the log file before the count
    tls.load_verify_file(testbed::shared_test_pki().ca().string());
    tls.set_verify_mode(asio::ssl::verify_peer);
    // Let the I/O context set up its reactor, which it keeps.
    make_stream()->next_layer().next_layer().socket().open(tcp::v4());
    baseline = open_descriptors();
  }

  std::shared_ptr<HttpsStream> make_stream() {
    return std::make_shared<HttpsStream>(RateLimitedTcpStream({}, asio::make_strand(io.get_executor()), clock), tls);
  }

  // From another thread, once the watched call's guard has armed: lets its
  // time-out pass. The time that passed; nullopt when no guard armed.
  std::future<std::optional<std::chrono::nanoseconds>> expire_the_call() {
    return std::async(std::launch::async, [this] { return clock.advance_to_next_wait(std::chrono::seconds(20)); });
  }

  testing::LogCapture logs;
  FakeClock clock;
  asio::thread_pool io{2};
  asio::ssl::context tls;
  std::size_t baseline = 0;
};

// The line of text holding message, and its offset; npos when none does.
std::pair<std::string, std::size_t> log_line(const std::string& text, const std::string& message) {
  const std::size_t at = text.find(message);
  if (at == std::string::npos) return {{}, at};
  const std::size_t begin = text.rfind('\n', at);
  const std::size_t start = begin == std::string::npos ? 0 : begin + 1;
  return {text.substr(start, text.find('\n', at) - start), at};
}

// The severity letter of a log line ("12:00:00.000 W ...").
char severity_of(const std::string& line) {
  const std::size_t blank = line.find(' ');
  return blank == std::string::npos || blank + 1 >= line.size() ? '?' : line[blank + 1];
}

void expect_timeout_error(const error_code& ec) {
  EXPECT_EQ(ec, sync_timeout_error());
  EXPECT_EQ(ec.value(), 1);
  EXPECT_STREQ(ec.category().name(), "boost.beast");
  EXPECT_EQ(ec.message(), "The socket was closed due to a timeout");
}

TEST_F(SyncTimeoutGuardTest, HandshakeWithASilentServerTimesOut) {
  {
    SilentServer server;
    auto stream = make_stream();
    error_code ec;
    run_with_timeout(*stream, kSyncConnectTimeout, ConnectEndpoints{server.endpoints()}, ec);
    ASSERT_FALSE(ec) << ec.message();

    auto expired = expire_the_call();
    const error_code result = run_with_timeout(*stream, kTimeout, ClientHandshake{}, ec);
    EXPECT_EQ(expired.get(), kTimeout);
    expect_timeout_error(ec);
    EXPECT_TRUE(result); // the handshake's own failure, from the shut-down socket
    EXPECT_NE(result, sync_timeout_error());
    EXPECT_FALSE(boost::beast::get_lowest_layer(*stream).socket().is_open()); // closed after the call returned
    // The server's thread counts the accept in its own time.
    for (int i = 0; i < 4'000 && server.accept_count() < 1; ++i) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(server.accept_count(), 1);
  }
  const std::string text = logs.text();
  EXPECT_EQ(severity_of(log_line(text, "s3 stuck socket cleared").first), 'I') << text;
  EXPECT_EQ(text.find("sync operation timeout"), std::string::npos);
  EXPECT_EQ(open_descriptors(), baseline);
}

TEST_F(SyncTimeoutGuardTest, ConnectThatNeverCompletesTimesOut) {
  {
    // With a backlog of 0 the kernel queues one connection; while it waits
    // unaccepted, further connection requests go unanswered.
    Listener listener(0);
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const tcp::endpoint target = listener.endpoints().begin()->endpoint();
    ASSERT_EQ(::connect(filler, target.data(), target.size()), 0);

    auto stream = make_stream();
    error_code ec;
    auto expired = expire_the_call();
    run_with_timeout(*stream, kTimeout, ConnectEndpoints{listener.endpoints()}, ec);
    EXPECT_EQ(expired.get(), kTimeout);
    expect_timeout_error(ec);
    EXPECT_FALSE(boost::beast::get_lowest_layer(*stream).socket().is_open());
    ::close(filler);
  }
  EXPECT_NE(logs.text().find("s3 stuck socket cleared"), std::string::npos);
  EXPECT_EQ(open_descriptors(), baseline);
}

TEST_F(SyncTimeoutGuardTest, ResponseReadOnALeaseTimesOutAndDiscardsTheLease) {
  {
    const testbed::TestPki& pki = testbed::shared_test_pki();
    testbed::TlsTestServerOptions options;
    options.certificate_chain = pki.server_chain();
    options.private_key = pki.server_key();
    testbed::TlsTestServer server(options);
    testbed::ScriptedReply silence;
    silence.never_answer = true;
    server.set_default_reply(silence);

    FakeLease lease{make_stream()};
    HttpsStream& stream = *lease.stream;
    ASSERT_TRUE(SSL_set_tlsext_host_name(stream.native_handle(), "localhost"));
    stream.set_verify_callback(asio::ssl::host_name_verification("localhost"));
    error_code ec;
    const auto endpoints = tcp::resolver::results_type::create(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()), "127.0.0.1", std::to_string(server.port()));
    run_with_timeout(stream, kSyncConnectTimeout, ConnectEndpoints{endpoints}, ec);
    ASSERT_FALSE(ec) << ec.message();
    run_with_timeout(stream, kSyncHandshakeTimeout, ClientHandshake{}, ec);
    ASSERT_FALSE(ec) << ec.message();
    http::request<http::empty_body> request(http::verb::get, "/bucket/key", 11);
    request.set(http::field::host, "localhost");
    http::write(stream, request, ec);
    ASSERT_FALSE(ec) << ec.message();

    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    std::optional<bool> open_when_returned;
    auto expired = expire_the_call();
    run_with_timeout(
        lease, kTimeout,
        [&](auto& guard, error_code& e) {
          const std::size_t n = read_response(buffer, response)(guard, e);
          // The watchdog shut the socket down; it did not close it under us.
          open_when_returned = guard.tcp_stream().socket().is_open();
          return n;
        },
        ec);
    EXPECT_EQ(expired.get(), kTimeout);
    expect_timeout_error(ec);
    EXPECT_FALSE(lease.reusable);
    EXPECT_EQ(open_when_returned, std::optional<bool>(true));
    EXPECT_FALSE(boost::beast::get_lowest_layer(stream).socket().is_open());
    // The server's thread may record the request after the time-out ended the read.
    EXPECT_TRUE(server.wait_until([&] { return server.requests().size() == 1u; }, std::chrono::seconds(5)));
  }
  const std::string text = logs.text();
  const auto [warning, warning_at] = log_line(text, "sync operation timeout, not reusing connection");
  const auto [cleared, cleared_at] = log_line(text, "s3 stuck socket cleared");
  ASSERT_NE(warning_at, std::string::npos) << text;
  ASSERT_NE(cleared_at, std::string::npos) << text;
  EXPECT_EQ(severity_of(warning), 'W') << warning;
  EXPECT_EQ(severity_of(cleared), 'I') << cleared;
  EXPECT_LT(warning_at, cleared_at);
  EXPECT_EQ(open_descriptors(), baseline);
}

TEST_F(SyncTimeoutGuardTest, CallsThatEndBeforeTheTimeOutKeepTheirOwnResult) {
  SilentServer server;
  struct Case {
    std::string name;
    error_code own_error;
  };
  const std::vector<Case> cases = {
      {"success", {}},
      {"own failure", asio::error::connection_reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLease lease{make_stream()};
    error_code ec;
    run_with_timeout(*lease.stream, kSyncConnectTimeout, ConnectEndpoints{server.endpoints()}, ec);
    ASSERT_FALSE(ec);
    const int result = run_with_timeout(
        lease, std::chrono::seconds(30),
        [&](error_code& e) {
          e = c.own_error;
          return 42;
        },
        ec);
    EXPECT_EQ(result, 42);
    EXPECT_EQ(ec, c.own_error);
    EXPECT_TRUE(lease.reusable);
    EXPECT_TRUE(boost::beast::get_lowest_layer(*lease.stream).socket().is_open());
  }
  EXPECT_EQ(logs.text().find("s3 stuck socket cleared"), std::string::npos);
}

TEST_F(SyncTimeoutGuardTest, RefusedConnectKeepsItsOwnError) {
  tcp::resolver::results_type endpoints;
  {
    Listener closed(1); // bound and then closed: nobody listens on the port
    endpoints = closed.endpoints();
  }
  auto stream = make_stream();
  error_code ec;
  const std::size_t position = run_with_timeout(*stream, kSyncConnectTimeout, ConnectEndpoints{endpoints}, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
  EXPECT_EQ(position, endpoints.size());
}

TEST_F(SyncTimeoutGuardTest, ConnectReportsThePositionOfTheEndpointReached) {
  SilentServer server;
  tcp::resolver::results_type refused;
  {
    Listener closed(1);
    refused = closed.endpoints();
  }
  const tcp::endpoint bad = refused.begin()->endpoint();
  const tcp::endpoint good = server.endpoints().begin()->endpoint();
  const std::vector<tcp::endpoint> list = {bad, bad, good};
  const auto endpoints = tcp::resolver::results_type::create(list.begin(), list.end(), "127.0.0.1", "0");
  auto stream = make_stream();
  error_code ec;
  EXPECT_EQ(run_with_timeout(*stream, kSyncConnectTimeout, ConnectEndpoints{endpoints}, ec), 2u);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(SyncTimeoutGuardTest, AnExpiryJustAfterTheCallReturnedStillCounts) {
  SilentServer server;
  FakeLease lease{make_stream()};
  error_code ec;
  run_with_timeout(*lease.stream, kSyncConnectTimeout, ConnectEndpoints{server.endpoints()}, ec);
  ASSERT_FALSE(ec);
  {
    // The guard as other code uses it around a write: construct, write,
    // wait_future_for, test timed_out, destroy.
    SyncTimeoutGuard<FakeLease> guard(lease, std::chrono::nanoseconds(0));
    // The "write" has returned; the watchdog fires before anyone waits.
    for (int i = 0; i < 5'000 && !guard.timed_out(); ++i) std::this_thread::sleep_for(milliseconds(1));
    ASSERT_TRUE(guard.timed_out());
    guard.wait_future_for();
    guard.wait_future_for(); // a second call returns at once
    EXPECT_TRUE(guard.timed_out());
  }
  EXPECT_FALSE(lease.reusable);
  EXPECT_FALSE(boost::beast::get_lowest_layer(*lease.stream).socket().is_open());
}

TEST_F(SyncTimeoutGuardTest, AnExceptionFromTheCallLeavesNothingBehind) {
  SilentServer server;
  FakeLease lease{make_stream()};
  error_code ec;
  run_with_timeout(*lease.stream, kSyncConnectTimeout, ConnectEndpoints{server.endpoints()}, ec);
  ASSERT_FALSE(ec);
  EXPECT_THROW(run_with_timeout(
                   lease, std::chrono::nanoseconds(0),
                   [&](error_code&) -> int {
                     std::this_thread::sleep_for(milliseconds(20));
                     throw std::runtime_error("call failed");
                   },
                   ec),
               std::runtime_error);
  // The guard waited for its handler before it went: it has cleaned up.
  EXPECT_FALSE(lease.reusable);
  EXPECT_FALSE(boost::beast::get_lowest_layer(*lease.stream).socket().is_open());
}

} // namespace
} // namespace virel
