// Sizes at each unit's edges, with the values the pages print from them
// worked out by hand (powers of two divide exactly).
#include "ui/readable_size.h"

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vrui::pages {
namespace {

TEST(ReadableSizeTest, EachUnitStartsWhereTheRuleSays) {
  struct Case {
    uint64_t bytes;
    std::string unit;
    std::string printed; // "{:.3f}"
  };
  const Case cases[] = {
      {0, "KiB", "0.000"},
      {512, "KiB", "0.500"}, // below one KiB still KiB
      {1'048'575, "KiB", "1023.999"},
      {1'048'576, "MiB", "1.000"},
      {104'857'600, "MiB", "100.000"},
      {1'073'741'823, "MiB", "1024.000"},
      {1'073'741'824, "GiB", "1.000"},
      {1'099'511'627'775, "GiB", "1024.000"},
      {1'099'511'627'776, "TiB", "1.000"},
      {3 * 1'099'511'627'776ull, "TiB", "3.000"},
  };
  for (const Case& c : cases) {
    const auto [value, unit] = to_readable_size(c.bytes);
    EXPECT_EQ(unit, c.unit) << c.bytes;
    EXPECT_EQ(fmt::format("{:.3f}", value), c.printed) << c.bytes;
    const auto [wide_value, wide_unit] = to_readable_size_w(c.bytes);
    EXPECT_EQ(wide_value, value);
    EXPECT_EQ(wide_unit, std::u16string(c.unit.begin(), c.unit.end()));
  }
}

TEST(ReadableSizeTest, DiskValuesPrintInTheirShortestExactForm) {
  EXPECT_EQ(shortest_decimal(to_readable_size(500'107'862'016ull).first), "465.7617416381836");
  EXPECT_EQ(shortest_decimal(to_readable_size(256ull << 30).first), "256");
  EXPECT_EQ(shortest_decimal(to_readable_size(1'572'864).first), "1.5");
}

TEST(ReadableSizeTest, ProgressTextsRoundToTwoDecimalsAndARateReadsPerSecond) {
  struct Case {
    uint64_t bytes;
    std::string size;
    std::string rate;
  };
  const Case cases[] = {
      {0, "0.00 KiB", "0.00 KiB/s"},
      {1'572'864, "1.50 MiB", "1.50 MiB/s"},
      {41'943'040, "40.00 MiB", "40.00 MiB/s"},
      {1'073'741'823, "1024.00 MiB", "1024.00 MiB/s"},                         // the edge rounds up, unit kept
      {5 * 1'073'741'824ull + 1'073'741'824ull / 8, "5.12 GiB", "5.12 GiB/s"}, // 5.125 to even
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readable_size_text(c.bytes), c.size) << c.bytes;
    EXPECT_EQ(readable_rate_text(c.bytes), c.rate) << c.bytes;
  }
}

} // namespace
} // namespace vrui::pages
