/*
 * Feeds fixed sequences into a window and checks what it computes: average() gives a mean of the
 * means of neighbouring samples, and add() turns positions and elapsed time into a rate and a
 * remaining time. For the estimates, time comes from a FakeClock that the steps advance, so
 * intervals are exact and nothing has to sleep. Each table row gets a new window, since results
 * depend on earlier input.
 */
#include "common/sliding_window.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/testing/fake_clock.h"

namespace virel {
namespace {

using std::chrono::milliseconds;

TEST(SlidingWindowTest, AverageOverRunsOfTheWindow) {
  struct Case {
    std::vector<uint64_t> samples;
    uint64_t expected; // what the last call returns (window 3, capacity 13)
  };
  std::vector<uint64_t> thirteen(13, 10);
  thirteen[0] = 1000;
  std::vector<uint64_t> fourteen(14, 10);
  fourteen[0] = 1000;
  // Below three samples the plain mean is returned: 10 and 20 give 15. From then on n kept samples
  // form n - 2 runs, so 13 samples give the eleven runs worked out below.
  const std::vector<Case> cases = {
      {{10}, 10},
      {{10, 20}, 15},
      {{10, 20, 30}, 20},
      {{10, 20, 30, 40}, 25}, // runs 20 and 30
      {{1, 2, 3, 4, 5}, 3},   // runs 2, 3, 4
      {{0, 0, 1, 1}, 0},      // runs 0 and 0, integer means
      // Eleven runs: (1000+10+10)/3 = 340 and ten of 10: 440 / 11.
      {thirteen, 40},
      // The fourteenth sample pushes the 1000 out.
      {fourteen, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.samples));
    SlidingWindow window;
    uint64_t result = 0;
    for (uint64_t sample : c.samples) result = window.average(sample, 3, 13);
    EXPECT_EQ(result, c.expected);
  }
}

TEST(SlidingWindowTest, AverageRefusesAnEmptyWindow) {
  SlidingWindow window;
  for (int size : {0, -1}) {
    try {
      window.average(1, size, 13);
      FAIL() << "no throw for window " << size;
    } catch (const zuz_error& e) {
      EXPECT_STREQ(e.what(), "Invalid window size");
    }
  }
}

TEST(SlidingWindowTest, AddEstimatesRateAndRemainingTime) {
  struct Step {
    int64_t after_ms; // time since the previous step
    uint64_t position;
    uint64_t total;
    uint64_t rate;
    uint64_t remaining;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // In the smoothed case the position moves by 1000 and then 3000; their mean of 2000 over the
  // last 500 ms gives 4000 a second, and (100000 - 4000) / 4000 leaves 24 seconds.
  const std::vector<Case> cases = {
      {"first call only records the position", {{0, 500, 1000, 0, 0}}},
      {"steady progress", {{0, 0, 10000, 0, 0}, {1000, 1000, 10000, 1000, 9}, {1000, 2000, 10000, 1000, 8}}},
      {"rate from the smoothed steps over the last interval",
       {{0, 0, 100000, 0, 0}, {1000, 1000, 100000, 1000, 99}, {500, 4000, 100000, 4000, 24}}},
      {"same position keeps the estimates",
       {{0, 0, 10000, 0, 0}, {1000, 1000, 10000, 1000, 9}, {1000, 1000, 10000, 1000, 9}}},
      {"a step backwards keeps the estimates",
       {{0, 0, 10000, 0, 0}, {1000, 1000, 10000, 1000, 9}, {1000, 500, 10000, 1000, 9}}},
      {"same millisecond keeps the estimates",
       {{0, 0, 10000, 0, 0}, {1000, 1000, 10000, 1000, 9}, {0, 3000, 10000, 1000, 9}}},
      // Less than one unit a second: no division, the last estimate stands.
      {"rate of zero keeps the remaining time",
       {{0, 0, 10000, 0, 0}, {1000, 1000, 10000, 1000, 9}, {10000000, 1001, 10000, 0, 9}}},
      {"rate of zero on the first estimate", {{0, 0, 100, 0, 0}, {2000, 1, 100, 0, 0}}},
      // A total below the position must not wrap into a huge estimate.
      {"position past the total", {{0, 0, 100, 0, 0}, {1000, 500, 100, 500, 0}}},
      {"position at the total", {{0, 0, 100, 0, 0}, {1000, 100, 100, 100, 0}}},
      {"enormous step saturates the rate", {{0, 0, kMax, 0, 0}, {1, kMax, kMax, kMax, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the window that reads it, so it is destroyed after it.
    FakeClock clock;
    SlidingWindow window(clock);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      // Time moves before add(), which measures the interval since its previous call; with 0 ms
      // there is no interval to divide by, so the estimates stay.
      clock.advance(milliseconds(step.after_ms));
      window.add(step.position, step.total);
      EXPECT_EQ(window.rate(), step.rate);
      EXPECT_EQ(window.remaining_seconds(), step.remaining);
      // The position is taken over even when the estimates stay: after going back from 1000 to 500
      // it reads 500.
      EXPECT_EQ(window.last_position(), step.position);
    }
  }
}

} // namespace
} // namespace virel
