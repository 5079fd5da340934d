/*
 * Checks reading, normalizing, formatting and generating GUIDs. Parsing forgives letter case and
 * stray braces but answers any other deviation with the nil GUID instead of an error, and
 * normalizing builds on the same forms for a field inside a longer text. Formatting has one fixed
 * form, which must parse back to the same value.
 */
#include "common/guid.h"

#include <gtest/gtest.h>

namespace virel {
namespace {

// Has zeros at the front of several groups, so that lost padding would show in the text.
const GUID kSample = {0x0a1b2c3d, 0x0000, 0x4e5f, {0x8a, 0x9b, 0x00, 0xc0, 0xff, 0xee, 0x01, 0x02}};

TEST(ParseGuid, AcceptsAnyCaseAndAnyBraces) {
  // Braces need not be balanced: one, several or none at either end give the same value.
  for (const char* text : {"0a1b2c3d-0000-4e5f-8a9b-00c0ffee0102", "{0a1b2c3d-0000-4e5f-8a9b-00c0ffee0102}",
                           "{{0A1B2C3D-0000-4E5F-8A9B-00C0FFEE0102}}", "{0a1b2c3d-0000-4e5f-8a9b-00C0ffEE0102",
                           "0a1b2c3d-0000-4e5f-8a9b-00c0ffee0102}}}"}) {
    EXPECT_EQ(parse_guid(text), kSample) << text;
  }
}

TEST(ParseGuid, AnythingElseIsTheNilGuid) {
  // Among these are a wrong digit, missing dashes, one digit too many, a leading space, braces
  // facing the wrong way and a dash in the wrong place.
  for (const char* text : {"", "0a1b2c3d-0000-4e5f-8a9b-00c0ffee010g", "0a1b2c3d00004e5f8a9b00c0ffee0102",
                           "0a1b2c3d-0000-4e5f-8a9b-00c0ffee01020", " 0a1b2c3d-0000-4e5f-8a9b-00c0ffee0102",
                           "}0a1b2c3d-0000-4e5f-8a9b-00c0ffee0102{", "0a1b2c3d-0000-4e5f-8a9b00c0-ffee0102"}) {
    EXPECT_TRUE(is_nil(parse_guid(text))) << text;
  }
}

TEST(NormalizeGuid, TakesTheSecondFieldAsABracedLowerCaseGuid) {
  // The field must be closed by a second semicolon, so "V5;abc" gives an empty result. A field
  // that is present but is no GUID gives the nil GUID instead. An empty field or a line break in
  // the text also gives an empty result.
  const struct {
    const char* text;
    const char* normalized;
  } cases[] = {
      {"V5;0A1B2C3D-0000-4E5F-8A9B-00C0FFEE0102;x", "{0a1b2c3d-0000-4e5f-8a9b-00c0ffee0102}"},
      {";{0a1b2c3d-0000-4e5f-8a9b-00c0ffee0102};", "{0a1b2c3d-0000-4e5f-8a9b-00c0ffee0102}"},
      {"V5;ffffffff-ffff-ffff-ffff-ffffffffffff;a;b", "{ffffffff-ffff-ffff-ffff-ffffffffffff}"},
      {"V5;nonsense;x", "{00000000-0000-0000-0000-000000000000}"},
      {"V5;abc", ""},
      {"V5;;x", ""},
      {"V5;0A1B2C3D-0000-4E5F-8A9B-00C0FFEE0102;x\ny", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_guid(c.text), c.normalized) << c.text;
}

TEST(FormatGuid, BracedLowerCaseZeroPaddedAlsoInAPlaceholder) {
  EXPECT_EQ(format_guid(kSample), "{0a1b2c3d-0000-4e5f-8a9b-00c0ffee0102}");
  EXPECT_EQ(format_guid(GUID{}), "{00000000-0000-0000-0000-000000000000}");
  EXPECT_EQ(fmt::format("type <{}>", kSample), "type <{0a1b2c3d-0000-4e5f-8a9b-00c0ffee0102}>");
  EXPECT_EQ(parse_guid(fmt::format("{}", kSample)), kSample);
}

TEST(GuidTest, RandomGuidsAreVersionFourAndDiffer) {
  const GUID a = random_guid();
  const GUID b = random_guid();
  EXPECT_NE(a, b);
  for (const GUID& g : {a, b}) {
    // The version is the top four bits: 0x4e5f >> 12 is 4.
    EXPECT_EQ(g.Data3 >> 12, 4);        // the version in the text's third group
    // The top two bits must be 10: 0x8a & 0xC0 is 0x80.
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80); // the variant of RFC 4122
    EXPECT_EQ(parse_guid(format_guid(g)), g);
  }
}

} // namespace
} // namespace virel
