#pragma once
// The progress figure of a 7-Zip packing run, which the archive action
// keeps in its bytes_written: nothing for the first 10 s of the run (the
// tool's first output is its banner), then one more for each piece of
// output the tool writes, back to 51 after 96 (the tool gives no total to
// measure against, so the figure cycles rather than stopping short of the
// end), and 100 once the run is over.
//
// One packing run, on its thread; the clock must outlive the object.

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/clock.h"

namespace ImageRestoreLib {

class PackingProgress {
public:
  static constexpr auto kQuietPeriod = std::chrono::milliseconds(10'000);

  // The run starts now.
  explicit PackingProgress(virel::Clock& clock) : clock_(clock), start_(clock.steady_now()) {}

  // A piece of the tool's output came: the figure to report, or none while
  // the quiet period lasts.
  std::optional<uint64_t> on_output() {
    std::optional<uint64_t> report;
    if (clock_.steady_now() - start_ > kQuietPeriod) report = ++figure_;
    if (figure_ > 95) figure_ = 50;
    return report;
  }
  static constexpr uint64_t finished() { return 100; }

private:
  virel::Clock& clock_;
  const virel::Clock::SteadyTime start_;
  uint64_t figure_ = 0;
};

} // namespace ImageRestoreLib
