/*
 * Converts between the clock's time types and 100 ns lock ticks, and gives lock types their text.
 */
#include "storage/node_storage_lock.h"

#include <algorithm>
#include <chrono>

namespace virel {

const char* lock_type_text(LockType type) noexcept {
  switch (type) {
    case LockType::read_lock: return "read lock";
    case LockType::write_lock: return "write lock";
    case LockType::delete_lock: return "delete lock";
  }
  return "<invalid lock type>";
}

namespace {
using Ticks = std::chrono::duration<int64_t, std::ratio<1, kLockTicksPerSecond>>;
} // namespace

int64_t lock_ticks(Clock::WallTime time) noexcept {
  // The cast drops any part of a tick, toward zero: 250 ns becomes 2 ticks.
  return std::chrono::duration_cast<Ticks>(time.time_since_epoch()).count();
}

Clock::Duration lock_duration_of(int64_t ticks) noexcept {
  constexpr int64_t kLongest = std::chrono::duration_cast<Ticks>(Clock::Duration::max()).count();
  constexpr int64_t kShortest = std::chrono::duration_cast<Ticks>(Clock::Duration::min()).count();
  // The clamp must come before the cast, which multiplies the count when the clock's unit is finer
  // than a tick and could then overflow.
  return std::chrono::duration_cast<Clock::Duration>(Ticks(std::clamp(ticks, kShortest, kLongest)));
}

} // namespace virel
