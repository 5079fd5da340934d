#pragma once
// TransferMeter: what the restore and download pages show of the transfer
// under way (a volume restored, a file downloaded) besides its bytes: the
// rate and the remaining time, smoothed over the last few reports, and the
// process's working-set trims that a long transfer is given at most once
// per interval.
//
// Threads: add and trim_when_due belong to the thread that runs the plan
// (the page's observer); rate and seconds_left may be read from any thread
// at any time. The clock must outlive the meter.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/clock.h"
#include "common/sliding_window.h"

namespace vrui::workflows {

class TransferMeter {
public:
  // The first trim is due once more than an interval has passed since
  // `since`.
  TransferMeter(virel::Clock& clock, virel::Clock::SteadyTime since);

  static constexpr std::chrono::seconds kStalledAfter{5};

  // Records that written of total bytes are done. One meter follows the
  // page's transfers one after the other.
  void add(uint64_t written, uint64_t total);

  // Bytes per second; 0 while stalled.
  uint64_t rate() const noexcept { return stalled_.load() ? 0 : window_.rate(); }
  // 0 once a transfer reached its total, and while stalled.
  uint64_t seconds_left() const noexcept { return stalled_.load() ? 0 : window_.remaining_seconds(); }
  bool stalled() const noexcept { return stalled_.load(); }
  // The transfer ended (the run is over, however it went): rate and time
  // left read 0, as while stalled, until bytes move again. Any thread, once
  // the plan's thread adds no more.
  void stop() noexcept { stalled_ = true; }

  // When more than interval has passed since the last trim, empties the
  // process's working set through trim (0, or the system's error number)
  // and logs the outcome: done_text, or failed_text, a blank and the
  // system's text for the error. Either way the next trim is an interval
  // away.
  void trim_when_due(virel::Clock::Duration interval, const std::function<int()>& trim, std::string_view done_text,
                     std::string_view failed_text);

private:
  virel::Clock& clock_;
  virel::SlidingWindow window_;
  virel::Clock::SteadyTime last_trim_;
  bool started_ = false;                  // the plan's thread
  uint64_t last_written_ = 0;             // the plan's thread
  virel::Clock::SteadyTime last_moved_{}; // the plan's thread
  std::atomic<bool> stalled_{false};
};

} // namespace vrui::workflows
