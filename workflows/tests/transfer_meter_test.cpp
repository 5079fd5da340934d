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
