#include "common/checksum.h"

#include <string>

#include <gtest/gtest.h>

namespace virel {
namespace {

uint32_t crc_of(const std::string& data, uint32_t previous = 0) {
  return get_checksum_function()(reinterpret_cast<const uint8_t*>(data.data()), data.size(), previous);
}

TEST(ChecksumFunction, IsTheIeeeCrc32) {
  const struct {
    std::string data;
    uint32_t crc;
  } cases[] = {
      {"", 0x00000000},
      {"a", 0xe8b7be43},
      {"123456789", 0xcbf43926}, // the check value of CRC-32/ISO-HDLC
      {"The quick brown fox jumps over the lazy dog", 0x414fa339},
      {std::string(32, '\0'), 0x190a55ad},
      {std::string(32, '\xff'), 0xff6cab0b},
  };
  for (const auto& c : cases) EXPECT_EQ(crc_of(c.data), c.crc) << c.data;
}

TEST(ChecksumFunction, ChainsOverPieces) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    EXPECT_EQ(crc_of(text.substr(cut), crc_of(text.substr(0, cut))), 0x414fa339u) << cut;
  }
}

} // namespace
} // namespace virel
