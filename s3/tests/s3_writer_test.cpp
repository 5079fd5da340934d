/*
 * Drives S3Writer against the fixture's S3 store and checks both ends: the error codes the writer
 * returns, and the requests and objects the store recorded. A test makes a writer for one key,
 * feeds it bytes through append or write, and ends it with complete, finish or cancel. The store
 * keeps its request log from one writer to the next, so tests that loop over cases clear it for
 * each case. The last test needs no store and checks the digest over a chain of buffers.
 */
#include "s3/s3_writer.h"

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/digest.h"
#include "common/errors.h"
#include "s3/tests/s3_store_fixture.h"
#include "storage/virel_buffer.h"

namespace virel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::pattern_bytes;

constexpr uint64_t kMiB = 1024 * 1024;
// Default part size of make_writer. The size table below is built from it, so its rows fall
// exactly on a part boundary and one byte past it.
constexpr uint64_t kPart = 20 * kMiB;

std::string sha256_hex(const std::string& bytes) {
  const std::string digest = calc_sha256_string(bytes);
  std::string hex;
  // The digest is a string of raw bytes. Reading each as unsigned char gives 0 to 255, hence
  // exactly two hex digits.
  for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
  return hex;
}

class S3WriterTest : public testing::S3StoreFixture {
protected:
  // The short backoff and retry window are there for the tests with lasting faults, which would
  // otherwise spend their time on retries.
  std::unique_ptr<S3Writer> make_writer(const std::string& key, uint64_t part_size = kPart, uint64_t parallel = 4) {
    S3WriterOptions options;
    options.io_timeout = 10s;
    options.backoff_base = 10ms;
    options.retry_window = 200ms;
    return std::make_unique<S3Writer>(access_, location_, pool(), key, part_size, parallel, io_.get_executor(),
                                      options);
  }

  // Writes bytes through do_write in pieces of random sizes (fixed seed).
  [[nodiscard]] static std::error_code write_in_pieces(Writer& writer, const std::string& bytes, uint64_t seed) {
    std::mt19937_64 random(seed);
    for (size_t at = 0; at < bytes.size();) {
      // A piece has 1 byte to 3 MiB, cut to what is left. The added 1 rules out an empty piece, so
      // the loop always advances.
      const size_t n = std::min<size_t>(bytes.size() - at, 1 + random() % (3 * kMiB));
      if (std::error_code error = writer.append(bytes.data() + at, n)) return error;
      at += n;
    }
    return {};
  }

  size_t count_of(const std::string& operation) { return requests_of(operation).size(); }
};

TEST_F(S3WriterTest, ObjectsAroundThePartSizeAreStoredWhole) {
  struct Case {
    const char* name;
    uint64_t size;
    size_t parts; // 0: a single PutObject
  };
  const std::vector<Case> cases = {
      {"two whole parts", 2 * kPart, 2},
      {"two whole parts and a byte", 2 * kPart + 1, 3},
      {"under one part", 1000, 1},
      {"zero bytes", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts below must cover this row's requests only.
    store().clear_requests();
    const std::string key = fmt::format("obj/{}", c.size);
    const std::string bytes = pattern_bytes(c.size, c.size + 11);
    auto writer = make_writer(key);
    ASSERT_FALSE(write_in_pieces(*writer, bytes, 5));
    EXPECT_FALSE(writer->complete());

    const std::optional<testbed::S3ObjectInfo> info = store().stat_object(bucket_, key, true);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->size, c.size);
    EXPECT_EQ(info->sha256, sha256_hex(bytes));
    // Parts run in parallel: they reach the server in any order.
    std::map<uint64_t, std::string> lengths;
    for (const testbed::S3RecordedRequest& part : requests_of("UploadPart")) {
      const size_t at = part.query.find("partNumber=");
      ASSERT_NE(at, std::string::npos);
      // The 11 skips "partNumber=", and stoull stops at the first character that is not a digit,
      // so a following parameter does no harm. A part sent twice lands on the same key, so the
      // map's size counts distinct part numbers.
      lengths[std::stoull(part.query.substr(at + 11))] = part.headers.at("content-length");
      EXPECT_EQ(part.status, 200);
    }
    ASSERT_EQ(lengths.size(), c.parts);
    for (uint64_t n = 1; n <= c.parts; ++n) {
      // All parts but the last are full and the last takes the rest. For 2 * kPart + 1 bytes, part
      // 3 has 1 byte; for exactly 2 * kPart, part 2 is full and no empty third part follows.
      const uint64_t expected = n < c.parts ? kPart : c.size - (n - 1) * kPart;
      EXPECT_EQ(lengths[n], std::to_string(expected)) << "part " << n;
    }
    // Only the empty object goes through PutObject. The 1000-byte row still opens a multipart
    // upload, with a single part.
    if (c.parts == 0) {
      EXPECT_EQ(count_of("CreateMultipartUpload"), 0u) << "no upload is opened for an empty object";
      EXPECT_EQ(count_of("PutObject"), 1u);
    } else {
      EXPECT_EQ(count_of("CreateMultipartUpload"), 1u);
      EXPECT_EQ(count_of("CompleteMultipartUpload"), 1u);
      // The composite ends in a dash and the number of parts. Two characters are enough while the
      // table stays below ten parts.
      EXPECT_EQ(info->checksum_sha256.substr(info->checksum_sha256.size() - 2), fmt::format("-{}", c.parts))
          << "the composite checksum of the parts";
    }
  }
  expect_no_secret_in_log();
}

TEST_F(S3WriterTest, AtMostFourPartsAreInFlight) {
  // The delay keeps parts open long enough to overlap, and a count of -1 applies it to every part
  // instead of a limited number.
  store().inject({{"match", {{"operation", "UploadPart"}}}, {"delay_ms", 150}, {"count", -1}});
  // Twelve full parts and a thirteenth of 17 bytes.
  const std::string bytes = pattern_bytes(12 * 5 * kMiB + 17, 8);
  auto writer = make_writer("parallel", 5 * kMiB, 4);
  ASSERT_FALSE(write_in_pieces(*writer, bytes, 9));
  EXPECT_FALSE(writer->complete());
  // An exact match, not an upper bound: a writer that sent its parts one after another would fail
  // here too.
  EXPECT_EQ(store().multipart_stats().max_in_flight, 4);
  EXPECT_EQ(count_of("UploadPart"), 13u);
  const std::optional<testbed::S3ObjectInfo> info = store().stat_object(bucket_, "parallel", true);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->sha256, sha256_hex(bytes));
}

TEST_F(S3WriterTest, ChecksumFaultsFailTheUpload) {
  struct Case {
    const char* name;
    json fault;
    size_t completes; // CompleteMultipartUpload requests sent
  };
  const std::vector<Case> cases = {
      {"a missing part checksum echo",
       {{"match", {{"operation", "UploadPart"}, {"part_number", 2}}}, {"omit_checksum", true}},
       0},
      {"a wrong part checksum echo",
       {{"match", {{"operation", "UploadPart"}, {"part_number", 1}}}, {"wrong_checksum", true}},
       0},
      {"a part that keeps failing",
       {{"match", {{"operation", "UploadPart"}, {"part_number", 2}}}, {"error", "InternalError"}, {"count", -1}},
       0},
      {"a wrong composite in the completion",
       {{"match", {{"operation", "CompleteMultipartUpload"}}}, {"wrong_checksum", true}},
       1},
  };
  const std::string bytes = pattern_bytes(3 * 5 * kMiB, 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store().clear_requests();
    store().inject(c.fault);
    // The distance from the start of the vector is the row number, giving keys checksum/0 to
    // checksum/3. This works only while c is a reference into cases; a copy would have an
    // unrelated address.
    const std::string key = fmt::format("checksum/{}", &c - cases.data());
    auto writer = make_writer(key, 5 * kMiB, 4);
    // Parts are uploaded while later pieces are still being written, so a part's failure may come
    // out of a write or only out of complete. Either is accepted, as long as the code is the same.
    std::error_code error = write_in_pieces(*writer, bytes, 3);
    if (!error) error = writer->complete();
    EXPECT_EQ(error, make_error_code(VR_UPLOAD_ERROR));
    EXPECT_EQ(count_of("CompleteMultipartUpload"), c.completes);
    // The last row does send its completion, so the absence of the object is not asserted there.
    if (c.completes == 0) {
      EXPECT_FALSE(store().stat_object(bucket_, key).has_value());
    }
    // A fault with count -1 would otherwise still be active in the next row.
    store().clear_faults();
  }
  expect_no_secret_in_log();
}

TEST_F(S3WriterTest, FinishWithoutAWriteStoresAnEmptyObjectAndLaterWritesAreRefused) {
  auto writer = make_writer("empty");
  EXPECT_FALSE(writer->complete());
  const std::optional<testbed::S3ObjectInfo> info = store().stat_object(bucket_, "empty");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->size, 0u);
  EXPECT_EQ(count_of("PutObject"), 1u);
  EXPECT_EQ(count_of("CreateMultipartUpload"), 0u);

  // Once the writer is finished, all three ways in refuse data: append, do_write and write with a
  // buffer.
  EXPECT_EQ(writer->append("x", 1), make_error_code(VR_INTERNAL_ERROR));
  EXPECT_EQ(writer->do_write(reinterpret_cast<const uint8_t*>("x"), 1), make_error_code(VR_INTERNAL_ERROR));
  VirelBufferPool pool(16, 0, 0);
  VirelBufferPtr buffer = pool.acquire();
  buffer->length = 4;
  EXPECT_EQ(writer->write(buffer), make_error_code(VR_INTERNAL_ERROR));
  // Starts as true so that the check below proves finish itself set it to false.
  bool retry = true;
  std::error_code status;
  EXPECT_FALSE(writer->finish(status, retry)) << "finishing again changes nothing";
  EXPECT_FALSE(retry);
  EXPECT_EQ(count_of("PutObject"), 1u);
}

TEST_F(S3WriterTest, CallerBuffersAreSentWithoutCopiesAndNeverWrittenInto) {
  const uint64_t part = 5 * kMiB;
  VirelBufferPool caller_pool(8 * kMiB, 0, 0);
  // A caller buffer longer than a part, with room left behind its content.
  VirelBufferPtr big = caller_pool.acquire();
  // 7.5 MiB of content in an 8 MiB buffer: more than one 5 MiB part, with half a MiB of room
  // behind it.
  const std::string first = pattern_bytes(part + part / 2, 20);
  std::memcpy(big->content_begin(), first.data(), first.size());
  big->length = first.size();
  // A snapshot of the 64 bytes behind the content. Comparing it after the append shows that the
  // new bytes were not placed in the caller's spare room.
  std::vector<uint8_t> after(64);
  std::memcpy(after.data(), big->content_begin() + big->length, after.size());

  auto writer = make_writer("shared", part, 2);
  ASSERT_FALSE(writer->write(big));
  EXPECT_EQ(writer->part_count(), 1u) << "a whole part is cut from the buffer at once";
  const std::string second = pattern_bytes(part, 21);
  ASSERT_FALSE(writer->append(second.data(), second.size()));
  EXPECT_EQ(big->length, first.size()) << "do_write took a pool buffer of its own";
  EXPECT_EQ(std::memcmp(after.data(), big->content_begin() + big->length, after.size()), 0);
  EXPECT_FALSE(writer->complete());
  // 7.5 MiB and 5 MiB make 12.5 MiB: two full parts and a last one of 2.5 MiB. The second part
  // spans the caller's buffer and the writer's own.
  EXPECT_EQ(writer->part_count(), 3u);
  const std::optional<testbed::S3ObjectInfo> info = store().stat_object(bucket_, "shared", true);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->sha256, sha256_hex(first + second));
}

TEST_F(S3WriterTest, CloseAbandonsAndACallerErrorSkipsTheCompletion) {
  const std::string bytes = pattern_bytes(2 * 5 * kMiB + 100, 30);
  {
    auto writer = make_writer("abandoned", 5 * kMiB, 4);
    ASSERT_FALSE(writer->append(bytes.data(), bytes.size()));
    writer->cancel();
    EXPECT_EQ(writer->recorded_error(), make_error_code(VR_CANCELED));
  }
  {
    auto writer = make_writer("caller-error", 5 * kMiB, 4);
    ASSERT_FALSE(writer->append(bytes.data(), bytes.size()));
    // Here status is an input: it tells finish that the caller has already failed, so the object
    // must not be completed although its parts upload well.
    std::error_code status = make_error_code(VR_READ_FAILURE);
    bool retry = false;
    EXPECT_FALSE(writer->finish(status, retry)) << "uploads what is pending, then stops";
  }
  EXPECT_EQ(count_of("CompleteMultipartUpload"), 0u);
  size_t caller_error_parts = 0;
  // The log holds the requests of both writers. How many parts the canceled one got out depends on
  // timing, so only the other key is counted, with its two full parts and the 100-byte rest.
  for (const testbed::S3RecordedRequest& request : requests_of("UploadPart")) {
    if (request.key == "caller-error") ++caller_error_parts;
  }
  EXPECT_EQ(caller_error_parts, 3u) << "a caller error still sends the pending bytes";
  EXPECT_FALSE(store().stat_object(bucket_, "abandoned").has_value());
  EXPECT_FALSE(store().stat_object(bucket_, "caller-error").has_value());
}

TEST(S3WriterDigest, Sha256OverRanges) {
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // The 56 bytes are split into 10, 0 and 46. The empty chunk in the middle must neither end the
  // digest early nor change it.
  std::vector<boost::asio::const_buffer> chunks = {
      {text.data(), 10}, {text.data() + 10, 0}, {text.data() + 10, text.size() - 10}};
  ErrorOr<std::array<uint8_t, 32>> digest = calc_sha256(chunks);
  ASSERT_TRUE(digest.has_value());
  std::string hex;
  for (uint8_t byte : *digest) hex += fmt::format("{:02x}", byte);
  // FIPS 180-2, appendix B.2.
  EXPECT_EQ(hex, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

} // namespace
} // namespace virel
