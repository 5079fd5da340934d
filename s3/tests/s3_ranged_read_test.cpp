// The pulled ranged GET against the testbed's object store: what the
// reader's pace does to the GET's body watchdog.

#include "s3/s3_ranged_read.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include <boost/beast/core/error.hpp>
#include <gtest/gtest.h>

#include "common/testing/fake_clock.h"
#include "s3/tests/s3_store_fixture.h"

namespace virel {
namespace {

using namespace std::chrono_literals;
using testing::pattern_bytes;
using testing::same_bytes;

class S3RangedReadTest : public testing::S3StoreFixture {
protected:
  // A pool whose connections' watchdogs run on clock.
  std::unique_ptr<AwsConnectionPool> pool_on(FakeClock& clock) {
    AwsConnectionPoolOptions options;
    options.connect_overrides = S3ConnectOverrides::parse("*:443=127.0.0.1:" + std::to_string(store().port()));
    options.clock = &clock;
    return std::make_unique<AwsConnectionPool>(io_.get_executor(), testbed::shared_test_pki().ca(), options);
  }

  S3RangedReadRequest request(const std::string& key, uint64_t length) {
    S3RangedReadRequest request;
    request.access = access_;
    request.location = location_;
    request.key = key;
    request.length = length;
    request.io_timeout = 1s;
    return request;
  }
};

// The GET waits for its reader with a piece in hand; that time is no stall.
// A reader away for several limits finds the watchdog still guarding the
// body: a body that stalls later is cut, not waited for forever.
TEST_F(S3RangedReadTest, AReaderAwayLongerThanTheLimitLeavesTheWatchdogGuarding) {
  constexpr uint64_t kLength = 1024 * 1024;
  constexpr uint64_t kStall = 300'000;
  const std::string object = pattern_bytes(kLength, 9);
  store().put_object(bucket_, "k", object);
  store().inject({{"match", {{"operation", "GetObject"}}}, {"stall_body_after", kStall}});
  FakeClock clock;
  auto pool = pool_on(clock);
  {
    S3RangedRead get(*pool, request("k", kLength));
    std::string read(1000, '\0');
    ASSERT_EQ(get.read(reinterpret_cast<uint8_t*>(read.data()), read.size()), read.size());
    clock.advance(5s);

    std::future<std::string> rest = std::async(std::launch::async, [&get] {
      std::string bytes(kLength, '\0');
      size_t at = 0;
      while (const size_t count = get.read(reinterpret_cast<uint8_t*>(bytes.data()) + at, bytes.size() - at)) {
        at += count;
      }
      bytes.resize(at);
      return bytes;
    });
    // Time passes until the watchdog cuts the stalled body.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (rest.wait_for(1ms) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline) {
        // The GET waits for good and holds the reader: nothing can end it.
        std::fprintf(stderr, "the stalled body was never cut\n");
        std::_Exit(1);
      }
      clock.advance(1s);
    }
    read += rest.get();
    EXPECT_LE(read.size(), kStall);
    EXPECT_TRUE(same_bytes(read, object.substr(0, read.size())));
    EXPECT_EQ(get.result().fault, S3RangedGetFault::body);
    EXPECT_EQ(get.result().network, boost::beast::error::timeout);
    EXPECT_NE(get.result().text.find("object k error reading body"), std::string::npos);
  }
  pool.reset();
}

} // namespace
} // namespace virel
