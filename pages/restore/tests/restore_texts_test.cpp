// The restore page's texts: size units at their edges, the volume key, the
// plan marks and the key's trimming.
#include "pages/restore/restore_texts.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vrui::pages {
namespace {

TEST(RestoreTextsTest, SizesChangeUnitAtTheirEdges) {
  struct Case {
    uint64_t bytes;
    double value;
    const char* unit;
  };
  // The unit is chosen from the byte count before any rounding: 1'048'575 bytes is about 1023.999
  // KiB and still stays in KiB, while one byte more gives 1 MiB. KiB is the smallest unit here, so
  // 0 and 512 bytes come out as 0 and 0.5 KiB.
  const std::vector<Case> cases = {
      {0, 0.0, "KiB"},
      {512, 0.5, "KiB"},
      {1'048'575, 1'048'575 / 1024.0, "KiB"},
      {1'048'576, 1.0, "MiB"},
      {1'073'741'823, 1'073'741'823 / 1048576.0, "MiB"},
      {1'073'741'824, 1.0, "GiB"},
      {1'099'511'627'775, 1'099'511'627'775 / 1073741824.0, "GiB"},
      {1'099'511'627'776, 1.0, "TiB"},
  };
  for (const Case& c : cases) {
    const auto [value, unit] = to_readable_size(c.bytes);
    EXPECT_DOUBLE_EQ(value, c.value) << c.bytes;
    EXPECT_EQ(unit, c.unit) << c.bytes;
  }
  // The second argument counts significant digits, not decimals, and trailing zeros are dropped,
  // so 100.0 gives "100".
  EXPECT_EQ(format_significant(465.76171875, 6), "465.762");
  EXPECT_EQ(format_significant(465.76171875, 5), "465.76");
  EXPECT_EQ(format_significant(100.0, 5), "100");
  EXPECT_EQ(format_significant(12.3456789, 5), "12.346");
}

TEST(RestoreTextsTest, TheVolumeKeyDropsEverythingFromTheFirstBackslashToTheLast) {
  // With a trailing backslash the cut runs from the first character to the last and leaves an
  // empty key; without it the cut ends after the "?" part and the volume name survives. A lone
  // backslash, as in a drive root, is kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(\\?\Volume{1a2b}\)", ""}, {R"(\\?\Volume{1a2b})", "Volume{1a2b}"},
      {R"(C:\)", R"(C:\)"},         {"Volume{1a2b}", "Volume{1a2b}"},
      {R"(x\a\b\y)", "xy"},         {"", ""},
  };
  for (const auto& [id, key] : cases) EXPECT_EQ(volume_key(id), key) << id;
}

TEST(RestoreTextsTest, OnlyTheExactDestinationsHaveTheirOwnMark) {
  // The comparison is case-sensitive: "local" and an empty destination fall to the same (H) mark
  // as "HYBRID".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"LOCAL", "P (L)"}, {"CLOUD", "P (C)"}, {"local", "P (H)"}, {"HYBRID", "P (H)"}, {"", "P (H)"}};
  for (const auto& [destination, text] : cases) {
    virel::BackupPlan plan;
    plan.name = "P";
    plan.destination = destination;
    EXPECT_EQ(plan_list_text(plan), text) << destination;
  }
}

TEST(RestoreTextsTest, ProgressFillsEveryPlaceholderOfTheTaskText) {
  EXPECT_EQ(extraction_progress_text(u"Task %i completed", "disk0.vhdx", 45.5), u"Task disk0.vhdx | 45.5% completed");
  // Name and percent go together into each %i, so a text with two placeholders repeats the pair.
  EXPECT_EQ(extraction_progress_text(u"%i / %i", "a", 1), u"a | 1% / a | 1%");
  EXPECT_EQ(extraction_progress_text(u"", "a", 1), u"");
}

TEST(RestoreTextsTest, TrimmingTakesTheScriptsWhiteSpaceFromBothEndsOnly) {
  EXPECT_EQ(trim_script_white_space(u"\t\n\v\f\r \u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\ufeffK E Y "),
            u"K E Y");
  // U+200B and U+180E are not white space to the script's trim(), so they stay even at the ends.
  EXPECT_EQ(trim_script_white_space(u"\u200bKEY\u180e"), u"\u200bKEY\u180e");
  EXPECT_EQ(trim_script_white_space(u"  "), u"");
}

} // namespace
} // namespace vrui::pages
