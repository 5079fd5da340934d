#pragma once
// Virtual time for storage-lock tests: the clock that a NodeStorageLock
// stand-in reads and the timed waits of the lock guard's refresher. Time
// moves only when the test moves it, so a lock's whole life (creation
// pauses, prolongs every few minutes, expiry) runs in milliseconds and
// always in the same order.
//
// Two readings: now() is the machine's clock, which jump_clock() can set
// back or forward; true_now() is the time that really passed (what a
// service on another machine sees) and ignores jumps. Waits last elapsed
// time, as the guard's real waits do on the steady clock.
//
// Any thread may call any member. Lock order: a guard's mutex, then ours.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "storage/node_storage_lock.h"
#include "storage/node_storage_read_lock_guard.h"

namespace virel::testbed {

class VirtualLockTime final : public NodeStorageLockWaits {
public:
  // 2023-11-14 22:13:20 UTC, a start far from any edge of the tick range.
  static constexpr int64_t kDefaultStart = 1'700'000'000LL * kLockTicksPerSecond;

  explicit VirtualLockTime(int64_t start = kDefaultStart) : start_(start) {}

  int64_t now() const {
    std::lock_guard lock(mutex_);
    return start_ + elapsed_ + offset_;
  }
  int64_t true_now() const {
    std::lock_guard lock(mutex_);
    return start_ + elapsed_;
  }

  // Lets `ticks` of time pass, waking the waits that end by then.
  void advance(int64_t ticks) {
    std::lock_guard lock(mutex_);
    advance_locked(ticks);
  }

  // Sets the machine's clock by `ticks` (negative: back) without time
  // passing; running waits keep their ends.
  void jump_clock(int64_t ticks) {
    std::lock_guard lock(mutex_);
    offset_ += ticks;
  }

  // Waits (in real time, at most real_timeout) until some thread is in a
  // timed wait that has not ended yet, then lets time pass up to the
  // earliest end among those waits. Returns the ticks that passed, or
  // nullopt when no such wait began in time (the test is then failing).
  std::optional<int64_t> advance_to_next_wait(std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    const bool found = waits_changed_.wait_for(lock, real_timeout, [this] {
      return waits_.upper_bound(elapsed_) != waits_.end();
    });
    if (!found) return std::nullopt;
    const int64_t ticks = waits_.upper_bound(elapsed_)->first - elapsed_;
    advance_locked(ticks);
    return ticks;
  }

  // NodeStorageLockWaits. `ready` must not read this clock.
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& condition, int64_t ticks,
                const std::function<bool()>& ready) override {
    if (ticks <= 0) return ready();
    std::unique_lock time_lock(mutex_);
    const int64_t until = elapsed_ + ticks;
    const auto entry = waits_.emplace(until, &condition);
    waits_changed_.notify_all();
    // Both locks are given up together while waiting, so that neither a
    // notify of the guard (under its mutex) nor advance() (under ours) can
    // slip in between a check and the wait.
    BothLocks both{lock, time_lock};
    while (!ready() && elapsed_ < until) condition.wait(both);
    waits_.erase(entry);
    return ready();
  }

private:
  struct BothLocks {
    std::unique_lock<std::mutex>& guard;
    std::unique_lock<std::mutex>& time;
    void lock() {
      guard.lock();
      time.lock();
    }
    void unlock() {
      time.unlock();
      guard.unlock();
    }
  };

  void advance_locked(int64_t ticks) {
    elapsed_ += ticks;
    for (auto it = waits_.begin(); it != waits_.end() && it->first <= elapsed_; ++it) it->second->notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable waits_changed_;
  const int64_t start_;
  int64_t elapsed_ = 0;
  int64_t offset_ = 0;
  // End of each running wait (elapsed ticks) -> the condition it waits on.
  std::multimap<int64_t, std::condition_variable_any*> waits_;
};

} // namespace virel::testbed
