#include "s3/s3_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "common/base64.h"
#include "common/errors.h"
#include "common/process.h"
#include "common/testing/fake_clock.h"
#include "s3/aws_connection_wrapper.h"
#include "s3/request_signing.h"
#include "s3/tests/s3_store_fixture.h"

namespace virel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::pattern_bytes;
using testing::same_bytes;

constexpr uint64_t kMiB = 1024 * 1024;

struct ReaderSettings {
  std::chrono::nanoseconds retry_delay = 10ms;
  std::chrono::nanoseconds retry_window = 150ms;
  S3ReaderOptions options{};
};

ReaderSettings fast(uint64_t read_ahead) {
  ReaderSettings settings;
  settings.options.read_ahead = read_ahead;
  settings.options.io_timeout = 2s;
  settings.options.pause_step = 50ms;
  return settings;
}

std::string read_n(S3Reader& reader, uint64_t count, std::error_code* error = nullptr) {
  std::string bytes(count, '\0');
  ErrorOr<size_t> got = reader.read(reinterpret_cast<uint8_t*>(bytes.data()), count);
  if (!got.has_value()) {
    if (error) *error = got.error();
    return {};
  }
  if (error) *error = {};
  bytes.resize(got.value());
  return bytes;
}

// Polls in real time (up to 20 s, for a loaded machine) until ready()
// holds; false when it did not.
template <typename Ready>
bool poll_until(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class S3ReaderTest : public testing::S3StoreFixture {
protected:
  std::unique_ptr<S3Reader> make_reader(const std::string& key, ReaderSettings settings = {},
                                        S3Reader::CancelCheck is_canceled = {}) {
    return std::make_unique<S3Reader>(access_, location_, pool(), key, std::move(is_canceled), settings.retry_delay,
                                      settings.retry_window, io_.get_executor(), settings.options);
  }
  std::vector<std::string> get_ranges() {
    std::vector<std::string> ranges;
    for (const testbed::S3RecordedRequest& request : requests_of("GetObject")) {
      const auto found = request.headers.find("range");
      ranges.push_back(found == request.headers.end() ? std::string() : found->second);
    }
    return ranges;
  }
};

TEST_F(S3ReaderTest, FirstReadAsksForTheReadAheadAndLaterReadsComeFromTheBuffer) {
  const std::string object = pattern_bytes(200'000, 1);
  store().put_object(bucket_, "node/blocks/a.data", object);
  auto reader = make_reader("node/blocks/a.data");
  EXPECT_FALSE(reader->timestamp().has_value()) << "nothing is fetched before the first read";
  EXPECT_TRUE(get_ranges().empty());

  std::string read = read_n(*reader, 1000);
  EXPECT_TRUE(same_bytes(read, object.substr(0, 1000)));
  for (uint64_t at = 1000; at < object.size(); at += 10'000) read += read_n(*reader, 10'000);
  EXPECT_TRUE(same_bytes(read, object));
  EXPECT_EQ(read_n(*reader, 10), "") << "the end of the object reads as 0 bytes";
  EXPECT_EQ(get_ranges(), std::vector<std::string>{"bytes=0-52429799"})
      << "one GET of the bytes needed plus 50 MiB serves every read; the end starts none";

  const std::optional<testbed::S3ObjectInfo> info = store().stat_object(bucket_, "node/blocks/a.data");
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE(reader->timestamp().has_value());
  // The listing's time and the GET's Last-Modified name the same second.
  struct tm broken {};
  ASSERT_NE(::strptime(info->last_modified.c_str(), "%Y-%m-%dT%H:%M:%SZ", &broken), nullptr);
  EXPECT_EQ(*reader->timestamp(), static_cast<int64_t>(::timegm(&broken)));
  EXPECT_EQ(reader->read(nullptr, 0).value(), 0u);
  {
    // The GET's connection went back to the pool as blocking requests expect it.
    AwsConnectionWrapper lease(pool(), "https://" + access_->endpoint_host(location_));
    EXPECT_FALSE(lease.connection().tcp_stream().socket().non_blocking());
    EXPECT_EQ(store().connections().size(), 1u) << "it is the reader's connection";
  }
  expect_no_secret_in_log();
}

TEST_F(S3ReaderTest, SeeksInsideTheBufferKeepItAndOthersFetchAgain) {
  const std::string object = pattern_bytes(300'000, 2);
  store().put_object(bucket_, "k", object);
  auto reader = make_reader("k", fast(64 * 1024));

  EXPECT_TRUE(same_bytes(read_n(*reader, 1000), object.substr(0, 1000)));
  ASSERT_EQ(reader->seek(5000, 1).value(), 6000u) << "forward inside the buffer";
  EXPECT_TRUE(same_bytes(read_n(*reader, 1000), object.substr(6000, 1000)));
  ASSERT_EQ(get_ranges().size(), 1u);

  ASSERT_EQ(reader->seek(6999, 0).value(), 6999u) << "back by one byte";
  EXPECT_TRUE(same_bytes(read_n(*reader, 2), object.substr(6999, 2)));
  ASSERT_EQ(reader->seek(250'000, 0).value(), 250'000u);
  EXPECT_TRUE(same_bytes(read_n(*reader, 100'000), object.substr(250'000))) << "a short count only at the end";
  EXPECT_EQ(read_n(*reader, 1), "");
  EXPECT_EQ(get_ranges(), (std::vector<std::string>{"bytes=0-66535", "bytes=6999-72536", "bytes=250000-415535"}));

  EXPECT_EQ(reader->seek(0, 2).error(), make_error_code(VR_UNSUPPORTED_SEEK_DIRECTION)) << "no size is known";
}

TEST_F(S3ReaderTest, AReadAtTheEndGetsRangeNotSatisfiableAndLaterReadsSendNothing) {
  store().put_object(bucket_, "k", "0123456789");
  auto reader = make_reader("k", fast(100));
  ASSERT_EQ(reader->seek(10, 0).value(), 10u);
  EXPECT_EQ(read_n(*reader, 5), "");
  EXPECT_EQ(read_n(*reader, 5), "");
  const std::vector<testbed::S3RecordedRequest> gets = requests_of("GetObject");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].status, 416);
  ASSERT_EQ(reader->seek(8, 0).value(), 8u);
  EXPECT_EQ(read_n(*reader, 5), "89") << "a seek outside the buffer clears the end";
}

TEST_F(S3ReaderTest, TheMaximumReadPositionBoundsReadsAndTheWindow) {
  const std::string object = pattern_bytes(20'000, 3);
  store().put_object(bucket_, "k", object);
  auto reader = make_reader("k", fast(1 * kMiB));
  reader->set_max_read_position(5000);
  EXPECT_TRUE(same_bytes(read_n(*reader, 1000), object.substr(0, 1000)));
  std::error_code error;
  EXPECT_EQ(read_n(*reader, 4001, &error), "");
  EXPECT_EQ(error, make_error_code(VR_INTERNAL_ERROR));
  EXPECT_TRUE(same_bytes(read_n(*reader, 4000), object.substr(1000, 4000))) << "the reader stays usable";
  EXPECT_EQ(get_ranges(), std::vector<std::string>{"bytes=0-4999"});
}

TEST_F(S3ReaderTest, AMissingObjectFailsAtOnceAndTheFailureSticks) {
  auto reader = make_reader("no/such/key", fast(1000));
  std::error_code error;
  read_n(*reader, 10, &error);
  EXPECT_EQ(error, make_error_code(VR_FILE_DOES_NOT_EXIST));
  read_n(*reader, 0, &error);
  EXPECT_EQ(error, make_error_code(VR_FILE_DOES_NOT_EXIST)) << "even a read of 0 bytes returns the failure";
  EXPECT_EQ(requests_of("GetObject").size(), 1u) << "no retry";
  EXPECT_NE(log_text().find("no such key for AWS request 404"), std::string::npos);
}

// Replies that do not hold the bytes asked for, and streams that die.
struct FaultCase {
  const char* name;
  std::vector<json> faults;
  uint64_t seek_to;
  uint64_t read_size;
  std::error_code expected; // of the read; success: the bytes match
  size_t min_gets;
  size_t max_gets;
  const char* second_range; // Range of the second GET, when given
};

TEST_F(S3ReaderTest, FaultTable) {
  const std::string object = pattern_bytes(200'000, 4);
  auto reply_206 = [&](const char* content_range, const std::string& body) {
    return json{
        {"reply",
         {{"status", 206}, {"headers", {{"Content-Range", content_range}}}, {"body_base64", base64_encode(body)}}}};
  };
  auto with = [](json fault, const char* name, json value) {
    fault[name] = std::move(value);
    return fault;
  };
  const std::error_code failed = make_error_code(VR_DOWNLOAD_ERROR);
  // First a read of min(1000, read_size) bytes, then one of the rest; the
  // read-ahead is 1000 bytes, so the first GET asks for 2000.
  const std::vector<FaultCase> cases = {
      {"a 200 at offset 0 is cut to the window", {{{"ignore_range", true}}}, 0, 5000, {}, 2, 2, "bytes=2000-5999"},
      {"a 200 at another offset is refused",
       {{{"ignore_range", true}, {"count", -1}}},
       5000,
       10,
       failed,
       3,
       40,
       nullptr},
      {"a 206 that starts elsewhere is refused",
       {with(reply_206("bytes 0-9/200000", object.substr(0, 10)), "count", -1)},
       5000,
       10,
       failed,
       3,
       40,
       nullptr},
      {"bytes beyond the window are dropped",
       {reply_206("bytes 0-3999/200000", object.substr(0, 4000))},
       0,
       5000,
       {},
       2,
       2,
       "bytes=2000-5999"},
      {"a cut body is resumed at the first missing byte",
       {{{"cut_body_after", 700}}},
       0,
       5000,
       {},
       3,
       3,
       "bytes=700-1999"},
      {"a clean close mid-body is no end of the object",
       {{{"end_body_after", 700}}},
       0,
       5000,
       {},
       3,
       3,
       "bytes=700-1999"},
      {"a stream that always dies ends in a failure",
       {{{"cut_body_after", 0}, {"count", -1}}},
       0,
       10,
       failed,
       3,
       40,
       nullptr},
      {"a stalled body times out and is resumed", {{{"stall_body_after", 500}}}, 0, 5000, {}, 3, 3, "bytes=500-1999"},
      {"SlowDown is retried at once", {{{"error", "SlowDown"}}}, 0, 5000, {}, 3, 3, "bytes=0-1999"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "fault/" + std::to_string(&c - cases.data());
    store().put_object(bucket_, key, object);
    store().clear_requests();
    for (json fault : c.faults) {
      fault["match"] = {{"operation", "GetObject"}, {"key", key}};
      store().inject(fault);
    }
    ReaderSettings settings = fast(1000);
    settings.options.io_timeout = 1s; // the stalled body
    auto reader = make_reader(key, settings);
    if (c.seek_to != 0) {
      ASSERT_EQ(reader->seek(static_cast<int64_t>(c.seek_to), 0).value(), c.seek_to);
    }
    std::error_code error;
    const uint64_t first = std::min<uint64_t>(1000, c.read_size);
    std::string read = read_n(*reader, first, &error);
    if (!error && c.read_size > first) read += read_n(*reader, c.read_size - first, &error);
    if (c.expected) {
      EXPECT_EQ(error, c.expected);
      EXPECT_EQ(read, "") << "no byte of a failed operation is handed out";
    } else {
      ASSERT_FALSE(error) << error.message();
      EXPECT_TRUE(same_bytes(read, object.substr(c.seek_to, c.read_size)));
    }
    const std::vector<std::string> ranges = get_ranges();
    EXPECT_GE(ranges.size(), c.min_gets);
    EXPECT_LE(ranges.size(), c.max_gets);
    if (c.second_range != nullptr && ranges.size() >= 2) {
      EXPECT_EQ(ranges[1], c.second_range);
    }
    store().clear_faults();
  }
  expect_no_secret_in_log();
}

TEST_F(S3ReaderTest, AnExpiredTokenRenewsTheCredentialsAndRepeatsTheGetAtOnce) {
  const std::string object = pattern_bytes(5000, 5);
  store().put_object(bucket_, "k", object);
  store().set_token_expired(testing::StoreCredentialsProvider::of(1).session_token);
  ReaderSettings settings = fast(1000);
  settings.retry_delay = 10s; // a pause would show as a hung test
  auto reader = make_reader("k", settings);
  EXPECT_TRUE(same_bytes(read_n(*reader, 5000), object));
  const std::vector<testbed::S3RecordedRequest> gets = requests_of("GetObject");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].status, 400);
  EXPECT_EQ(gets[1].status, 206);
  EXPECT_EQ(credentials_->invalidated(),
            std::vector<std::string>{testing::StoreCredentialsProvider::of(1).access_key_id});
  EXPECT_NE(log_text().find("expired access key for AWS request 400"), std::string::npos);
  expect_no_secret_in_log();
}

// The retry pauses and the window run on a fake clock: GETs take no time
// on it, so the schedule below is exact however slow the machine is.
TEST_F(S3ReaderTest, RepeatedExpiredTokensAreBoundedByTheWindow) {
  store().put_object(bucket_, "k", "data");
  store().inject({{"match", {{"operation", "GetObject"}}}, {"error", "ExpiredToken"}, {"count", -1}});
  FakeClock clock;
  ReaderSettings settings = fast(1000);
  settings.retry_delay = 150ms;
  settings.retry_window = 900ms;
  settings.options.clock = &clock;
  auto reader = make_reader("k", settings);
  std::error_code error;
  std::future<void> read = std::async(std::launch::async, [&] { read_n(*reader, 4, &error); });
  // A failed assertion below must not leave the read waiting for good.
  struct Release {
    FakeClock& clock;
    std::future<void>& read;
    ~Release() {
      while (read.valid() && read.wait_for(1ms) != std::future_status::ready) clock.advance(1s);
    }
  } release{clock, read};
  // (fake time, GETs sent) at every step of every pause.
  std::vector<std::pair<std::chrono::milliseconds, size_t>> steps;
  // A wait on the clock is a pause (an error reply has no body watchdog):
  // the GETs before it are on record, and nothing moves until time does.
  for (;;) {
    ASSERT_TRUE(poll_until([&] { return clock.running_waits() > 0 || read.wait_for(0s) == std::future_status::ready; }))
        << "the operation neither paused nor ended";
    if (clock.running_waits() == 0) break;
    steps.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.elapsed()),
                       requests_of("GetObject").size());
    ASSERT_TRUE(clock.advance_to_next_wait().has_value());
  }
  read.get();
  EXPECT_EQ(error, make_error_code(VR_DOWNLOAD_ERROR));

  // The refresh and the first repeat at once (three GETs at 0), then one GET
  // every retry delay, in pause steps of 50 ms, until the GET at 900 ms
  // would be followed by a pause past the window.
  std::vector<std::pair<std::chrono::milliseconds, size_t>> expected;
  for (int at = 0; at < 900; at += 50) expected.emplace_back(at, 3 + at / 150);
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(clock.elapsed(), 900ms);
  EXPECT_EQ(requests_of("GetObject").size(), 9u);
  expect_no_secret_in_log();
}

TEST_F(S3ReaderTest, AClockTwentyMinutesOffIsCorrectedAndTheRetrySucceeds) {
  const std::string object = pattern_bytes(3000, 6);
  store().put_object(bucket_, "k", object);
  store().set_clock_offset(std::chrono::minutes(20));
  ReaderSettings settings = fast(1000);
  settings.retry_delay = 10s;
  auto reader = make_reader("k", settings);
  EXPECT_TRUE(same_bytes(read_n(*reader, 3000), object));
  const std::vector<testbed::S3RecordedRequest> gets = requests_of("GetObject");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].status, 403);
  EXPECT_EQ(gets[1].status, 206);
  EXPECT_NEAR(static_cast<double>(server_time_offset()), 1200.0, 5.0);
}

// The machine's clock is off, the server's is right: the reader measures the
// skew against the signer's clock (the fake one here), so the correction
// fits the dates it signs and the retry is accepted.
TEST_F(S3ReaderTest, TheSkewCorrectionFollowsTheSignersWallClock) {
  const std::string object = pattern_bytes(3000, 8);
  store().put_object(bucket_, "k", object);
  for (const std::chrono::minutes off : {std::chrono::minutes(-20), std::chrono::minutes(20)}) {
    SCOPED_TRACE(off.count());
    reset_server_time_offset();
    store().clear_requests();
    FakeClock clock(std::chrono::time_point_cast<Clock::WallTime::duration>(std::chrono::system_clock::now() + off));
    set_signing_clock(&clock);
    {
      ReaderSettings settings = fast(1000);
      settings.retry_delay = 10s;
      auto reader = make_reader("k", settings);
      EXPECT_TRUE(same_bytes(read_n(*reader, 3000), object));
    }
    set_signing_clock(nullptr);
    const std::vector<testbed::S3RecordedRequest> gets = requests_of("GetObject");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].status, 403);
    EXPECT_EQ(gets[1].status, 206);
    EXPECT_NEAR(static_cast<double>(server_time_offset()), -60.0 * static_cast<double>(off.count()), 5.0);
  }
}

// The stop ends the pause itself: no time passes on the reader's clock
// between the pause and the destructor's return.
TEST_F(S3ReaderTest, DestroyingTheReaderStopsAnOperationThatIsPausing) {
  const std::string object = pattern_bytes(200'000, 7);
  store().put_object(bucket_, "k", object);
  store().inject({{"match", {{"operation", "GetObject"}}}, {"cut_body_after", 2000}});
  store().inject({{"match", {{"operation", "GetObject"}}}, {"error", "SlowDown"}, {"count", -1}});
  FakeClock clock;
  ReaderSettings settings = fast(100'000);
  settings.retry_delay = 30s;
  settings.retry_window = 300s;
  settings.options.clock = &clock;
  auto reader = make_reader("k", settings);
  EXPECT_TRUE(same_bytes(read_n(*reader, 1000), object.substr(0, 1000))) << "the read's own bytes came before the cut";
  // The operation goes on: an immediate repeat (the SlowDown), then a pause
  // of 30 s. The first GET's body watchdog is a wait too, but it is gone
  // once the second GET is on record.
  ASSERT_TRUE(poll_until([&] { return clock.running_waits() > 0 && requests_of("GetObject").size() >= 2; }));
  std::future<void> stopped = std::async(std::launch::async, [&] { reader.reset(); });
  if (stopped.wait_for(20s) != std::future_status::ready) {
    clock.advance(settings.retry_window); // lets the test end instead of hang
    stopped.wait();
    FAIL() << "the destructor waited for the pause to end";
  }
  EXPECT_EQ(clock.elapsed(), 0ns);
  EXPECT_EQ(requests_of("GetObject").size(), 2u);
}

TEST_F(S3ReaderTest, ALargeObjectMatchesItsDigestUnderRandomReadsAndSeeks) {
  constexpr uint64_t kSize = 300 * kMiB;
  const std::filesystem::path folder = std::filesystem::exists("/dev/shm") ? "/dev/shm" : DXQ_BINARY_DIR;
  std::string path_text = (folder / "dxq-s3-reader-XXXXXX").string();
  const int fd = ::mkstemp(path_text.data());
  ASSERT_GE(fd, 0);
  const std::filesystem::path path = path_text;
  struct Cleanup {
    std::filesystem::path path;
    int fd;
    ~Cleanup() {
      ::close(fd);
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  } cleanup{path, fd};
  {
    std::mt19937_64 random(300);
    std::vector<uint64_t> words(kMiB / 8);
    for (uint64_t written = 0; written < kSize; written += kMiB) {
      for (uint64_t& word : words) word = random();
      ASSERT_EQ(::write(fd, words.data(), kMiB), static_cast<ssize_t>(kMiB));
    }
  }
  uint32_t exit_code = 0;
  const std::string expected = execute_shell_command({"sha256sum", path.string()}, exit_code).substr(0, 64);
  ASSERT_EQ(exit_code, 0u);
  store().put_object_from_file(bucket_, "big", path);

  auto reader = make_reader("big", ReaderSettings{5s, 300s, {}});
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestInit_ex(context, EVP_sha256(), nullptr), 1);
  std::mt19937_64 random(17);
  std::vector<uint8_t> buffer(8 * kMiB);
  std::vector<uint8_t> file_bytes(1 * kMiB);
  uint64_t position = 0;
  int excursions = 0;
  while (position < kSize) {
    const uint64_t n = random() % 4 == 0 ? 1 + random() % (8 * kMiB) : 1 + random() % 65536;
    ErrorOr<size_t> got = reader->read(buffer.data(), n);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got.value(), std::min(n, kSize - position)) << "short only at the end";
    EVP_DigestUpdate(context, buffer.data(), got.value());
    position += got.value();
    if (excursions < 24 && random() % 40 == 0) {
      // Elsewhere and back: a check of some bytes against the file.
      ++excursions;
      const uint64_t at = random() % kSize;
      const uint64_t m = std::min<uint64_t>(1 + random() % kMiB, kSize - at);
      ASSERT_EQ(reader->seek(static_cast<int64_t>(at), 0).value(), at);
      ErrorOr<size_t> side = reader->read(buffer.data(), m);
      ASSERT_TRUE(side.has_value());
      ASSERT_EQ(side.value(), m);
      ASSERT_EQ(::pread(fd, file_bytes.data(), m, static_cast<off_t>(at)), static_cast<ssize_t>(m));
      ASSERT_EQ(std::memcmp(buffer.data(), file_bytes.data(), m), 0) << "bytes at " << at;
      ASSERT_EQ(reader->seek(static_cast<int64_t>(position), 0).value(), position);
    }
  }
  EXPECT_EQ(reader->read(buffer.data(), 10).value(), 0u);
  uint8_t digest[32];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context, digest, &size);
  EVP_MD_CTX_free(context);
  std::string hex;
  for (uint8_t byte : digest) hex += fmt::format("{:02x}", byte);
  EXPECT_EQ(hex, expected);
  EXPECT_GT(excursions, 0);
}

} // namespace
} // namespace virel
