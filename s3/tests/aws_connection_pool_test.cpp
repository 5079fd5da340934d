/*
 * Runs the connection pool and its leases against a TLS server on loopback. A test builds the
 * server and the pool through start or make_pool, takes leases in the blocking or the coroutine
 * form, and compares what the server recorded, the pool's counts and the captured log. Idle ages
 * and retry waits pass on the fixture's fake clock, so minutes of retries cost no real time.
 * Closes finish on the I/O threads after a lease has ended, which is why their effects are polled
 * for on the real clock and not read at once.
 */
#include "s3/aws_connection_pool.h"

#include <dirent.h>

#include <atomic>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "common/config.h"
#include "common/errors.h"
#include "common/service_registry.h"
#include "common/testing/fake_clock.h"
#include "common/tests/log_capture.h"
#include "s3/aws_connection_wrapper.h"
#include "s3/certificate_verification_error.h"
#include "s3/sync_timeout_guard.h"
#include "testbed/tls/test_pki.h"
#include "testbed/tls/tls_test_server.h"

namespace virel {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using testbed::ConnectionRecord;
using testbed::shared_test_pki;
using testbed::TlsTestServer;
using testbed::TlsTestServerOptions;

constexpr const char* kHost = "bucket.s3.us-east-1.amazonaws.com";
constexpr const char* kUrl = "https://bucket.s3.us-east-1.amazonaws.com";

TlsTestServerOptions serving(const std::filesystem::path& chain, const std::filesystem::path& key) {
  TlsTestServerOptions options;
  options.certificate_chain = chain;
  options.private_key = key;
  return options;
}

TlsTestServerOptions good_server() { return serving(shared_test_pki().server_chain(), shared_test_pki().server_key()); }

size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  // The search goes on one character after each hit, so overlapping matches count too: "aa" stands
  // twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// The close of a connection completes on an I/O thread after the server saw
// it; its log line is polled for.
// Waits until needle stands in the log at least times times.
bool wait_for_log(const testing::LogCapture& log, const std::string& needle, size_t times = 1) {
  // The real clock, not the fixture's: the line comes from another thread, which needs real time
  // to run. The deadline only bounds a failing test, since a line that is already there returns at
  // once.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (log.count(needle) < times) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The count includes the entries "." and ".." and the descriptor that opendir itself holds, so it
// is higher than the real number by a constant. Only the comparison of two counts means something.
// A directory that cannot be opened gives 0.
size_t open_descriptor_count() {
  size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

// One GET over a leased connection; the body of the reply.
std::string get_over(const AwsConnection& connection, const std::string& target = "/") {
  // 11 is HTTP/1.1, under which a connection stays open after the reply unless a side asks
  // otherwise; the reuse tests depend on that. The calls below take no error code, so a failed
  // write or read throws and fails the test.
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, kHost);
  http::write(*connection, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(*connection, buffer, response);
  return response.body();
}

class AwsConnectionPoolTest : public ::testing::Test {
protected:
  // Points every host at the server on loopback; names, SNI and the
  // certificate check stay those of the endpoint.
  void start(TlsTestServerOptions server_options = good_server(), AwsConnectionPoolOptions options = {}) {
    // The server comes first because the pool's connect override needs the port the server listens
    // on.
    server_ = std::make_unique<TlsTestServer>(std::move(server_options));
    make_pool(server_->port(), std::move(options));
  }
  void make_pool(uint16_t port, AwsConnectionPoolOptions options = {}) {
    // Both checks ask whether the option was given, not what it holds, so a max_idle of 0ns passed
    // by a test is kept and not replaced by 10 s. Filling both in also keeps the configuration out
    // of these tests.
    if (!options.connect_overrides) {
      options.connect_overrides = S3ConnectOverrides::parse("*:443=127.0.0.1:" + std::to_string(port));
    }
    if (!options.max_idle) options.max_idle = 10s;
    options.clock = &clock_;
    pool_ = std::make_unique<AwsConnectionPool>(io_.get_executor(), shared_test_pki().ca(), std::move(options));
  }
  void TearDown() override {
    // The pool goes before the server its connections lead to. Tests that have already reset
    // either one are fine here, as resetting an empty pointer does nothing.
    pool_.reset();
    server_.reset();
  }

  TlsTestServer& server() { return *server_; }
  AwsConnectionPool& pool() { return *pool_; }

  bool wait_closed(size_t connection, std::chrono::milliseconds timeout = 5s) {
    return server_->wait_until(
        [&] {
          // connection counts from 0 in the server's list. The size is checked before the index
          // because the client can be done with a connection before the server's thread has
          // recorded it; until then the answer is just "not yet".
          const std::vector<ConnectionRecord> records = server_->connections();
          return records.size() > connection && records[connection].closed;
        },
        timeout);
  }

  // With auto-advance a retry wait moves the clock itself and returns, so the full window of
  // refused connects runs through without real waiting. Idle time still has to be moved by the
  // test with advance.
  AwsConnectionPoolTest() { clock_.set_auto_advance(true); }

  // Steady time that moves only when the test (or a retry wait) moves it.
  FakeClock clock_;
  // Declared after the clock and before the pool. Members are destroyed in reverse order, so the
  // pool is gone before its executor, and these threads are joined before the clock they may use.
  asio::thread_pool io_{2};
  std::unique_ptr<TlsTestServer> server_;
  std::unique_ptr<AwsConnectionPool> pool_;
};

TEST_F(AwsConnectionPoolTest, ReusesAConnectionUntilMaxIdleAndOpensANewOneAtIt) {
  start();
  server().set_default_reply({.body = "hello"});
  HttpsStream* first = nullptr;
  {
    AwsConnectionWrapper lease(pool(), kUrl);
    // The stream's address serves as the connection's identity and is only compared later, never
    // followed. A freed address could be handed out again, so the accept count is checked as well.
    first = lease.connection().get();
    EXPECT_EQ(lease.host(), kHost);
    EXPECT_EQ(lease.port(), 443);
    EXPECT_EQ(get_over(lease.connection()), "hello");
  }
  EXPECT_EQ(pool().idle_count(kHost, 443), 1u);

  // 9.9 s of idleness is under the 10 s limit, so the connection is taken again. Its idle time
  // then starts afresh when the second lease ends, which is why the next step advances by a full
  // 10 s.
  clock_.advance(9'900ms);
  {
    AwsConnectionWrapper lease(pool(), kUrl);
    EXPECT_EQ(lease.connection().get(), first);
    EXPECT_EQ(get_over(lease.connection()), "hello");
  }
  EXPECT_EQ(server().accept_count(), 1u);

  clock_.advance(10s); // exactly max_idle since it was put back
  {
    AwsConnectionWrapper lease(pool(), kUrl);
    EXPECT_EQ(get_over(lease.connection()), "hello");
    EXPECT_EQ(pool().idle_count(kHost, 443), 0u) << "the expired entry was dropped, the key stays";
  }
  EXPECT_EQ(server().accept_count(), 2u);
  const std::vector<testbed::RecordedRequest> requests = server().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].connection, 0u);
  EXPECT_EQ(requests[1].connection, 0u);
  EXPECT_EQ(requests[2].connection, 1u);
  EXPECT_EQ(requests[0].header("Host"), kHost);
  EXPECT_TRUE(wait_closed(0)) << "the dropped connection is released";
}

TEST_F(AwsConnectionPoolTest, MaxIdleZeroNeverReuses) {
  // An idle time of zero already reaches a limit of zero, by the same rule that drops an entry at
  // exactly max_idle. The second lease therefore connects anew although the first connection was
  // healthy.
  start(good_server(), {.max_idle = 0ns});
  { AwsConnectionWrapper lease(pool(), kUrl); }
  { AwsConnectionWrapper lease(pool(), kUrl); }
  EXPECT_EQ(server().accept_count(), 2u);
}

TEST_F(AwsConnectionPoolTest, QueuesAreFifoAndDropExpiredEntriesFromTheFront) {
  start();
  // Three leases alive at once force three connections, since none is idle yet. They are held by
  // pointer so that the test can end them one by one and so choose their order in the queue.
  auto a = std::make_unique<AwsConnectionWrapper>(pool(), kUrl);
  auto b = std::make_unique<AwsConnectionWrapper>(pool(), kUrl);
  auto c = std::make_unique<AwsConnectionWrapper>(pool(), kUrl);
  HttpsStream* second = b->connection().get();
  HttpsStream* third = c->connection().get();
  a.reset();
  clock_.advance(6s);
  b.reset();
  c.reset();
  clock_.advance(5s); // a is 11 s old, b and c 5 s
  // Still three, although a is past its 10 s: time alone removes nothing, and expired entries go
  // when a lease next looks for a connection.
  EXPECT_EQ(pool().idle_count(kHost, 443), 3u);
  {
    AwsConnectionWrapper lease(pool(), kUrl);
    EXPECT_EQ(lease.connection().get(), second);
    // The lease dropped a as expired and took b, so of three entries only c is left.
    EXPECT_EQ(pool().idle_count(kHost, 443), 1u);
    AwsConnectionWrapper next(pool(), kUrl);
    EXPECT_EQ(next.connection().get(), third);
  }
  EXPECT_EQ(server().accept_count(), 3u);

  // Another port is another queue; a new key is made by put.
  EXPECT_EQ(pool().idle_count(kHost, 8443), std::nullopt);
  // An absent key and an empty queue are different answers: nullopt means there is no queue for
  // the host and port, 0 that one exists with nothing in it. After shutdown the queue for port 443
  // is gone, not merely emptied.
  pool().shutdown();
  EXPECT_EQ(pool().idle_count(kHost, 443), std::nullopt);
}

TEST_F(AwsConnectionPoolTest, LeaseEndReturnsOrClosesTheConnection) {
  start();
  {
    AwsConnectionWrapper lease(pool(), kUrl);
    lease.discard();
  }
  EXPECT_TRUE(wait_closed(0));
  EXPECT_TRUE(server().connections()[0].client_close_notify) << "discarded: closed with a TLS close";

  try {
    // Nothing marks this lease for discard. The exception unwinding through its destructor is
    // enough to have the connection closed, since the state of a request cut short is unknown.
    AwsConnectionWrapper lease(pool(), kUrl);
    throw std::runtime_error("request failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(wait_closed(1)) << "closed while an exception propagated, although reusable";
  // nullopt and not 0: neither of the two connections so far was put back, so no queue was ever
  // made for this host.
  EXPECT_EQ(pool().idle_count(kHost, 443), std::nullopt);

  { AwsConnectionWrapper lease(pool(), kUrl); }
  EXPECT_EQ(pool().idle_count(kHost, 443), 1u);
  EXPECT_FALSE(server().connections()[2].closed);

  // A URL with a path is refused, and so is port 70000, which is above the largest TCP port,
  // 65535. The message quotes the whole URL.
  EXPECT_THROW(AwsConnectionWrapper(pool(), "https://bucket/path"), std::runtime_error);
  try {
    AwsConnectionWrapper lease(pool(), "https://host:70000");
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "invalid s3 url: 'https://host:70000'");
  }
}

TEST_F(AwsConnectionPoolTest, TransferGuardsCountALeaseOnceAndPaceWhileOpen) {
  uint64_t limit = 1'000'000;
  // The limit is a callback holding a reference to the local, so the assignments in the loop below
  // change what the pool sees without building a new one.
  start(good_server(), {.rate_limit = [&limit] { return limit; }});
  // With no transfer open there is nothing to divide by, and the share is the largest value,
  // meaning unlimited, even though a limit is set.
  EXPECT_EQ(pool().rate_per_connection(), std::numeric_limits<uint64_t>::max());

  AwsConnectionWrapper a(pool(), kUrl);
  AwsConnectionWrapper b(pool(), kUrl);
  AwsConnectionWrapper c(pool(), kUrl);
  {
    TransferGuard outer(a);
    EXPECT_TRUE(a.connection().rate_limited_stream().enabled());
    {
      // A second guard on the same lease leaves the count at 1: what is counted is leases in
      // transfer, not guards.
      TransferGuard inner(a);
      EXPECT_EQ(pool().active_transfers().load(), 1u);
    }
    EXPECT_TRUE(a.connection().rate_limited_stream().enabled()) << "until the outermost guard closes";
    TransferGuard gb(b);
    TransferGuard gc(c);
    EXPECT_EQ(pool().active_transfers().load(), 3u);

    // Three transfers are open here. 1'000'000 / 3 is 333'333, rounded down, and 3 / 3 is 1. For 2
    // and 1 the division gives 0, which is raised to 1. A limit of 0 stays 0 and so keeps its
    // meaning of no limit.
    struct Case {
      uint64_t limit;
      uint64_t share;
    };
    // Below one byte per transfer the share stays 1: 0 would mean no limit.
    for (const Case& entry : {Case{1'000'000, 333'333}, Case{3, 1}, Case{2, 1}, Case{1, 1}, Case{0, 0}}) {
      limit = entry.limit;
      EXPECT_EQ(pool().rate_per_connection(), entry.share) << entry.limit;
    }
  }
  EXPECT_FALSE(a.connection().rate_limited_stream().enabled());
  EXPECT_EQ(pool().active_transfers().load(), 0u);

  // A lease ended inside its guard's scope releases its unit itself.
  {
    auto lease = std::make_unique<AwsConnectionWrapper>(pool(), kUrl);
    auto guard = std::make_unique<TransferGuard>(*lease);
    EXPECT_EQ(pool().active_transfers().load(), 1u);
    guard.reset();
  }
  EXPECT_EQ(pool().active_transfers().load(), 0u);
}

TEST_F(AwsConnectionPoolTest, StreamsPaceAtTheirShareWhileAGuardIsOpen) {
  start(good_server(), {.rate_limit = [] { return uint64_t{1'000'000}; }});
  server().set_default_reply({.body = "ok"});
  AwsConnectionWrapper a(pool(), kUrl);
  AwsConnectionWrapper b(pool(), kUrl);
  // A reference into the stream, so the later checks see what the requests have done to the window
  // in the meantime.
  const RateWindow& window = a.connection().rate_limited_stream().window();
  EXPECT_EQ(get_over(a.connection()), "ok");
  EXPECT_FALSE(window.started) << "no guard, no pacing";
  {
    // b sends nothing in this block. Its guard only raises the number of transfers to two, which
    // halves the rate that a is paced at: 1'000'000 / 2 = 500'000.
    TransferGuard gb(b);
    TransferGuard ga(a);
    EXPECT_EQ(get_over(a.connection()), "ok");
    EXPECT_TRUE(window.started);
    EXPECT_EQ(window.rate, 500'000u) << "the pool's share for two transfers";
    EXPECT_GT(window.used, 0u);
  }
}

TEST_F(AwsConnectionPoolTest, CertificateFailuresAreNotRetriedAndTheFirstConnectionLogsTheChain) {
  const testbed::TestPki& pki = shared_test_pki();
  struct Case {
    const char* name;
    std::filesystem::path chain;
    std::filesystem::path key;
    // Whether the log must name the untrusted CA as the issuer; the other two certificates fail
    // for their host name or their dates.
    bool issuer_line;
  };
  const std::vector<Case> cases = {
      {"untrusted CA, leaf only", pki.untrusted_certificate(), pki.untrusted_key(), true},
      {"wrong host", pki.wrong_host_certificate(), pki.wrong_host_key(), false},
      {"expired", pki.expired_certificate(), pki.expired_key(), false},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    start(serving(c.chain, c.key));
    // Two leases on one pool: the verbose check of the chain belongs to the first connection only,
    // while each failed handshake logs its own failure. That is why the counts below are 1 for the
    // verbose lines and 2 for the failure lines.
    for (int round = 0; round < 2; ++round) {
      try {
        AwsConnectionWrapper lease(pool(), kUrl);
        ADD_FAILURE() << c.name << ": handshake succeeded";
      } catch (const certificate_verification_error& error) {
        EXPECT_STREQ(error.what(), "Failed to verify the certificate");
      }
      EXPECT_EQ(server().accept_count(), static_cast<size_t>(round + 1)) << c.name << ": one attempt per lease";
    }
    const std::string text = log.text();
    EXPECT_EQ(count_of(text, "performing verbose certificate verification for: " + std::string(kHost)), 1u) << text;
    EXPECT_EQ(count_of(text, "failed to verify certificate for `"), 1u) << c.name << ": only the first connection\n"
                                                                        << text;
    EXPECT_EQ(count_of(text, "certificate issuer: /O=DXQ Test/CN=DXQ Untrusted CA"), c.issuer_line ? 1u : 0u) << text;
    EXPECT_EQ(count_of(text, "cerificate verification failed: "), 2u) << text;
    EXPECT_EQ(count_of(text, "Unable to verify certificate Failed to verify the certificate"), 2u) << text;
    EXPECT_EQ(text.find("retry s3 in"), std::string::npos) << text;
    // Dropped before the next case, so that each case starts with a new pool whose first
    // connection is verbose again, and the old pool never outlives its server.
    pool_.reset();
    server_.reset();
  }
}

TEST_F(AwsConnectionPoolTest, AGoodCertificateIsVerifiedLoudlyOnlyOnce) {
  testing::LogCapture log;
  start();
  // a stays leased, so b cannot reuse its connection and makes a second handshake. That one is
  // verified without the verbose lines, hence one "performing" line and two "verified" lines for
  // two connections.
  AwsConnectionWrapper a(pool(), kUrl);
  AwsConnectionWrapper b(pool(), kUrl); // a second new connection to the same host
  EXPECT_EQ(server().accept_count(), 2u);
  const std::string text = log.text();
  EXPECT_EQ(count_of(text, "performing verbose certificate verification for: "), 1u) << text;
  EXPECT_EQ(count_of(text, "verified certificate for `"), 2u) << "CA and leaf of one handshake\n" << text;
  EXPECT_EQ(count_of(text, "connected to aws at bucket.s3.us-east-1.amazonaws.com:443 127.0.0.1 "), 2u) << text;
}

TEST_F(AwsConnectionPoolTest, ConnectionRefusedIsRetriedEveryDelayUntilTheWindowEnds) {
  // A port with nothing listening: bound and released at once.
  uint16_t port = 0;
  {
    asio::io_context io;
    // Port 0 lets the system pick a free port. Once the acceptor goes out of scope nothing listens
    // on it, and a connect to it is refused at once.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  testing::LogCapture log;
  make_pool(port); // the system's window (300 s) and delay (5 s), on virtual time
  try {
    AwsConnectionWrapper lease(pool(), kUrl);
    FAIL() << "connected to nothing";
  } catch (const zuz_error& error) {
    EXPECT_STREQ(error.what(), "unable to connect to aws");
  }
  const std::vector<std::chrono::nanoseconds> sleeps = clock_.sleeps();
  // 300 s / 5 s = 60 waits, and one attempt more than waits: the attempt at 300 s still takes
  // place, and its failure ends the run instead of starting another wait.
  EXPECT_EQ(sleeps.size(), 60u);
  for (const auto& sleep : sleeps) EXPECT_EQ(sleep, 5s);
  const std::string text = log.text();
  EXPECT_EQ(count_of(text, "error connecting "), 61u) << "attempts at 0, 5, ..., 300 s";
  EXPECT_EQ(count_of(text, "Failed to connect: Connection refused"), 61u);
  EXPECT_EQ(count_of(text, "retry s3 in 5"), 60u);
  EXPECT_EQ(count_of(text, "retry timeout to aws "), 1u);

  // The server comes up during the third wait: the fourth attempt connects.
  std::unique_ptr<TlsTestServer> late;
  clock_.on_sleep([&](size_t n) {
    // n counts the waits over the clock's whole life, so the 60 of the first half have to be
    // added: the server starts at wait 63, the third of this lease.
    if (n == sleeps.size() + 3) {
      TlsTestServerOptions options = good_server();
      options.port = port;
      late = std::make_unique<TlsTestServer>(options);
    }
  });
  {
    AwsConnectionWrapper lease(pool(), kUrl);
    EXPECT_EQ(clock_.sleeps().size(), sleeps.size() + 3);
  }
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->accept_count(), 1u);
  // The late server is a local and would be destroyed before TearDown runs, so the pool is dropped
  // here, ahead of it.
  pool_.reset();
}

// A shortened window and delay are kept on the clock by both forms:
// attempts at 0, 100, 200 and 300 ms, then the failure, however long each
// refused connect takes on a loaded machine.
TEST_F(AwsConnectionPoolTest, AShortenedRetryWindowEndsOnTheClockInBothForms) {
  uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  for (const bool coroutine : {false, true}) {
    SCOPED_TRACE(coroutine ? "coroutine form" : "blocking form");
    testing::LogCapture log;
    make_pool(port, {.connect_retry_window = 300ms, .connect_retry_delay = 100ms});
    // Both rounds share one clock that is never set back, so the elapsed time and the number of
    // waits are noted first and only the difference is checked.
    const std::chrono::nanoseconds begin = clock_.elapsed();
    const size_t sleeps_before = clock_.sleeps().size();
    std::string error;
    if (coroutine) {
      std::promise<std::string> done;
      // The coroutine runs on the I/O threads and works with references to this block's locals.
      // The get below keeps them alive until the outcome is set, and carries the text back to the
      // test's thread for the checks.
      asio::spawn(io_, [&](asio::yield_context yield) {
        try {
          AwsConnectionWrapper lease(pool(), kUrl, {}, yield);
          done.set_value("connected");
        } catch (const zuz_error& failure) {
          done.set_value(failure.what());
        }
      });
      error = done.get_future().get();
    } else {
      try {
        AwsConnectionWrapper lease(pool(), kUrl);
        error = "connected";
      } catch (const zuz_error& failure) {
        error = failure.what();
      }
    }
    EXPECT_EQ(error, "unable to connect to aws");
    const std::vector<std::chrono::nanoseconds> sleeps = clock_.sleeps();
    // Cuts off the waits of the earlier round. Three waits of 100 ms fill the 300 ms window and
    // lie between the four attempts counted below.
    EXPECT_EQ(std::vector<std::chrono::nanoseconds>(sleeps.begin() + static_cast<std::ptrdiff_t>(sleeps_before),
                                                    sleeps.end()),
              std::vector<std::chrono::nanoseconds>(3, 100ms));
    EXPECT_EQ(clock_.elapsed() - begin, 300ms);
    EXPECT_EQ(count_of(log.text(), "error connecting "), 4u) << log.text();
    pool_.reset();
  }
}

TEST_F(AwsConnectionPoolTest, CloseConnectionIsBoundedWhenTheServerNeverAnswersCloseNotify) {
  TlsTestServerOptions silent = good_server();
  silent.ignore_close_notify = true;
  testing::LogCapture log;
  start(silent, {.shutdown_timeout = 200ms});
  {
    AwsConnectionWrapper lease(pool(), kUrl);
    // discard makes the end of the lease close the connection instead of putting it back. The
    // close sends its close_notify and then waits for the server's, which never comes.
    lease.discard();
  }
  EXPECT_TRUE(wait_closed(0, 5s)) << "the client closed TCP after the bound";
  EXPECT_TRUE(server().connections()[0].client_close_notify);
  EXPECT_TRUE(wait_for_log(log, "shutdown completed (error:"));
  EXPECT_NE(log.text().find("shutdown completed (error:1<The socket was closed due to a timeout>); closing TCP socket"),
            std::string::npos)
      << log.text();
}

// A close still waiting for close_notify when the pool goes finishes
// silently: the log capture (like the process's logging) may end right
// after the pool, and a line from an I/O thread then would race with it.
TEST_F(AwsConnectionPoolTest, ACloseThatOutlivesThePoolStillClosesButNoLongerLogs) {
  TlsTestServerOptions silent = good_server();
  silent.ignore_close_notify = true;
  testing::LogCapture log;
  // The close has to be still waiting when the pool is reset below. One that ended earlier would
  // log its line while the pool was alive, and the last check would fail.
  start(silent, {.shutdown_timeout = 1s});
  {
    AwsConnectionWrapper lease(pool(), kUrl);
    lease.discard();
  }
  pool_.reset();
  io_.join(); // every handler of the close has run: the bound passed
  EXPECT_TRUE(wait_closed(0, 5s)) << "the socket is closed when the bound passes";
  EXPECT_TRUE(server().connections()[0].client_close_notify);
  EXPECT_EQ(log.text().find("shutdown completed"), std::string::npos) << log.text();
}

TEST_F(AwsConnectionPoolTest, CloseConnectionCompletesTheTlsCloseWithAWellBehavedServer) {
  testing::LogCapture log;
  start();
  {
    AwsConnectionWrapper lease(pool(), kUrl);
    lease.discard();
  }
  EXPECT_TRUE(wait_closed(0));
  EXPECT_TRUE(wait_for_log(log, "shutdown completed"));
  // Error 0 means that the server's close_notify arrived; the silent server two tests up ends in
  // error 1, the time-out, instead. The line is waited for first because the server can see the
  // close before the client logs it.
  EXPECT_NE(log.text().find("shutdown completed (error:0<Success>); closing TCP socket"), std::string::npos)
      << log.text();
}

TEST_F(AwsConnectionPoolTest, CoroutineFormLeasesReusesAndReportsAttempts) {
  start();
  server().set_default_reply({.body = "async"});
  // Atomic because the callback runs on an I/O thread while the test reads the count on its own.
  std::atomic<int> attempts{0};
  std::promise<std::string> done;
  asio::spawn(io_, [&](asio::yield_context yield) {
    try {
      HttpsStream* first = nullptr;
      {
        AwsConnectionWrapper lease(
            pool(), kUrl, [&] { ++attempts; }, yield);
        first = lease.connection().get();
        http::request<http::empty_body> request{http::verb::get, "/", 11};
        request.set(http::field::host, kHost);
        // Inside the coroutine the asynchronous forms are used with yield, which suspend the
        // coroutine and leave the I/O thread free. get_over would block one of the two threads
        // that drive the pool.
        http::async_write(*lease.connection(), request, yield);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::async_read(*lease.connection(), buffer, response, yield);
        if (response.body() != "async") throw std::runtime_error("bad body " + response.body());
      }
      bool reused = false;
      {
        AwsConnectionWrapper again(
            pool(), kUrl, [&] { ++attempts; }, yield);
        reused = again.connection().get() == first;
      }
      // Only once the lease has given its connection back: the test may
      // destroy the pool as soon as it has the answer.
      done.set_value(reused ? "reused" : "new");
    } catch (const std::exception&) {
      // Hands the failure to the test's thread, where get throws it again. Without this the
      // promise would never be set and the test would hang in get.
      done.set_exception(std::current_exception());
    }
  });
  EXPECT_EQ(done.get_future().get(), "reused");
  EXPECT_EQ(attempts.load(), 1) << "reporting attempts to open, not reuses";
  EXPECT_EQ(server().accept_count(), 1u);
}

TEST_F(AwsConnectionPoolTest, DestroyingThePoolWithALeaseAliveEndsTheProcess) {
  // The fixture's I/O threads run: the child must not inherit them half-way.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  start();
  { AwsConnectionWrapper ended(pool(), kUrl); }
  AwsConnectionWrapper lease(pool(), kUrl);
  // One, not two: the lease that ended above no longer counts, and its idle connection does not
  // keep the pool from being destroyed.
  EXPECT_EQ(pool().live_leases(), 1u);
  // The statement runs only in the child process. In the parent the pool stays whole, so lease
  // ends normally at the close of the test, before TearDown destroys the pool.
  EXPECT_DEATH(pool_.reset(), "aws connection pool destroyed with 1 lease\\(s\\) alive");
}

TEST_F(AwsConnectionPoolTest, CoroutineFormFailures) {
  const testbed::TestPki& pki = shared_test_pki();
  TlsTestServerOptions stalled = good_server();
  // The server accepts the TCP connection and then leaves the handshake unanswered, so only the
  // 200 ms limit below ends the attempt.
  stalled.stall_handshake = true;
  struct Case {
    const char* name;
    TlsTestServerOptions server;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"untrusted", serving(pki.untrusted_certificate(), pki.untrusted_key()), "Failed to verify the certificate"},
      {"handshake never answered", stalled, "Error establishing connection"},
  };
  for (const Case& c : cases) {
    start(c.server, {.handshake_timeout = 200ms});
    std::promise<std::string> done;
    asio::spawn(io_, [&](asio::yield_context yield) {
      try {
        AwsConnectionWrapper lease(pool(), kUrl, {}, yield);
        done.set_value("connected");
      } catch (const certificate_verification_error& error) {
        done.set_value(error.what());
      } catch (const zuz_error& error) {
        done.set_value(error.what());
      }
    });
    EXPECT_EQ(done.get_future().get(), c.error) << c.name;
    // One accept per case: unlike a refused connect, a failed or timed-out handshake is not tried
    // again.
    EXPECT_EQ(server().accept_count(), 1u) << c.name;
    pool_.reset();
    server_.reset();
  }
}

// The synchronous connect runs under the watchdog: a server that accepts
// and never speaks TLS ends the handshake at its (shortened) limit, and that
// failure is not retried here.
TEST_F(AwsConnectionPoolTest, AStalledHandshakeTimesOutOnce) {
  TlsTestServerOptions stalled = good_server();
  stalled.stall_handshake = true;
  testing::LogCapture log;
  start(stalled, {.handshake_timeout = 300ms});
  // The connect's guard (60 s) may still be armed beside the handshake's.
  auto expired = std::async(std::launch::async, [this] { return clock_.advance_to_next_wait(20s, 300ms); });
  try {
    // This thread is stuck in the handshake until the watchdog fires, and the watchdog's time
    // passes only when the fake clock is moved. That is why the advance was started on a second
    // thread beforehand.
    AwsConnectionWrapper lease(pool(), kUrl);
    FAIL() << "handshake with a silent server";
  } catch (const zuz_error& error) {
    EXPECT_STREQ(error.what(), "Error establishing sync connection");
  }
  EXPECT_EQ(expired.get(), 300ms) << "the handshake's time-out, on the pool's clock";
  // The server's thread may record the accept after the client gave up.
  EXPECT_TRUE(wait_closed(0)) << "the timed-out socket was closed";
  EXPECT_EQ(server().accept_count(), 1u);
  const std::string text = log.text();
  EXPECT_NE(text.find("Handshake failure: The socket was closed due to a timeout"), std::string::npos) << text;
  EXPECT_NE(text.find("s3 stuck socket cleared"), std::string::npos) << text;
  EXPECT_NE(text.find("Unable to establish sync connection."), std::string::npos) << text;
}

// A leased connection whose server accepts the request and never answers:
// the watchdog ends the read with the time-out error, the lease is
// discarded, and no descriptor is left behind.
TEST_F(AwsConnectionPoolTest, AReadThatNeverGetsAnAnswerTimesOutAndDiscardsTheLease) {
  testing::LogCapture log;
  start();
  {
    // Warm-up: the I/O reactor makes its descriptors on first use.
    AwsConnectionWrapper lease(pool(), kUrl);
    lease.discard();
  }
  ASSERT_TRUE(wait_closed(0));
  // The first connection must be closed on the client's side too before the descriptors are
  // counted. Otherwise its socket would be part of the baseline, and a leak of one descriptor
  // later on would go unnoticed.
  ASSERT_TRUE(wait_for_log(log, "shutdown completed"));
  const size_t baseline = open_descriptor_count();

  testbed::ScriptedReply silence;
  silence.never_answer = true;
  server().script({silence});
  {
    AwsConnectionWrapper lease(pool(), kUrl);
    http::request<http::empty_body> request{http::verb::get, "/key", 11};
    request.set(http::field::host, kHost);
    http::write(*lease.connection(), request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    boost::system::error_code error;
    auto expired = std::async(std::launch::async, [this] { return clock_.advance_to_next_wait(20s); });
    // The result of the read is of no use here. When the watchdog shuts the socket down the read
    // fails with some error of its own, which run_with_timeout replaces by the time-out error that
    // the checks expect.
    run_with_timeout(lease, 300ms, read_response(buffer, response), error);
    EXPECT_EQ(expired.get(), 300ms) << "the read's time-out, on the pool's clock";
    EXPECT_EQ(error, sync_timeout_error()) << error.message();
    EXPECT_EQ(error.message(), "The socket was closed due to a timeout");
    EXPECT_FALSE(lease.reusable());
  }
  EXPECT_EQ(pool().idle_count(kHost, 443), std::nullopt) << "never returned to the pool";
  // Two lines: one from the warm-up lease, discarded by the test, and one from this lease,
  // discarded by the watchdog.
  EXPECT_EQ(count_of(log.text(), "aws connection not returned - marked to discard"), 2u);
  EXPECT_TRUE(wait_closed(1));
  // The timed-out stream is closed already; its shutdown still runs, and logs
  // on an I/O thread, after the server has seen the close.
  EXPECT_TRUE(wait_for_log(log, "shutdown completed", 2));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The last descriptor is released on an I/O thread, so the count is polled in real time. After
  // the deadline the check below still runs and reports the number that was left.
  while (open_descriptor_count() > baseline && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(open_descriptor_count(), baseline);
  // The warm-up sent no request, so the one recorded is the unanswered GET; the time-out did not
  // cause it to be sent again.
  EXPECT_EQ(server().requests().size(), 1u);
}

// Without explicit options the pool takes max_idle and the connect-address
// override from the configuration; Host, SNI and the certificate check keep
// the endpoint's name.
TEST_F(AwsConnectionPoolTest, ReadsMaxIdleAndTheConnectOverrideFromTheConfiguration) {
  {
    AwsConnectionPool pool(io_.get_executor(), {});
    EXPECT_EQ(pool.max_idle(), 10s) << "no Config service: the default";
  }
  server_ = std::make_unique<TlsTestServer>(good_server());
  server().set_default_reply({.body = "configured"});
  push_stack();
  // The Config has to be registered before the second pool is constructed, which is when the pool
  // is expected to pick up its values. The bare 3 in the YAML is read as seconds.
  auto config = std::make_unique<Config>(false);
  config->load_yaml("aws_connection_pool:\n  max_idle: 3\ns3:\n  connect_override: \"*.amazonaws.com:443=127.0.0.1:" +
                    std::to_string(server().port()) + "\"\n");
  push_service(std::make_unique<Initializer<Config>>(std::move(config)));
  {
    AwsConnectionPool pool(io_.get_executor(), shared_test_pki().ca());
    EXPECT_EQ(pool.max_idle(), 3s);
    AwsConnectionWrapper lease(pool, kUrl);
    // Only the loopback server gives this body, so the reply itself proves that the override was
    // applied, while the recorded Host header below shows that the endpoint's name was kept.
    EXPECT_EQ(get_over(lease.connection()), "configured");
    EXPECT_EQ(server().requests().at(0).header("Host"), kHost);
  }
  // Runs after the inner block has ended the lease and the pool, so neither is alive when the
  // registered Config is taken down.
  destroy_stack();
}

} // namespace
} // namespace virel
