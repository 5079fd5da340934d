#pragma once
// LogThrottle: bounds how many lines one kind of warning writes, so that
// whoever can provoke it (a page, a peer on the loopback port) cannot fill
// the log and push its earlier lines out. Up to `lines` are let through per
// `window` of the clock's steady time; the ones held back are counted and
// handed to the first line let through after them, which says how many
// went unlogged.
//
// Threads: one thread at a time (the owner's).

#include <cstddef>

#include "common/clock.h"

namespace vrui::pages {

class LogThrottle {
public:
  LogThrottle(virel::Clock& clock, std::size_t lines, virel::Clock::Duration window)
      : clock_(clock), lines_(lines), window_(window) {}

  // True when a line may be written now. held_back is then the number of
  // lines held back since the last one let through (0 otherwise).
  bool admit(std::size_t& held_back) {
    const auto now = clock_.steady_now();
    if (used_ == 0 || now - window_start_ >= window_) {
      window_start_ = now;
      used_ = 0;
    }
    if (used_ >= lines_) {
      ++held_back_;
      held_back = 0;
      return false;
    }
    ++used_;
    held_back = held_back_;
    held_back_ = 0;
    return true;
  }

private:
  virel::Clock& clock_;
  const std::size_t lines_;
  const virel::Clock::Duration window_;
  virel::Clock::SteadyTime window_start_{};
  std::size_t used_ = 0;
  std::size_t held_back_ = 0;
};

} // namespace vrui::pages
