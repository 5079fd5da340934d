#pragma once
// SlidingWindow: transfer rate and remaining time from a stream of progress
// positions, smoothed over the last few steps.
//
// add belongs to one thread (a page's progress handler); rate(),
// remaining_seconds() and last_position() may be read from any thread at any
// time. Time is the steady time of a Clock (system_clock() unless one is
// given; the fake in tests), which must outlive the window.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>

#include "common/clock.h"

namespace virel {

class SlidingWindow {
public:
  explicit SlidingWindow(Clock& clock = system_clock());

  // Records a progress position out of total (same unit, bytes). A position
  // that did not advance, or a call within the same millisecond as the last
  // one, records no sample and keeps the estimates. Remaining time is 0 once
  // position has reached total; while the rate reads 0 (less than one unit
  // per second) the remaining time cannot be worked out and keeps its last
  // estimate.
  void add(uint64_t position, uint64_t total);

  // Records sample (dropping the oldest when capacity samples are held) and
  // returns the mean over the held samples: with more samples than window,
  // the mean of the means of every run of window consecutive samples.
  // Throws zuz_error "Invalid window size" for a window of 0 or less.
  uint64_t average(uint64_t sample, int window, int capacity);

  uint64_t rate() const noexcept { return rate_.load(); } // units per second
  uint64_t remaining_seconds() const noexcept { return remaining_seconds_.load(); }
  uint64_t last_position() const noexcept { return last_position_.load(); }

private:
  static constexpr int kWindow = 3;
  static constexpr int kCapacity = 13;

  Clock& clock_;
  std::deque<uint64_t> samples_;
  Clock::SteadyTime last_time_{};
  bool started_ = false;
  std::atomic<uint64_t> last_position_{0};
  std::atomic<uint64_t> rate_{0};
  std::atomic<uint64_t> remaining_seconds_{0};
};

} // namespace virel
