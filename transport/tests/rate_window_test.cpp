#include "transport/rate_window.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace virel {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kT0 = 1'000'000 * kMs; // an arbitrary steady-clock reading

RateWindow started_window(uint64_t rate, int64_t at) {
  RateWindow window;
  window.update(rate, at);
  return window;
}

TEST(RateWindowTest, FirstUpdateStartsABaseLengthWindowNow) {
  RateWindow window = started_window(1'000'000, kT0);
  EXPECT_TRUE(window.started);
  EXPECT_EQ(window.start, kT0);
  EXPECT_EQ(window.length, 500 * kMs);
  EXPECT_EQ(window.used, 0u);
  EXPECT_EQ(window.rate, 1'000'000u);
  EXPECT_EQ(window.allowance(), 500'000u);
  EXPECT_EQ(window.budget(), 500'000u);
}

TEST(RateWindowTest, RateDropStretchesTheWindowToFitWhatWasMoved) {
  RateWindow window = started_window(1'000'000, kT0);
  window.used = 400'000;
  window.update(500'000, kT0 + 100 * kMs);
  // 0.5 s x 400,000 / 250,000 = 0.8 s, which allows exactly the 400,000.
  EXPECT_EQ(window.length, 800 * kMs);
  EXPECT_EQ(window.allowance(), 400'000u);
  EXPECT_EQ(window.budget(), 0u);
  EXPECT_EQ(window.start, kT0);
}

TEST(RateWindowTest, StretchRoundsUpSoTheWindowAlwaysHoldsItsBytes) {
  // 0.5 s at 6 B/s allows 3; with 4 used a truncated stretch would give
  // 666,666,666 ns, which allows only 3 again.
  RateWindow window = started_window(6, kT0);
  window.used = 4;
  window.update(6, kT0);
  EXPECT_EQ(window.length, 666'666'667);
  EXPECT_EQ(window.allowance(), 4u);
  EXPECT_EQ(window.budget(), 0u);
}

TEST(RateWindowTest, ZeroAllowanceKeepsPacing) {
  // 1 B/s allows nothing in 0.5 s: every transfer may still move one byte.
  RateWindow window = started_window(1, kT0);
  EXPECT_EQ(window.allowance(), 0u);
  EXPECT_EQ(window.budget(), 0u);
  // A byte booked without closing the window (a failed transfer): the window
  // becomes long enough for it at the rate instead of dividing by zero.
  window.used = 1;
  window.update(1, kT0);
  EXPECT_EQ(window.length, 1'000 * kMs);
  EXPECT_EQ(window.allowance(), 1u);
  window.used = 3;
  window.update(1, kT0);
  EXPECT_EQ(window.length, 3'000 * kMs);
}

TEST(RateWindowTest, AnEndedWindowIsFollowedAtItsEndOrNow) {
  struct Case {
    std::string name;
    int64_t after_end;             // how long after the window's end the update comes
    int64_t expected_start_offset; // from kT0, or -1 for "now"
  };
  const std::vector<Case> cases = {
      {"at the end: still open", 0, 0},
      {"1 ns after: next window at the old end", 1, 500 * kMs},
      {"0.2 s after: at the old end", 200 * kMs, 500 * kMs},
      {"exactly one base length after: at the old end", 500 * kMs, 500 * kMs},
      {"0.7 s after: now", 700 * kMs, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RateWindow window = started_window(1'000'000, kT0);
    window.used = 123;
    const int64_t now = kT0 + 500 * kMs + c.after_end;
    window.update(1'000'000, now);
    EXPECT_EQ(window.start, c.expected_start_offset < 0 ? now : kT0 + c.expected_start_offset);
    EXPECT_EQ(window.length, 500 * kMs);
    EXPECT_EQ(window.used, c.after_end == 0 ? 123u : 0u);
  }
}

TEST(RateWindowTest, AStretchedWindowThatEndedReturnsToTheBaseLength) {
  RateWindow window = started_window(1'000'000, kT0);
  window.used = 400'000;
  window.update(500'000, kT0 + 900 * kMs); // stretched to 0.8 s, which has ended
  EXPECT_EQ(window.start, kT0 + 800 * kMs);
  EXPECT_EQ(window.length, 500 * kMs);
  EXPECT_EQ(window.used, 0u);
}

TEST(RateWindowTest, CloseMovesToTheEndOfTheCurrentLength) {
  RateWindow window = started_window(1'000'000, kT0);
  window.length = 1'500 * kMs;
  window.used = 300'000;
  window.close();
  EXPECT_EQ(window.start, kT0 + 1'500 * kMs);
  EXPECT_EQ(window.length, 500 * kMs);
  EXPECT_EQ(window.used, 0u);
}

TEST(RateWindowTest, ExtremeRatesAndCountsSaturateInsteadOfOverflowing) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  RateWindow window = started_window(kMax, kT0);
  EXPECT_EQ(window.allowance(), kMax / 2); // 0.5 s at the largest rate
  window.used = kMax;
  window.update(1, kT0); // would need a window of 2^64 seconds
  EXPECT_EQ(window.length, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(window.budget(), 0u);
  window.close(); // the end of time, not a wrap-around into the past
  EXPECT_EQ(window.start, std::numeric_limits<int64_t>::max());
}

} // namespace
} // namespace virel
