#pragma once
// Test fixture for the reader, writer and provider against the testbed's
// object store (testbed/s3_server): one server per test process, a bucket
// per test, a pool whose every host goes to the server on 127.0.0.1, session
// credentials the server knows (a new key after each invalidation), the real
// wall clock (the server checks the request time) and a log capture.
//
// Blocking calls of the code under test run on the test's own thread; the
// I/O threads are the fixture's pool.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "common/tests/log_capture.h"
#include "s3/aws_connection_pool.h"
#include "s3/credentials_provider.h"
#include "s3/request_signing.h"
#include "s3/s3_storage_access.h"
#include "s3/tests/rotating_credentials.h"
#include "testbed/s3_server/s3_server_process.h"
#include "testbed/tls/test_pki.h"

namespace virel::testing {

inline constexpr const char* kStoreRegion = "us-east-1";

// Generation n: key AKIDSTORE00000000n, secret and session token of n. The
// server knows generations 1 to 9.
class StoreCredentialsProvider final : public RotatingCredentialsProvider {
public:
  StoreCredentialsProvider() : RotatingCredentialsProvider(&of) {}
  static AwsCredentials of(int generation) {
    const std::string n = std::to_string(generation);
    return AwsCredentials{"AKIDSTORE00000000" + n, "store-secret-" + n + "-wJalrXUtnFEMIK7MDENG",
                          "StoreSessionToken" + n + "IQoJb3JpZ2luX2VjEJr", 0};
  }
};

inline std::vector<testbed::S3Credential> store_server_credentials() {
  std::vector<testbed::S3Credential> list;
  for (int n = 1; n <= 9; ++n) {
    const AwsCredentials c = StoreCredentialsProvider::of(n);
    list.emplace_back(c.access_key_id, c.secret_access_key, c.session_token);
  }
  return list;
}

inline testbed::S3ServerProcess& shared_store() {
  static testbed::S3ServerProcess server = [] {
    testbed::S3ServerOptions options;
    options.credentials = store_server_credentials();
    return testbed::S3ServerProcess(std::move(options));
  }();
  return server;
}

// Equality of byte strings without printing them: sizes and the first
// difference.
inline ::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                       << " were expected; the first difference is at " << at;
}

// count bytes of a fixed pseudo-random pattern.
inline std::string pattern_bytes(size_t count, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(count, '\0');
  for (size_t i = 0; i < count; i += 8) {
    const uint64_t word = random();
    for (size_t j = 0; j < 8 && i + j < count; ++j) bytes[i + j] = static_cast<char>(word >> (8 * j));
  }
  return bytes;
}

class S3StoreFixture : public ::testing::Test {
protected:
  void SetUp() override {
    reset_server_time_offset();
    set_signing_clock(nullptr);
    log_ = std::make_unique<LogCapture>();
    testbed::S3ServerProcess& server = shared_store();
    server.clear_faults();
    server.clear_requests();
    server.set_clock_offset(std::chrono::milliseconds(0));
    server.set_credentials(store_server_credentials());
    server.reset_multipart_stats();
    bucket_ = bucket_for_test();
    server.create_bucket(bucket_);

    AwsConnectionPoolOptions pool_options;
    pool_options.connect_overrides = S3ConnectOverrides::parse("*:443=127.0.0.1:" + std::to_string(server.port()));
    pool_options.max_idle = std::chrono::seconds(10);
    pool_ = std::make_unique<AwsConnectionPool>(io_.get_executor(), testbed::shared_test_pki().ca(),
                                                std::move(pool_options));
    auto credentials = std::make_unique<StoreCredentialsProvider>();
    credentials_ = credentials.get();
    access_ = std::make_shared<AwsS3StorageAccess>(std::move(credentials), "amazonaws.com");
    location_ = S3Location{ProviderKind::amazon, kStoreRegion, bucket_};
  }

  void TearDown() override {
    if (HasFailure()) {
      // The tail of the log explains most failures.
      const std::string text = log_text();
      std::cerr << "---- log (tail) ----\n" << text.substr(text.size() > 6000 ? text.size() - 6000 : 0) << "\n";
    }
    pool_.reset();
    access_.reset();
    testbed::S3ServerProcess& server = shared_store();
    server.clear_faults();
    server.set_clock_offset(std::chrono::milliseconds(0));
    log_.reset();
    set_signing_clock(nullptr);
    reset_server_time_offset();
  }

  testbed::S3ServerProcess& store() { return shared_store(); }
  AwsConnectionPool& pool() { return *pool_; }
  std::string log_text() const { return log_->text(); }

  // Requests of one operation ("GetObject", ...) since the test began.
  std::vector<testbed::S3RecordedRequest> requests_of(const std::string& operation) {
    std::vector<testbed::S3RecordedRequest> found;
    for (testbed::S3RecordedRequest& request : store().requests()) {
      if (request.operation == operation && request.bucket == bucket_) found.push_back(std::move(request));
    }
    return found;
  }

  // Every credential text the tests hand out; none may reach the log.
  static std::vector<std::string> secrets() {
    std::vector<std::string> texts;
    for (int n = 1; n <= 9; ++n) {
      const AwsCredentials c = StoreCredentialsProvider::of(n);
      texts.push_back(c.access_key_id);
      texts.push_back(c.secret_access_key);
      texts.push_back(c.session_token);
    }
    return texts;
  }
  void expect_no_secret_in_log() const {
    const std::string text = log_text();
    for (const std::string& secret : secrets()) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "the log shows " << secret;
    }
  }

  boost::asio::thread_pool io_{4};
  std::unique_ptr<LogCapture> log_;
  std::unique_ptr<AwsConnectionPool> pool_;
  StoreCredentialsProvider* credentials_ = nullptr;
  std::shared_ptr<S3StorageAccess> access_;
  S3Location location_;
  std::string bucket_;

private:
  static std::string bucket_for_test() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    std::string bucket;
    for (char c : name) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (std::isalnum(u))
        bucket.push_back(static_cast<char>(std::tolower(u)));
      else if (!bucket.empty() && bucket.back() != '-')
        bucket.push_back('-');
    }
    while (!bucket.empty() && bucket.back() == '-') bucket.pop_back();
    if (bucket.size() > 50) bucket.resize(50);
    while (!bucket.empty() && bucket.back() == '-') bucket.pop_back();
    return bucket + "-" + std::to_string(::getpid() % 100000);
  }
};

} // namespace virel::testing
