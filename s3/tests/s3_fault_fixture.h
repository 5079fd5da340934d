#pragma once
// Test fixture for requests against the scripted fault server
// (testbed/tls/tls_test_server.h): a pool whose every host goes to the
// server on 127.0.0.1, a credentials provider that hands out a new key after
// each invalidation, a back-off on virtual time (its waits only move the
// fake clock), a fixed signing wall clock and a log capture. Shared by the
// executor tests and by the reader, writer and provider tests that need the
// same faults.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/coroutine/exceptions.hpp>
#include <gtest/gtest.h>

#include "common/testing/fake_clock.h"
#include "common/tests/log_capture.h"
#include "s3/aws_connection_pool.h"
#include "s3/credentials_provider.h"
#include "s3/request_signing.h"
#include "s3/retry_backoff.h"
#include "s3/tests/rotating_credentials.h"
#include "testbed/tls/test_pki.h"
#include "testbed/tls/tls_test_server.h"

namespace virel::testing {

inline constexpr const char* kFaultHost = "bucket.s3.us-east-1.amazonaws.com";
inline constexpr const char* kFaultRegion = "us-east-1";
inline constexpr const char* kFaultBucket = "bucket";
// SHA-256 of the empty string.
inline constexpr const char* kEmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The signing wall clock of the fixture: 2024-03-01T12:00:00Z.
inline constexpr int64_t kFaultWallClock = 1709294400;

// Hands out AKIDFAULT000000000N / secret N / token N; invalidate of the
// current key id moves to the next N.
class CountingCredentialsProvider final : public RotatingCredentialsProvider {
public:
  CountingCredentialsProvider() : RotatingCredentialsProvider(&credentials_of) {}
  static AwsCredentials credentials_of(int generation) {
    const std::string n = std::to_string(generation);
    return AwsCredentials{"AKIDFAULT00000000" + n, "fault-secret-key-" + n + "-wJalrXUtnFEMI",
                          "FaultSessionToken" + n + "FwoGZXIvYXdzEJr", 0};
  }
};

// Steady time for the back-off that moves only by its waits.
class BackoffTime {
public:
  BackoffTime() { clock_.set_auto_advance(true); }
  RetryBackoffHooks hooks(std::function<bool()> internet_check = [] { return true; }) {
    return RetryBackoffHooks{&clock_, std::move(internet_check)};
  }
  std::chrono::nanoseconds slept() const { return clock_.slept(); }

private:
  FakeClock clock_;
};

class S3FaultFixture : public ::testing::Test {
protected:
  void SetUp() override {
    reset_server_time_offset();
    set_signing_clock(&signing_clock_);
    log_ = std::make_unique<LogCapture>();
    testbed::TlsTestServerOptions options;
    options.certificate_chain = testbed::shared_test_pki().server_chain();
    options.private_key = testbed::shared_test_pki().server_key();
    server_ = std::make_unique<testbed::TlsTestServer>(std::move(options));
    AwsConnectionPoolOptions pool_options;
    pool_options.connect_overrides = S3ConnectOverrides::parse("*:443=127.0.0.1:" + std::to_string(server_->port()));
    pool_options.max_idle = std::chrono::seconds(60);
    pool_ = std::make_unique<AwsConnectionPool>(io_.get_executor(), testbed::shared_test_pki().ca(),
                                                std::move(pool_options));
  }
  void TearDown() override {
    pool_.reset();
    server_.reset();
    // Closing handshakes of the pool's connections still run, and log, on the
    // I/O threads: they end before the log capture does.
    io_.join();
    log_.reset();
    set_signing_clock(nullptr);
    reset_server_time_offset();
  }

  // Runs body(yield) in a coroutine on the I/O threads and waits for it on
  // this (non-I/O) thread; an exception of body is rethrown here.
  template <typename Body>
  void run_coroutine(Body body) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    boost::asio::spawn(io_.get_executor(), [&](boost::asio::yield_context yield) {
      try {
        body(yield);
        done.set_value();
      } catch (const boost::coroutines::detail::forced_unwind&) {
        throw;
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    finished.get();
  }

public:
  testbed::TlsTestServer& server() { return *server_; }
  AwsConnectionPool& pool() { return *pool_; }
  std::string log_text() const { return log_->text(); }

  boost::asio::thread_pool io_{2};
  CountingCredentialsProvider credentials_;
  BackoffTime clock_;
  // The signer's wall clock stands still: every request is dated alike.
  FakeClock signing_clock_{Clock::WallTime(std::chrono::seconds(kFaultWallClock))};
  std::unique_ptr<LogCapture> log_;
  std::unique_ptr<testbed::TlsTestServer> server_;
  std::unique_ptr<AwsConnectionPool> pool_;
};

} // namespace virel::testing
