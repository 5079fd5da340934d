// The object-storage range source against the testbed's object store (which
// checks every signature with the AWS SDK's signer) and its fault table:
// the ranges asked for, re-opening after a cut at the delivered offset, the
// reply mapping, the retry runs and the hour on a fake clock, the cancel
// check, and the connection's way back to the pool.

#include <chrono>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/iostreams/filtering_stream.hpp>
#include <gtest/gtest.h>

#include "common/testing/fake_clock.h"
#include "restore/sources/push_s3_source.h"
#include "restore/sources/s3_source_retry.h"
#include "restore/sources/s3source.h"
#include "s3/aws_errors.h"
#include "s3/request_signing.h"
#include "s3/tests/s3_store_fixture.h"

namespace ImageRestoreLib {
namespace {

using namespace std::chrono_literals;
using virel::testing::pattern_bytes;
using virel::testing::same_bytes;

constexpr int64_t kMiB = 1024 * 1024;

class RegionCache final : public virel::BucketCache {
public:
  std::string get_bucket_region(const std::string& bucket) override {
    asked.push_back(bucket);
    return virel::testing::kStoreRegion;
  }
  virel::S3Location get_bucket() override { return {}; }
  std::vector<std::string> asked;
};

class PushS3SourceTest : public virel::testing::S3StoreFixture {
protected:
  void SetUp() override {
    S3StoreFixture::SetUp();
    clock_.set_auto_advance(true);
    options_.pool = &pool();
    options_.buckets = &buckets_;
    options_.clock = &clock_;
    options_.internet_check = [] { return true; };
    object_ = pattern_bytes(6 * kMiB + 12345, 21);
    store().put_object(bucket_, kKey, object_);
    revision_.bucket = bucket_;
    revision_.bucket_region = virel::testing::kStoreRegion;
    revision_.path = kKey;
  }

  // Everything the chain delivers for [start, end).
  std::string read_range(int64_t start, int64_t end, DownloadCancelCheck cancel = {}) {
    PushS3Source source(access_, std::move(cancel), options_);
    boost::iostreams::filtering_istream chain;
    source.push(chain, revision_, start, end);
    chain.exceptions(std::ios::badbit);
    std::string out;
    char buffer[70000];
    while (chain.read(buffer, sizeof buffer) || chain.gcount() > 0) out.append(buffer, chain.gcount());
    return out;
  }

  std::vector<std::string> ranges() {
    std::vector<std::string> found;
    for (const auto& request : requests_of("GetObject")) found.push_back(request.headers.at("range"));
    return found;
  }

  std::string key_id_of(const testbed::S3RecordedRequest& request) {
    const std::string& authorization = request.headers.at("authorization");
    const size_t at = authorization.find("Credential=") + 11;
    return authorization.substr(at, authorization.find('/', at) - at);
  }

  static constexpr const char* kKey = "dxqtest/division-1/1001/2002/0c8d2c7e-9f5e-4a55-b6a1-2a7a3d0b9e11";
  virel::FakeClock clock_;
  RegionCache buckets_;
  S3RangeSourceOptions options_;
  RestorePlanRevision revision_;
  std::string object_;
};

TEST_F(PushS3SourceTest, DeliversExactlyTheRangeAskedWithOneSignedGet) {
  const int64_t start = 1000, end = 3 * kMiB + 77;
  EXPECT_TRUE(same_bytes(read_range(start, end), object_.substr(start, end - start)));
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=1000-" + std::to_string(end - 1)});
  // Read to its end on a kept-alive connection: back in the pool.
  EXPECT_EQ(pool().idle_count(access_->endpoint_host(location_), 443), std::optional<size_t>(1));
  EXPECT_TRUE(clock_.sleeps().empty());
  expect_no_secret_in_log();
}

TEST_F(PushS3SourceTest, AnEmptyRangeAsksForNothing) {
  EXPECT_EQ(read_range(500, 500), "");
  EXPECT_TRUE(ranges().empty());
}

// A region the revision does not name comes from the bucket cache.
TEST_F(PushS3SourceTest, ARevisionWithoutRegionTakesTheBucketCachesRegion) {
  revision_.bucket_region.clear();
  EXPECT_TRUE(same_bytes(read_range(0, 4096), object_.substr(0, 4096)));
  EXPECT_EQ(buckets_.asked, std::vector<std::string>{bucket_});
}

TEST_F(PushS3SourceTest, ACutBodyReopensAtTheDeliveredOffsetAtOnce) {
  store().inject({{"match", {{"operation", "GetObject"}}}, {"cut_body_after", 3 * kMiB}});
  const int64_t start = 100, end = start + 6 * kMiB;
  EXPECT_TRUE(same_bytes(read_range(start, end), object_.substr(start, end - start)));
  const std::string last = std::to_string(end - 1);
  EXPECT_EQ(ranges(),
            (std::vector<std::string>{"bytes=100-" + last, "bytes=" + std::to_string(start + 3 * kMiB) + "-" + last}));
  EXPECT_TRUE(clock_.sleeps().empty()) << "the first failure of a run is retried at once";
  EXPECT_NE(log_text().find("unable to read from s3 object " + std::string(kKey) + " error reading body"),
            std::string::npos);
}

// The body's watchdog cuts a body that stops coming; the rest is asked for
// at once from the first byte not delivered.
TEST_F(PushS3SourceTest, AStalledBodyIsCutByTheWatchdogAndTheRestAskedFor) {
  options_.io_timeout = 1s;
  store().inject({{"match", {{"operation", "GetObject"}}}, {"stall_body_after", 200000}});
  EXPECT_TRUE(same_bytes(read_range(0, kMiB), object_.substr(0, kMiB)));
  const std::string last = std::to_string(kMiB - 1);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=0-" + last, "bytes=200000-" + last}));
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_NE(log_text().find("unable to read from s3 object " + std::string(kKey) + " error reading body"),
            std::string::npos);
}

// Each refused reply is logged with its text and retried; the second GET
// gets the object.
TEST_F(PushS3SourceTest, RefusedRepliesAreLoggedAndRetried) {
  struct Case {
    const char* code;
    std::string logged;
  };
  const std::string key = kKey;
  const std::vector<Case> cases = {
      {"InvalidAccessKeyId", "get object " + key + " invalid access key for aws request 403"},
      {"AccessDenied", "access denied to " + bucket_ + " region us-east-1, " + key},
      {"NoSuchKey", "s3 object " + key + " not found in bucket " + bucket_ + " region us-east-1"},
      {"InvalidRange", "requested invalid range for " + key},
      {"SlowDown", "get object " + key + " got error code on s3source get response "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    store().clear_requests();
    store().inject({{"match", {{"operation", "GetObject"}}}, {"error", c.code}});
    EXPECT_TRUE(same_bytes(read_range(10, 5000), object_.substr(10, 4990)));
    EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=10-4999", "bytes=10-4999"}));
    EXPECT_NE(log_text().find("unable to read from s3 " + c.logged), std::string::npos) << c.logged;
  }
  expect_no_secret_in_log();
}

TEST_F(PushS3SourceTest, AnExpiredTokenIsDroppedSoTheNextGetSignsWithANewKey) {
  store().inject({{"match", {{"operation", "GetObject"}}}, {"error", "ExpiredToken"}});
  EXPECT_TRUE(same_bytes(read_range(0, 70000), object_.substr(0, 70000)));
  const auto gets = requests_of("GetObject");
  ASSERT_EQ(gets.size(), 2u);
  const std::string first = virel::testing::StoreCredentialsProvider::of(1).access_key_id;
  EXPECT_EQ(key_id_of(gets[0]), first);
  EXPECT_EQ(key_id_of(gets[1]), virel::testing::StoreCredentialsProvider::of(2).access_key_id);
  EXPECT_EQ(credentials_->invalidated(), std::vector<std::string>{first});
  EXPECT_NE(log_text().find("get object " + std::string(kKey) + " expired access key for aws request 400"),
            std::string::npos);
  expect_no_secret_in_log();
}

TEST_F(PushS3SourceTest, ASkewedServerClockMovesTheNextRequestsDate) {
  store().set_clock_offset(std::chrono::hours(2));
  EXPECT_TRUE(same_bytes(read_range(0, 1000), object_.substr(0, 1000)));
  const auto gets = requests_of("GetObject");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].status, 403);
  EXPECT_EQ(gets[1].status, 206);
  // x-amz-date is "YYYYMMDDTHHMMSSZ": the retry's is two hours later.
  const auto seconds = [](const testbed::S3RecordedRequest& r) {
    const std::string& date = r.headers.at("x-amz-date");
    std::tm parts{};
    parts.tm_year = std::stoi(date.substr(0, 4)) - 1900;
    parts.tm_mon = std::stoi(date.substr(4, 2)) - 1;
    parts.tm_mday = std::stoi(date.substr(6, 2));
    parts.tm_hour = std::stoi(date.substr(9, 2));
    parts.tm_min = std::stoi(date.substr(11, 2));
    parts.tm_sec = std::stoi(date.substr(13, 2));
    return static_cast<int64_t>(timegm(&parts));
  };
  EXPECT_NEAR(seconds(gets[1]) - seconds(gets[0]), 7200, 30);
  EXPECT_GT(virel::server_time_offset(), 7000);
  EXPECT_NE(log_text().find("out of sync time with server 403"), std::string::npos);
}

// A reply that does not start at the asked byte would put other bytes at
// the range's offsets: refused and asked again. The whole object for a
// range from 0 holds the range at its start: it is cut to the range.
TEST_F(PushS3SourceTest, AReplyOutsideTheRangeIsRefusedAndAWholeObjectCut) {
  store().inject({{"match", {{"operation", "GetObject"}}}, {"ignore_range", true}});
  store().inject(
      {{"match", {{"operation", "GetObject"}}},
       {"reply",
        {{"status", 206}, {"headers", {{"Content-Range", "bytes 0-99/100"}}}, {"body", std::string(100, 'x')}}}});
  EXPECT_TRUE(same_bytes(read_range(50, 150), object_.substr(50, 100)));
  EXPECT_EQ(requests_of("GetObject").size(), 3u);
  store().inject({{"match", {{"operation", "GetObject"}}}, {"ignore_range", true}});
  EXPECT_TRUE(same_bytes(read_range(0, 100), object_.substr(0, 100)));
  EXPECT_EQ(requests_of("GetObject").size(), 4u);
  const std::string log = log_text();
  EXPECT_NE(log.find("the whole object for a range that does not start at 0"), std::string::npos);
  EXPECT_NE(log.find("a partial reply that does not start at the first byte asked"), std::string::npos);
}

// A reply that ends before the range asked is the range's end only where
// it reaches the object's last byte; inside the object the rest is asked for.
TEST_F(PushS3SourceTest, AReplyShortOfTheRangeEndsItOnlyAtTheObjectsEnd) {
  struct Case {
    const char* name;
    std::string content_range;
    std::string delivered;
    std::vector<std::string> ranges;
  };
  const std::string size = std::to_string(object_.size());
  const std::string body(50, 'x'); // what the reply holds for bytes 50 to 99
  const std::vector<Case> cases = {
      {"inside the object", "bytes 50-99/" + size, body + object_.substr(100, 50), {"bytes=50-149", "bytes=100-149"}},
      {"at the object's end", "bytes 50-99/100", body, {"bytes=50-149"}},
      {"of an unknown total", "bytes 50-99/*", body, {"bytes=50-149"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store().clear_requests();
    store().inject({{"match", {{"operation", "GetObject"}}},
                    {"reply", {{"status", 206}, {"headers", {{"Content-Range", c.content_range}}}, {"body", body}}}});
    EXPECT_TRUE(same_bytes(read_range(50, 150), c.delivered));
    EXPECT_EQ(ranges(), c.ranges);
  }
  EXPECT_NE(log_text().find("object " + std::string(kKey) + " reply ended after 50 of 100 bytes asked"),
            std::string::npos);
}

TEST_F(PushS3SourceTest, LaterFailuresOfARunWaitTheBackOffLongerOffline) {
  store().inject({{"match", {{"operation", "GetObject"}}}, {"error", "InternalError"}, {"count", 3}});
  EXPECT_TRUE(same_bytes(read_range(0, 100), object_.substr(0, 100)));
  // The pauses are slept in steps of a second (the cancel check runs
  // between them): 5 s twice.
  EXPECT_EQ(clock_.slept(), 10s);

  // Offline, the pauses grow: 5 s, 10 s, 20 s.
  options_.internet_check = [] { return false; };
  store().inject({{"match", {{"operation", "GetObject"}}}, {"error", "InternalError"}, {"count", 4}});
  EXPECT_TRUE(same_bytes(read_range(0, 100), object_.substr(0, 100)));
  EXPECT_EQ(clock_.slept(), 10s + 35s);
}

// A read that returns ends the run: the next failure starts a new one,
// retried at once, with a new hour.
TEST_F(PushS3SourceTest, AReadBetweenFailuresStartsANewRun) {
  store().inject({{"match", {{"operation", "GetObject"}}}, {"error", "InternalError"}});
  store().inject({{"match", {{"operation", "GetObject"}}}, {"cut_body_after", 65536}});
  store().inject({{"match", {{"operation", "GetObject"}}}, {"error", "InternalError"}});
  EXPECT_TRUE(same_bytes(read_range(0, kMiB), object_.substr(0, kMiB)));
  EXPECT_EQ(requests_of("GetObject").size(), 4u);
  EXPECT_EQ(clock_.slept(), 5s);
}

TEST_F(PushS3SourceTest, ARunOfFailuresEndsAnHourAfterItsFirst) {
  options_.retry_delay = 10min; // fewer attempts in the hour
  store().inject({{"match", {{"operation", "GetObject"}}}, {"error", "InternalError"}, {"count", -1}});
  const auto start = clock_.elapsed();
  try {
    read_range(0, 100);
    FAIL() << "the read did not fail";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "fail in s3sourceretry");
  }
  const auto spent = clock_.elapsed() - start;
  EXPECT_GT(spent, 1h);
  EXPECT_LE(spent, 1h + 10min);
  // Twice at the start (the first failure is retried at once), then every
  // 10 minutes up to the hour itself.
  EXPECT_EQ(requests_of("GetObject").size(), 8u);
  EXPECT_NE(log_text().find("stop attempting to get data from s3"), std::string::npos);
}

TEST_F(PushS3SourceTest, TheCancelCheckIsAskedOnlyAfterAFailure) {
  int asked = 0;
  const auto stop = [&asked] {
    ++asked;
    return true;
  };
  EXPECT_TRUE(same_bytes(read_range(0, 2 * kMiB, stop), object_.substr(0, 2 * kMiB)));
  EXPECT_EQ(asked, 0);
  store().inject({{"match", {{"operation", "GetObject"}}}, {"error", "InternalError"}});
  try {
    read_range(0, 100, stop);
    FAIL() << "the read did not stop";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "abort in s3sourceretry");
  }
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(requests_of("GetObject").size(), 2u);
}

// A source dropped before its body ended drains what is left when that is
// little, so the connection serves again; from 2 MiB on it is dropped.
TEST_F(PushS3SourceTest, AnUnreadRestIsDrainedBelowTwoMebibytes) {
  const std::string host = access_->endpoint_host(location_);
  for (const int64_t length : {kMiB, 3 * kMiB}) {
    SCOPED_TRACE(length);
    pool().shutdown();
    {
      S3SourceRetry device(access_, location_, kKey, {}, 0, length, options_);
      char buffer[65536];
      ASSERT_GT(device.read(buffer, sizeof buffer), 0);
    }
    EXPECT_EQ(pool().idle_count(host, 443).value_or(0), length < 2 * kMiB ? 1u : 0u);
  }
  EXPECT_NE(log_text().find("outstanding bytes on AWS connection, will not reuse"), std::string::npos);
}

// Without a range only 200 is accepted; a 206 goes to the mapping.
TEST_F(PushS3SourceTest, APartialReplyToAGetWithoutRangeIsAnError) {
  store().inject({{"match", {{"operation", "GetObject"}}},
                  {"reply", {{"status", 206}, {"headers", {{"Content-Range", "bytes 0-3/10"}}}, {"body", "abcd"}}}});
  s3source source(access_, location_, kKey, std::nullopt, options_);
  char buffer[16];
  try {
    source.read(buffer, sizeof buffer);
    FAIL() << "a 206 without a range was taken";
  } catch (const virel::zuz_error& error) {
    EXPECT_NE(std::string(error.what()).find("got error code on s3source get response"), std::string::npos);
  }
}

} // namespace
} // namespace ImageRestoreLib
