/*
 * Does the arithmetic of a byte budget per time window. update stores the rate and then starts,
 * stretches or advances the window; budget reads what is left from the same fields, so update has
 * to run first. No method here adds to used: that is left to the caller, which also calls close
 * once the budget is spent.
 */
#include "transport/rate_window.h"

#include <limits>

namespace virel {
namespace {

using u128 = unsigned __int128;

constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinTime = std::numeric_limits<int64_t>::min();

uint64_t saturate_u64(u128 value) noexcept {
  return value > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                      : static_cast<uint64_t>(value);
}

int64_t saturate_length(u128 value) noexcept {
  return value > static_cast<u128>(kMaxTime) ? kMaxTime : static_cast<int64_t>(value);
}

int64_t add_time(int64_t time, int64_t length) noexcept {
  // Compares with the limit less length, because time + length itself could overflow; the result
  // sticks at the limit.
  if (length > 0 && time > kMaxTime - length) return kMaxTime;
  if (length < 0 && time < kMinTime - length) return kMinTime;
  return time + length;
}

u128 ceil_div(u128 numerator, u128 denominator) noexcept {
  return numerator / denominator + (numerator % denominator != 0 ? 1 : 0);
}

} // namespace

uint64_t RateWindow::allowance_of(int64_t length, uint64_t rate) noexcept {
  if (length <= 0) return 0;
  return saturate_u64(static_cast<u128>(length) * rate / kNanosecondsPerSecond);
}

uint64_t RateWindow::budget() const noexcept {
  const uint64_t allowed = allowance();
  return used < allowed ? allowed - used : 0;
}

void RateWindow::update(uint64_t new_rate, int64_t now) noexcept {
  rate = new_rate;
  if (!started) {
    length = base_length;
    started = true;
    used = 0;
    start = now;
  }
  const uint64_t allowed = allowance();
  // Example: 400,000 bytes used and the rate cut to 500,000 allow 250,000, so 0.5 s becomes 0.5 s
  // x 400,000 / 250,000 = 0.8 s.
  if (used > allowed) {
    // Rounded up: a truncated stretch can leave the window one byte short of
    // what it already holds, and the byte a spent budget still lets through
    // would then book two bytes over the allowance.
    u128 stretched = allowed != 0 ? ceil_div(static_cast<u128>(length) * used, allowed)
                                  : ceil_div(static_cast<u128>(used) * kNanosecondsPerSecond, rate != 0 ? rate : 1);
    if (stretched < static_cast<u128>(length)) stretched = static_cast<u128>(length);
    length = saturate_length(stretched);
  }
  const int64_t end = add_time(start, length);
  // After close, start may lie ahead of now; end is then later still, so the new window is left
  // alone.
  if (end < now) {
    length = base_length;
    used = 0;
    start = end;
    if (add_time(end, base_length) < now) start = now;
  }
}

void RateWindow::close() noexcept {
  start = add_time(start, length);
  used = 0;
  length = base_length;
}

} // namespace virel
