/*
 * Checks that version text is parsed into four numbers and a develop flag, and printed back in
 * full form by both to_string and fmt. Malformed text falls back to zeros with the flag set,
 * whereas a well-formed number too big for 32 bits throws.
 */
#include "common/version_number.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace virel {
namespace {

TEST(VersionNumberTest, ParseTable) {
  struct Case {
    std::string text;
    VersionNumber version;
    std::string shown;
  };
  // A missing fourth number becomes 0. The suffix must match exactly, case included, and a
  // trailing dot or blank spoils the whole text.
  const std::vector<Case> cases = {
      {"3.0.20", {3, 0, 20, 0, false}, "3.0.20.0"},
      {"1.2.3.4", {1, 2, 3, 4, false}, "1.2.3.4"},
      {"1.2.3.4 (develop)", {1, 2, 3, 4, true}, "1.2.3.4 (develop)"},
      {"1.2.3 (develop)", {1, 2, 3, 0, true}, "1.2.3.0 (develop)"},
      {"007.0.1", {7, 0, 1, 0, false}, "7.0.1.0"},
      {"", {0, 0, 0, 0, true}, "0.0.0.0 (develop)"},
      {"1.2", {0, 0, 0, 0, true}, "0.0.0.0 (develop)"},
      {"1.2.3.", {0, 0, 0, 0, true}, "0.0.0.0 (develop)"},
      {"1.2.3 ", {0, 0, 0, 0, true}, "0.0.0.0 (develop)"},
      {"v1.2.3", {0, 0, 0, 0, true}, "0.0.0.0 (develop)"},
      {"3.0.20-1~deb12u2", {0, 0, 0, 0, true}, "0.0.0.0 (develop)"},
      {"1.2.3.4 (Develop)", {0, 0, 0, 0, true}, "0.0.0.0 (develop)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const VersionNumber version = parse_version(c.text);
    EXPECT_EQ(version, c.version);
    // Compared on its own, so the check holds whether or not operator== looks at the flag.
    EXPECT_EQ(version.develop, c.version.develop);
    EXPECT_EQ(to_string(version), c.shown);
    EXPECT_EQ(fmt::format("{}", version), c.shown);
  }
}

TEST(VersionNumberTest, NumberBeyondInt32Throws) {
  EXPECT_EQ(parse_version("2147483647.0.0").major, 2147483647);
  EXPECT_THROW(parse_version("2147483648.0.0"), std::out_of_range);
  EXPECT_THROW(parse_version("1.2.3.99999999999"), std::out_of_range);
}

} // namespace
} // namespace virel
