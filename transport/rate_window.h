#pragma once
// RateWindow: the byte budget of one rate-limited connection for the current
// time window (both directions together). Times are steady-clock nanoseconds,
// rates bytes per second, counts bytes.
//
// The arithmetic runs in 128 bits and saturates, so no rate or count can
// overflow it; results are exact wherever the 64-bit products fit. A plain
// value: the owning stream uses it from one chain of operations at a time.

#include <cstdint>

namespace virel {

inline constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
inline constexpr int64_t kRateWindowLength = 500'000'000; // 0.5 s

struct RateWindow {
  int64_t base_length = kRateWindowLength; // set at construction only
  bool started = false;
  uint64_t rate = 0; // the rate last given to update
  int64_t start = 0;
  int64_t length = 0; // base_length, or more after a stretch
  uint64_t used = 0;  // bytes moved in this window, reads and writes

  // Bytes the rate allows in a window of length: length x rate / 1e9,
  // truncated.
  static uint64_t allowance_of(int64_t length, uint64_t rate) noexcept;
  uint64_t allowance() const noexcept { return allowance_of(length, rate); }
  // What a paced transfer may still move: allowance - used, 0 when used up.
  uint64_t budget() const noexcept;

  // Brings the window up to date for a paced transfer at rate (> 0) at now:
  // starts it, stretches it when the rate has dropped below what was already
  // moved, and moves on to a new window once it has ended (to the old end
  // when it ended at most one base length ago, else to now).
  //
  // The stretch rounds up, so the stretched window always allows at least
  // the bytes it holds; with a zero allowance (a rate below 2 bytes per
  // second at the base length) the window is made long enough for its bytes
  // at the rate, and pacing goes on.
  void update(uint64_t new_rate, int64_t now) noexcept;

  // Ends the window after a transfer used its whole budget: the next one
  // begins where this one ends, at the base length, with nothing used.
  void close() noexcept;
};

} // namespace virel
