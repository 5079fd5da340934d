/*
 * Checks the adapter that turns a std::istream into a SeekableReader, with in-memory streams and
 * with a stream buffer that fails. The adapter takes its first position from where the stream
 * stands and moves it along with reads. Seeks from the end are refused, as the size is unknown.
 * Stream trouble, whether thrown or silent, comes back as the same error code.
 */
#include "storage/istream_reader.h"

#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/tests/log_capture.h"

namespace virel {
namespace {

// The digit at index i is i % 10, so the text read back tells where it came from.
std::string digits(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('0' + i % 10));
  return out;
}

TEST(IstreamReader, StartsWhereTheStreamStandsAndKnowsNoSize) {
  std::istringstream stream(digits(300));
  stream.seekg(100);
  auto reader = istream_to_seekable_reader(stream);
  EXPECT_EQ(reader->position, 100);
  EXPECT_EQ(reader->size(), std::nullopt);
  EXPECT_EQ(reader->seek(-10, 2).error(), make_error_code(VR_UNSUPPORTED_SEEK_DIRECTION));

  char buffer[8] = {};
  ASSERT_EQ(reader->read(reinterpret_cast<uint8_t*>(buffer), 5).value(), 5u);
  EXPECT_EQ(std::string(buffer, 5), "01234");
  EXPECT_EQ(reader->position, 105);
}

TEST(IstreamReader, ReadingToTheEndStillAllowsSeekingBack) {
  std::istringstream stream(digits(50));
  auto reader = istream_to_seekable_reader(stream);
  uint8_t buffer[100];
  ASSERT_EQ(reader->read(buffer, sizeof buffer).value(), 50u); // short: the end
  ASSERT_EQ(reader->read(buffer, sizeof buffer).value(), 0u);
  // Reading past the end set eofbit and failbit, and seekg() fails while failbit is set, so the
  // reader has to clear the stream's state first.
  ASSERT_EQ(reader->seek(42, 0).value(), 42u);
  ASSERT_EQ(reader->read(buffer, 3).value(), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "234");
}

// A buffer that throws when read and cannot seek.
class BrokenBuffer : public std::streambuf {
protected:
  int_type underflow() override { throw std::runtime_error("device gone"); }
};

TEST(IstreamReader, StreamFailuresBecomeSeekFailures) {
  testing::LogCapture log;
  BrokenBuffer broken;
  std::istream throwing(&broken);
  // With badbit in the mask, the stream passes on the exception from underflow(), which the reader
  // must catch, log and turn into a code.
  throwing.exceptions(std::ios_base::badbit);
  auto reader = istream_to_seekable_reader(throwing);
  uint8_t buffer[4];
  EXPECT_EQ(reader->read(buffer, sizeof buffer).error(), make_error_code(VR_SEEK_FAILURE));
  EXPECT_NE(log.text().find("error in IstreamToSeekableReader::read(): device gone"), std::string::npos) << log.text();

  // Without exceptions, a stream that cannot seek reports -1: a failure,
  // never a position.
  BrokenBuffer unseekable;
  std::istream quiet(&unseekable);
  auto other = istream_to_seekable_reader(quiet);
  EXPECT_EQ(other->seek(10, 0).error(), make_error_code(VR_SEEK_FAILURE));
  EXPECT_EQ(other->position, 0);
}

} // namespace
} // namespace virel
