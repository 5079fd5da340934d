#pragma once
// Clock: the one source of time for code that tests must be able to drive.
// It reads two times and waits three ways:
//  - wall_now(): the machine's calendar clock (request dates, lock times,
//    the correction against a server's clock). It may jump either way.
//  - steady_now(): elapsed time for deadlines, retry windows and pacing. It
//    never jumps; a jump of the wall clock leaves it alone.
//  - sleep_for blocks the calling thread; wait_for waits on a condition
//    variable with a predicate, woken early by the condition's notify;
//    ClockTimer (and async_sleep, built on it) waits on an executor without
//    holding the I/O thread. All three last elapsed (steady) time.
//
// system_clock() is the real one, shared by the whole process; the fake for
// tests is common/testing/fake_clock.h (FakeClock), where time moves only
// when the test moves it. Code keeps a Clock& that defaults to
// system_clock(); the clock must outlive everything that holds it.
//
// Every member may be called from any thread at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace virel {

class ClockTimer;

// The shared part of one ClockTimer, which a clock arms. `generation` counts
// the timer's arms and cancels, so that a clock's late expiry of an earlier
// arm is told from the current one.
struct ClockTimerState {
  explicit ClockTimerState(const boost::asio::any_io_executor& executor) : timer(executor) {}

  boost::asio::steady_timer timer;
  std::atomic<uint64_t> generation{0};
  uint64_t expired = 0; // the generation whose deadline passed; timer's executor only

  // For clocks whose time is not the steady clock's: ends the arm
  // `generation` as if its deadline had passed (a pending wait completes
  // with success, a later one at once). Posted to the timer's executor, so
  // it may be called from any thread, also after the timer is gone.
  static void expire(const std::weak_ptr<ClockTimerState>& state, uint64_t generation);
};

class Clock {
public:
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;

  virtual WallTime wall_now() const = 0;
  virtual SteadyTime steady_now() const = 0;

  // Blocks the calling thread for `duration` (zero or less: returns).
  virtual void sleep_for(Duration duration) = 0;

  // Called with `lock` held; waits on `condition` (which the other side
  // notifies under that lock) until ready() holds or `duration` has passed,
  // checking ready() under the lock after every wake-up. Returns ready().
  // Zero or negative durations do not wait. ready() must not read this
  // clock (a fake checks it under its own lock).
  virtual bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& condition, Duration duration,
                        const std::function<bool()>& ready) = 0;

  // Suspends the calling coroutine for `duration` on a timer of its
  // executor; the thread runs other work meanwhile.
  virtual void async_sleep(Duration duration, boost::asio::yield_context yield);

  // ClockTimer's hook: makes state.timer's pending and later waits complete
  // once this clock's steady time reaches deadline. Called on the timer's
  // executor, after the generation has moved on.
  virtual void arm(const std::shared_ptr<ClockTimerState>& state, SteadyTime deadline) = 0;
};

// The real clocks of the machine (std::chrono::system_clock and
// steady_clock). Lives for the whole process.
Clock& system_clock();

// A one-shot timer on a Clock's steady time, used as boost::asio's
// steady_timer is: expires_at/expires_after cancel a pending wait (it
// completes with operation_aborted), async_wait completes with success once
// the deadline passes, cancel ends a pending wait with operation_aborted.
// Like an asio timer, one object is used on its executor only; the clock
// must outlive it.
class ClockTimer {
public:
  ClockTimer(Clock& clock, const boost::asio::any_io_executor& executor)
      : clock_(&clock), state_(std::make_shared<ClockTimerState>(executor)) {}
  ~ClockTimer() { state_->timer.cancel(); }
  ClockTimer(const ClockTimer&) = delete;
  ClockTimer& operator=(const ClockTimer&) = delete;

  void expires_at(Clock::SteadyTime deadline) {
    ++state_->generation;
    clock_->arm(state_, deadline);
  }
  // A duration past the end of the clock's range waits for good.
  void expires_after(Clock::Duration duration) {
    const Clock::SteadyTime now = clock_->steady_now();
    expires_at(duration >= Clock::SteadyTime::max() - now ? Clock::SteadyTime::max() : now + duration);
  }

  // Returns the number of waits it ended (0 or 1, as asio's timer counts).
  std::size_t cancel() {
    ++state_->generation;
    return state_->timer.cancel();
  }

  template <typename Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { start_wait(std::move(handler)); }, token);
  }

  boost::asio::any_io_executor get_executor() const { return state_->timer.get_executor(); }

private:
  template <typename Handler>
  void start_wait(Handler handler) {
    auto executor = boost::asio::get_associated_executor(handler, state_->timer.get_executor());
    const uint64_t generation = state_->generation.load();
    state_->timer.async_wait(boost::asio::bind_executor(
        executor, [state = state_, generation, handler = std::move(handler)](boost::system::error_code ec) mutable {
          // A clock that drives the timer by hand ends the wait by cancelling it.
          if (ec == boost::asio::error::operation_aborted && state->expired == generation &&
              state->generation.load() == generation) {
            ec = boost::system::error_code();
          }
          std::move(handler)(ec);
        }));
  }

  Clock* clock_;
  std::shared_ptr<ClockTimerState> state_;
};

} // namespace virel
