#include "common/parse.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace virel {
namespace {

TEST(ParseSize, ReadsNumbersWithPowerOfTwoUnits) {
  const struct {
    const char* text;
    uint64_t bytes;
  } cases[] = {
      {"8M", 8388608},
      {"0", 0},
      {"0T", 0},
      {"1T", 1099511627776},
      {"1K", 1024},
      {"3G", 3221225472},
      {"007", 7},
      {"9223372036854775807", 9223372036854775807},
      {"16777215T", 16777215ull << 40}, // the largest T count that fits 64 bits
  };
  for (const auto& c : cases) EXPECT_EQ(parse_size(c.text), c.bytes) << c.text;
}

TEST(ParseSize, RejectsAnythingButDigitsAndOneUnit) {
  for (const char* text : {"", "8m", "8MB", " 8M", "8M ", "M", "-1", "+1", "1.5M", "8 M", "1P", "0x10"}) {
    try {
      parse_size(text);
      ADD_FAILURE() << "parsed '" << text << "'";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "unable to parse units number") << text;
    }
  }
}

TEST(ParseSize, NumbersTooLargeAreOutOfRange) {
  try {
    parse_size("9223372036854775808");
    ADD_FAILURE() << "parsed";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "stoll argument out of range");
  }
  // A unit that would carry the size past 64 bits must not wrap to a small number.
  for (const char* text : {"16777216T", "17179869184G", "9223372036854775807K"}) {
    EXPECT_THROW(parse_size(text), std::out_of_range) << text;
  }
}

TEST(HashToUint32, CopiesFourBytesInMachineOrder) {
  EXPECT_EQ(hash_to_uint32(std::string("\x01\x02\x03\x04", 4)), 0x04030201u);
  EXPECT_EQ(hash_to_uint32(std::string("\xff\x00\x00\x80", 4)), 0x800000ffu);
  for (const std::string& bytes : {std::string(), std::string("\x01\x02\x03", 3), std::string(5, 'a')}) {
    try {
      hash_to_uint32(bytes);
      ADD_FAILURE() << bytes.size() << " bytes accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "bad hash size");
    }
  }
}

} // namespace
} // namespace virel
