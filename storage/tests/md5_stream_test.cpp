// The storage layer's reader-driven MD5, against the published vectors and
// md5sum.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/digest.h"
#include "common/errors.h"
#include "common/tests/known_vectors.h"
#include "common/tests/test_files.h"
#include "storage/file_reader.h"
#include "storage/md5_context.h"
#include "storage/string_reader.h"

namespace virel {
namespace {

// A StringReader that records the size of every read asked of it.
class RecordingReader : public StringReader {
public:
  explicit RecordingReader(const std::string& data) : StringReader(data.data(), data.size()) {}
  // Overrides the inner hook, so calc_md5_stream() still calls the base class's read() and its
  // requests are recorded on their way through.
  ErrorOr<size_t> do_read(uint8_t* buffer, uint64_t count) override {
    asked.push_back(count);
    return StringReader::do_read(buffer, count);
  }
  std::vector<uint64_t> asked;
};

TEST(Md5StreamTest, KnownVectors) {
  for (const testing::KnownVector& v : testing::known_vectors()) {
    if (v.kind == testing::VectorKind::md5) {
      SCOPED_TRACE(v.input);
      StringReader reader(v.input.data(), v.input.size());
      ErrorOr<std::array<uint8_t, 16>> digest = calc_md5_stream(reader);
      ASSERT_TRUE(digest.has_value());
      EXPECT_EQ(testing::to_hex(digest.value()), v.expected);
    }
  }
}

TEST(Md5StreamTest, ReadsInPiecesUpToTheLimit) {
  const std::string data = testing::seeded_bytes(131072 + 10, 3);
  struct Case {
    std::optional<uint64_t> limit;
    size_t data_size;
    std::vector<uint64_t> asked;
    // How many leading bytes of the input the digest must cover.
    uint64_t hashed;
  };
  // Pieces are 131072 bytes. Without a limit only a short read ends the loop, so input of exactly
  // 131072 bytes costs a second request that returns 0, while 131082 bytes end at the second,
  // short one. A limit shrinks the last request, as in 131080 = 131072 + 8, and reaching it ends
  // the loop with no further read; limit 0 reads nothing.
  const Case cases[] = {
      {std::nullopt, 0, {131072}, 0},
      {std::nullopt, 131072, {131072, 131072}, 131072},
      {std::nullopt, 131082, {131072, 131072}, 131082},
      {0, 131082, {}, 0},
      {100, 131082, {100}, 100},
      {131080, 131082, {131072, 8}, 131080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hashed);
    const std::string input = data.substr(0, c.data_size);
    RecordingReader reader(input);
    ErrorOr<std::array<uint8_t, 16>> digest = calc_md5_stream(reader, c.limit);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(reader.asked, c.asked);
    EXPECT_EQ(digest.value(), calc_md5_buffer(input.data(), c.hashed).value());
  }
}

TEST(Md5StreamTest, AgreesWithMd5sum) {
  testing::TempFolder folder;
  // One byte, one less than a full piece, and two full pieces plus 37857 bytes.
  for (size_t size : {size_t{1}, size_t{131071}, size_t{300001}}) {
    SCOPED_TRACE(size);
    const std::string data = testing::seeded_bytes(size, static_cast<uint32_t>(size));
    testing::write_file(folder / "f", data);
    ErrorOr<FileReader> reader = FileReader::create(folder / "f");
    ASSERT_TRUE(reader.has_value());
    ErrorOr<std::array<uint8_t, 16>> digest = calc_md5_stream(reader.value());
    ASSERT_TRUE(digest.has_value());
    // md5sum prints the 32 hex digits before the file name.
    EXPECT_EQ(testing::to_hex(digest.value()), testing::run_tool("md5sum " + (folder / "f").string()).substr(0, 32));
  }
}

TEST(Md5StreamTest, ReaderFailureIsReturned) {
  // Derives from Reader itself, as calc_md5_stream() needs nothing but read(). The reader's own
  // code must come back unchanged.
  class FailingReader : public Reader {
  public:
    ErrorOr<size_t> read(uint8_t*, uint64_t) override { return VR_READ_FAILURE; }
  } reader;
  EXPECT_EQ(calc_md5_stream(reader).error(), make_error_code(VR_READ_FAILURE));
}

} // namespace
} // namespace virel
