#include "common/zstd_decompress.h"

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include "common/tests/log_capture.h"

namespace virel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The severity letter of the first logged line that holds message (a line
// reads "12:34:56.789 W TAG:id message"), or '-' when no line holds it.
char severity_of(const std::string& log, const std::string& message) {
  const auto at = log.find(message);
  if (at == std::string::npos) return '-';
  const auto begin = log.rfind('\n', at);
  const auto line = log.substr(begin == std::string::npos ? 0 : begin + 1);
  const auto blank = line.find(' ');
  return blank == std::string::npos || blank + 1 >= line.size() ? '?' : line[blank + 1];
}

std::string read_fixture(const std::string& name) {
  std::ifstream file(std::string(DXQ_TEST_DATA) + "/" + name, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// Made with libzstd itself, so that our filter chain is checked against the
// reference encoder.
std::string compress(const std::string& content) {
  std::string frame(ZSTD_compressBound(content.size()), '\0');
  const size_t size = ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 3);
  EXPECT_FALSE(ZSTD_isError(size));
  frame.resize(size);
  return frame;
}

TEST(ZstdDecompressTest, FrameFromTheZstdToolGivesItsContent) {
  // restore_plan.txt.zst was written by `zstd -19` from restore_plan.txt.
  const std::string plain = read_fixture("restore_plan.txt");
  ASSERT_FALSE(plain.empty());
  testing::LogCapture log;
  EXPECT_EQ(zstd_decompress(read_fixture("restore_plan.txt.zst")), plain);
  EXPECT_THAT(log.text(), Not(HasSubstr("Cannot decompress")));
}

TEST(ZstdDecompressTest, LargeFrameWithBinaryContentSurvivesTheBuffers) {
  // Far beyond the 4,096-byte buffers, with zero bytes, partly incompressible.
  std::mt19937 random(7);
  std::string content(300'000, '\0');
  for (size_t i = 0; i < content.size(); ++i) {
    content[i] = i % 3 == 0 ? static_cast<char>(random()) : static_cast<char>(i / 1000);
  }
  EXPECT_EQ(zstd_decompress(compress(content)), content);
}

TEST(ZstdDecompressTest, UncompressedInputComesBackUnchangedWithTwoWarnings) {
  testing::LogCapture log;
  const std::string plain = read_fixture("restore_plan.txt");
  EXPECT_EQ(zstd_decompress(plain), plain);
  const std::string text = log.text();
  EXPECT_EQ(severity_of(text, "Cannot decompress protobuf: "), 'W');
  EXPECT_EQ(severity_of(text, "Assumption: protobuf is not compressed."), 'W');

  const std::string binary("\x08\x96\x01\x12\x00\xff", 6);
  EXPECT_EQ(zstd_decompress(binary), binary);
}

} // namespace
} // namespace virel
