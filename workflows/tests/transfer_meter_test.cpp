// The rate, remaining time and working-set trims of a page's transfers, on a
// fake clock: figures worked out by hand from the reports' bytes and times.
#include "workflows/transfer_meter.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/fake_clock.h"
#include "common/tests/log_capture.h"

namespace vrui::workflows {
namespace {

constexpr uint64_t kMiB = 1ull << 20;

TEST(TransferMeterTest, RateAndTimeLeftFollowTheReportsOnThePagesClock) {
  virel::FakeClock clock;
  TransferMeter meter(clock, clock.steady_now());
  EXPECT_EQ(meter.rate(), 0u);
  EXPECT_EQ(meter.seconds_left(), 0u);
  meter.add(0, 100 * kMiB);
  clock.advance(std::chrono::seconds(2));
  meter.add(20 * kMiB, 100 * kMiB); // 10 MiB a second, 80 MiB to go
  EXPECT_EQ(meter.rate(), 10 * kMiB);
  EXPECT_EQ(meter.seconds_left(), 8u);
  clock.advance(std::chrono::seconds(1));
  meter.add(60 * kMiB, 100 * kMiB); // 40 MiB in the second: the mean of 20 and 40 per report
  EXPECT_EQ(meter.rate(), 30 * kMiB);
  EXPECT_EQ(meter.seconds_left(), 1u);
  clock.advance(std::chrono::seconds(1));
  meter.add(100 * kMiB, 100 * kMiB);
  EXPECT_EQ(meter.seconds_left(), 0u);
}

// A store that stops answering: the reports go on with the same bytes. The
// rate holds for a short pause, then reads 0 with the time left unknown;
// the first bytes after the pause are measured over all of it.
TEST(TransferMeterTest, AStallShowsNoRateAndTheBytesAfterItAreMeasuredOverIt) {
  struct Step {
    int seconds;      // since the report before
    uint64_t written; // MiB of 100
    uint64_t rate;    // bytes per second after it
    uint64_t left;    // seconds
  };
  const Step steps[] = {
      {0, 0, 0, 0},
      {2, 20, 10 * kMiB, 8}, // 10 MiB a second
      {2, 20, 10 * kMiB, 8}, // a pause of 2 s: the estimate holds
      {2, 20, 10 * kMiB, 8}, // 4 s
      {1, 20, 0, 0},         // 5 s without a byte: stalled
      {20, 20, 0, 0},        // and stays so
      // 30 MiB after 26 s: the mean of the steps (20 and 30 MiB) over
      // the 26 s, 50 MiB to go.
      {1, 50, 25 * kMiB / 26, 50 * kMiB / (25 * kMiB / 26)},
      {1, 100, 100 * kMiB / 3, 0}, // the end, 50 MiB in 1 s
  };
  virel::FakeClock clock;
  TransferMeter meter(clock, clock.steady_now());
  int at = 0;
  for (const Step& step : steps) {
    clock.advance(std::chrono::seconds(step.seconds));
    at += step.seconds;
    meter.add(step.written * kMiB, 100 * kMiB);
    EXPECT_EQ(meter.rate(), step.rate) << at << " s";
    EXPECT_EQ(meter.seconds_left(), step.left) << at << " s";
    EXPECT_EQ(meter.stalled(), step.rate == 0 && step.written != 0) << at << " s";
  }
}

// A run that ends part way: its last figures are not kept, and a next
// transfer measures its own bytes.
TEST(TransferMeterTest, AStoppedTransferShowsNoRateUntilBytesMoveAgain) {
  virel::FakeClock clock;
  TransferMeter meter(clock, clock.steady_now());
  meter.add(0, 100 * kMiB);
  clock.advance(std::chrono::seconds(2));
  meter.add(20 * kMiB, 100 * kMiB);
  ASSERT_EQ(meter.rate(), 10 * kMiB);
  meter.stop();
  EXPECT_EQ(meter.rate(), 0u);
  EXPECT_EQ(meter.seconds_left(), 0u);
  EXPECT_TRUE(meter.stalled());
  meter.add(20 * kMiB, 100 * kMiB);
  EXPECT_EQ(meter.rate(), 0u) << "the same bytes: still nothing moves";
  clock.advance(std::chrono::seconds(1));
  meter.add(30 * kMiB, 100 * kMiB);
  EXPECT_NE(meter.rate(), 0u);
  EXPECT_FALSE(meter.stalled());
}

TEST(TransferMeterTest, TheWorkingSetIsTrimmedOnlyOnceAnIntervalHasPassed) {
  virel::testing::LogCapture log;
  virel::FakeClock clock;
  TransferMeter meter(clock, clock.steady_now());
  const auto interval = std::chrono::seconds(300);
  std::vector<int> answers = {0, 5};
  std::vector<virel::Clock::SteadyTime> trims;
  const auto trim = [&] {
    trims.push_back(clock.steady_now());
    const int answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  };
  const virel::Clock::SteadyTime start = clock.steady_now();
  // Reports every 100 s: the interval itself is not more than the interval.
  for (int report = 1; report <= 8; ++report) {
    clock.advance(std::chrono::seconds(100));
    meter.trim_when_due(interval, trim, "working set trimmed", "working set not trimmed");
  }
  ASSERT_EQ(trims.size(), 2u);
  EXPECT_EQ(trims[0] - start, std::chrono::seconds(400));
  EXPECT_EQ(trims[1] - start, std::chrono::seconds(800));
  EXPECT_EQ(log.count("working set trimmed"), 1u);
  EXPECT_EQ(log.count("working set not trimmed " + std::system_category().message(5)), 1u);
}

} // namespace
} // namespace vrui::workflows
