// Hexadecimal text: the RFC 4648 base16 vectors both ways, every byte value
// against coreutils' basenc, and the texts that do not decode.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "common/errors.h"
#include "common/hex_text.h"
#include "common/tests/log_capture.h"
#include "common/tests/test_files.h"

namespace virel {
namespace {

TEST(HexTextTest, Rfc4648VectorsBothWaysAndEitherCase) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The last entry gives its length because its first byte is zero, which would otherwise end the
  // string at once.
  const Case cases[] = {
      {"", ""},
      {"f", "66"},
      {"fo", "666f"},
      {"foo", "666f6f"},
      {"foob", "666f6f62"},
      {"fooba", "666f6f6261"},
      {"foobar", "666f6f626172"},
      {std::string("\x00\xff\x0a\xa0", 4), "00ff0aa0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_hex(c.bytes), c.text);
    EXPECT_EQ(hex_to_binary(c.text).value(), c.bytes);
    std::string upper = c.text;
    // Taking the character as unsigned char matters, since toupper is undefined for negative
    // values other than EOF.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
    EXPECT_EQ(hex_to_binary(upper).value(), c.bytes);
  }
}

TEST(HexTextTest, EveryByteAgreesWithBasenc) {
  std::string all;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int value = 0; value < 256; ++value) all.push_back(static_cast<char>(value));
  testing::TempFolder folder;
  testing::write_file(folder / "bytes", all);
  // -w0 turns line wrapping off; line breaks in the output would spoil the comparison.
  std::string tool = testing::run_tool("basenc --base16 -w0 " + (folder / "bytes").string());
  // basenc prints upper-case digits, while to_hex gives lower-case ones.
  std::transform(tool.begin(), tool.end(), tool.begin(), [](unsigned char ch) { return std::tolower(ch); });
  EXPECT_EQ(to_hex(all), tool);
  EXPECT_EQ(hex_to_binary(tool).value(), all);
}

TEST(HexTextTest, TextThatDoesNotDecodeIsRefusedAndLogged) {
  struct Case {
    const char* text;
    const char* what;
  };
  // Apart from the first two, the texts have an even length, so the digit check has to refuse
  // them. Number parsers such as strtol would accept a prefix, leading blanks or a sign, which
  // must not happen here. The last text is two bytes outside ASCII.
  const Case cases[] = {
      {"6", "odd number of hexadecimal digits"}, {"666f6", "odd number of hexadecimal digits"},
      {"6g", "not a hexadecimal digit"},         {"0x66", "not a hexadecimal digit"},
      {" 66 ", "not a hexadecimal digit"},       {"+6", "not a hexadecimal digit"},
      {"-6", "not a hexadecimal digit"},         {"\xc3\xa9", "not a hexadecimal digit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new capture for each case, so a message from an earlier one can't satisfy the check.
    testing::LogCapture log;
    ErrorOr<std::string> bytes = hex_to_binary(c.text);
    ASSERT_FALSE(bytes.has_value());
    // Both kinds of bad text give the same error code; only the log tells them apart.
    EXPECT_EQ(bytes.error(), make_error_code(VR_INTERNAL_ERROR));
    EXPECT_NE(log.text().find(std::string("hex_to_binary() error: ") + c.what), std::string::npos) << log.text();
  }
}

} // namespace
} // namespace virel
