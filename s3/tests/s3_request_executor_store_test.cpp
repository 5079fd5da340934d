// The executors against the testbed's object store, which checks every
// signature with the AWS SDK's signer (not ours).

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/algorithm/hex.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http.hpp>
#include <boost/coroutine/exceptions.hpp>
#include <gtest/gtest.h>

#include "common/digest.h"
#include "common/tests/log_capture.h"
#include "s3/aws_errors.h"
#include "s3/request_signing.h"
#include "s3/s3_request_executor.h"
#include "s3/tests/s3_fault_fixture.h"
#include "testbed/s3_server/s3_server_process.h"
#include "testbed/tls/test_pki.h"

namespace virel {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using testing::CountingCredentialsProvider;

constexpr const char* kBucket = "restore-bucket";
constexpr const char* kRegion = "us-east-1";

std::string sha256_hex(const std::string& data) {
  std::string hex;
  boost::algorithm::hex_lower(calc_sha256_string(data), std::back_inserter(hex));
  return hex;
}

class S3StoreExecutorTest : public ::testing::Test {
protected:
  void SetUp() override {
    reset_server_time_offset();
    testbed::S3ServerOptions options;
    options.buckets = {kBucket};
    // Generation 1 carries a token the store takes for expired; 2 is good.
    for (int generation = 1; generation <= 2; ++generation) {
      const AwsCredentials credentials = CountingCredentialsProvider::credentials_of(generation);
      options.credentials.emplace_back(credentials.access_key_id, credentials.secret_access_key,
                                       credentials.session_token, generation == 1);
    }
    store_ = std::make_unique<testbed::S3ServerProcess>(std::move(options));
    host_ = testbed::S3ServerProcess::virtual_host(kBucket, kRegion);
    AwsConnectionPoolOptions pool_options;
    pool_options.connect_overrides = S3ConnectOverrides::parse("*:443=127.0.0.1:" + std::to_string(store_->port()));
    pool_ = std::make_unique<AwsConnectionPool>(io_.get_executor(), testbed::shared_test_pki().ca(),
                                                std::move(pool_options));
  }
  void TearDown() override {
    pool_.reset();
    store_.reset();
    reset_server_time_offset();
  }

  S3RequestDescription description(std::string payload_hash) {
    return S3RequestDescription{.payload_hash = std::move(payload_hash),
                                .region = kRegion,
                                .bucket = kBucket,
                                .io_timeout = 30s,
                                .backoff_base = 5s,
                                .retry_window = 300s,
                                .backoff_hooks = clock_.hooks()};
  }

  S3Response blocking(http::verb method, const std::string& key) {
    S3EmptyRequest request{method, "/" + key, 11};
    request.set(http::field::host, host_);
    request.set(http::field::user_agent, "dxq-test");
    request.set("x-amz-content-sha256", testing::kEmptyPayloadHash);
    S3Response response;
    retry_http(*pool_, credentials_, request, response, description(testing::kEmptyPayloadHash));
    return response;
  }

  S3Response upload(const std::string& key, const std::string& data) {
    S3Response response;
    std::promise<void> done;
    boost::asio::spawn(io_.get_executor(), [&](boost::asio::yield_context yield) {
      try {
        http::request<http::string_body> request{http::verb::put, "/" + key, 11};
        request.set(http::field::host, host_);
        request.set(http::field::user_agent, "dxq-test");
        request.set(http::field::content_type, "application/octet-stream");
        request.body() = data;
        request.prepare_payload();
        const std::string hash = sha256_hex(data);
        request.set("x-amz-content-sha256", hash);
        execute_s3_request(*pool_, credentials_, request, response, description(hash), {}, yield);
        done.set_value();
      } catch (const boost::coroutines::detail::forced_unwind&) {
        throw;
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    done.get_future().get();
    return response;
  }

  boost::asio::thread_pool io_{2};
  CountingCredentialsProvider credentials_;
  testing::BackoffTime clock_;
  std::unique_ptr<testbed::S3ServerProcess> store_;
  std::unique_ptr<AwsConnectionPool> pool_;
  std::string host_;
};

// The first credentials carry an expired token: both executors invalidate
// them and sign again with fresh ones, which the store accepts.
TEST_F(S3StoreExecutorTest, UploadReadDeleteWithAnExpiredTokenFirst) {
  testing::LogCapture log;
  const std::string data = "block object bytes \x01\x02\x03";
  EXPECT_EQ(upload("node/blocks/0001.blk", data).result_int(), 200u);
  EXPECT_EQ(credentials_.invalidated(),
            std::vector<std::string>{CountingCredentialsProvider::credentials_of(1).access_key_id});
  const std::optional<testbed::S3ObjectInfo> stored = store_->stat_object(kBucket, "node/blocks/0001.blk", true);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->sha256, sha256_hex(data));

  EXPECT_EQ(blocking(http::verb::get, "node/blocks/0001.blk").body(), data);
  EXPECT_EQ(blocking(http::verb::delete_, "node/blocks/0001.blk").result_int(), 204u);
  EXPECT_THROW(blocking(http::verb::get, "node/blocks/0001.blk"), aws_not_found_error);
  EXPECT_EQ(clock_.slept(), 0s);
  EXPECT_EQ(log.text().find(CountingCredentialsProvider::credentials_of(1).session_token), std::string::npos);
  EXPECT_EQ(log.text().find(CountingCredentialsProvider::credentials_of(2).access_key_id), std::string::npos);
}

// A client clock 20 minutes behind the store's: the skew reply corrects it
// and the next attempt is accepted, through either executor.
TEST_F(S3StoreExecutorTest, AClockTwentyMinutesOffIsCorrected) {
  credentials_.invalidate(CountingCredentialsProvider::credentials_of(1).access_key_id); // use the good key
  store_->set_clock_offset(20min);
  store_->put_object(kBucket, "node/files/meta", "meta");
  EXPECT_EQ(blocking(http::verb::get, "node/files/meta").body(), "meta");
  EXPECT_NEAR(static_cast<double>(server_time_offset()), 1200.0, 5.0);

  reset_server_time_offset();
  EXPECT_EQ(upload("node/files/other", "x").result_int(), 200u);
  EXPECT_NEAR(static_cast<double>(server_time_offset()), 1200.0, 5.0);
  const auto requests = store_->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].status, 403);
  EXPECT_EQ(requests[1].status, 200);
  EXPECT_EQ(requests[2].status, 403);
  EXPECT_EQ(requests[3].status, 200);
  EXPECT_EQ(clock_.slept(), 0s) << "the first failure of a call retries at once";
}

} // namespace
} // namespace virel
