#include "common/clock.h"

#include <algorithm>
#include <limits>
#include <thread>

#include <boost/asio/post.hpp>

namespace virel {
namespace {

class SystemClock final : public Clock {
public:
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }

  void sleep_for(Duration duration) override {
    if (duration > Duration::zero()) std::this_thread::sleep_for(duration);
  }

  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& condition, Duration duration,
                const std::function<bool()>& ready) override {
    if (duration <= Duration::zero()) return ready();
    return condition.wait_until(lock, deadline_after(duration), ready);
  }

  void arm(const std::shared_ptr<ClockTimerState>& state, SteadyTime deadline) override {
    state->timer.expires_at(deadline);
  }

private:
  // Durations of years (a lock's "forever") would overflow the steady
  // clock's nanoseconds when added to now; such a deadline is never reached
  // in practice, so it is clamped.
  static SteadyTime deadline_after(Duration duration) {
    const SteadyTime now = std::chrono::steady_clock::now();
    const Duration room = SteadyTime::max() - now;
    return duration >= room ? SteadyTime::max() : now + duration;
  }
};

} // namespace

void ClockTimerState::expire(const std::weak_ptr<ClockTimerState>& state, uint64_t generation) {
  std::shared_ptr<ClockTimerState> alive = state.lock();
  if (!alive) return;
  boost::asio::post(alive->timer.get_executor(), [state, generation] {
    std::shared_ptr<ClockTimerState> timer = state.lock();
    if (!timer || timer->generation.load() != generation) return;
    timer->expired = generation;
    // Setting an expiry in the past ends a pending wait (as a cancel, which
    // ClockTimer reads as the deadline passing) and lets a later one
    // complete at once.
    timer->timer.expires_at(Clock::SteadyTime::min());
  });
}

void Clock::async_sleep(Duration duration, boost::asio::yield_context yield) {
  if (duration <= Duration::zero()) return;
  ClockTimer timer(*this, yield.handler_.get_executor());
  timer.expires_after(duration);
  boost::system::error_code ignored;
  timer.async_wait(yield[ignored]);
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

} // namespace virel
