#pragma once
// FakeClock: the Clock of tests. Time moves only when the test moves it
// (advance, advance_to_next_wait), so a lock's life of hours or a retry
// window of minutes runs in milliseconds and always in the same order.
//
// Two times, as on a real machine: steady time is the time that passed;
// wall time is steady time plus an offset that jump_wall and set_wall
// change without any time passing (running waits keep their ends, since
// every wait lasts elapsed time).
//
// Waits of any thread (sleep_for, wait_for, ClockTimer and async_sleep) end
// once time has passed their end. A timer's completion is posted to its
// executor, so the test must have that executor run. In auto-advance mode a
// sleep (sleep_for, async_sleep) does not wait: it moves time by its
// duration, as if the sleeper were the only one waiting; the other waits
// still need the test to move time.
//
// Any thread may call any member. Lock order: the waiter's mutex (of
// wait_for), then the clock's.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/clock.h"

namespace virel {

class FakeClock final : public Clock {
public:
  // 2023-11-14 22:13:20 UTC: far from any edge of the ranges that callers
  // convert wall time into.
  static constexpr WallTime kDefaultWallStart{std::chrono::seconds(1'700'000'000)};
  static constexpr SteadyTime kSteadyStart{std::chrono::hours(2000)};

  explicit FakeClock(WallTime wall_start = kDefaultWallStart) : wall_start_(wall_start) {}
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  WallTime wall_now() const override;
  SteadyTime steady_now() const override;
  void sleep_for(Duration duration) override;
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& condition, Duration duration,
                const std::function<bool()>& ready) override;
  void async_sleep(Duration duration, boost::asio::yield_context yield) override;
  void arm(const std::shared_ptr<ClockTimerState>& state, SteadyTime deadline) override;

  // Lets `duration` pass (both times move), ending the waits due by then.
  void advance(Duration duration);
  // Moves the wall clock by `offset` (negative: back) or to `time`, with no
  // time passing.
  void jump_wall(Duration offset);
  void set_wall(WallTime time);
  // The wall time as it would read without any jumps: what a machine whose
  // clock was never set (a server elsewhere) reads.
  WallTime unjumped_wall_now() const;
  // Steady time passed since construction.
  Duration elapsed() const;

  // Waits, in real time of at most real_timeout, until some wait is running
  // that has not ended yet (and whose end is at most `within` away), then
  // lets time pass up to the earliest end among the running waits. Returns
  // the time that passed, or nullopt when no such wait began in time (the
  // test is then failing, not hanging). `within` tells a short time-out
  // from longer waits that may still be running beside it.
  std::optional<Duration> advance_to_next_wait(std::chrono::milliseconds real_timeout = std::chrono::seconds(10),
                                               Duration within = Duration::max());
  // How many waits are running now (armed timers count until they fire).
  std::size_t running_waits() const;

  void set_auto_advance(bool on);
  // Every sleep's duration (sleep_for and async_sleep), in call order.
  std::vector<Duration> sleeps() const;
  Duration slept() const;
  // Called after the n-th sleep (1-based) has ended, outside the clock's
  // lock, on the sleeping thread.
  void on_sleep(std::function<void(std::size_t)> hook);

private:
  struct Wait {
    std::condition_variable_any* condition = nullptr; // wait_for
    std::weak_ptr<ClockTimerState> timer{};           // ClockTimer
    uint64_t generation = 0;
  };
  using Waits = std::multimap<Duration, Wait>;

  // Runs after a sleep has ended; records it and calls the hook.
  void sleep_ended(std::unique_lock<std::mutex>& lock, Duration duration);
  void advance_locked(Duration duration);
  bool live_locked(const Wait& wait) const;
  Waits::const_iterator next_wait_locked() const;

  mutable std::mutex mutex_;
  // Notified when time moves or a wait begins: sleepers and
  // advance_to_next_wait wait on it.
  std::condition_variable changed_;
  const WallTime wall_start_;
  Duration elapsed_{0};
  Duration wall_offset_{0};
  bool auto_advance_ = false;
  Waits waits_; // end of each running wait (elapsed time) -> what to wake
  std::vector<Duration> sleeps_;
  std::function<void(std::size_t)> on_sleep_;
};

} // namespace virel
