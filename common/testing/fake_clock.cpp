#include "common/testing/fake_clock.h"

#include <utility>

#include <boost/asio/post.hpp>

namespace virel {
namespace {

// Both locks of wait_for are given up together while it waits, so that
// neither a notify of the waiter's side (under its mutex) nor an advance
// (under the clock's) can slip in between a check and the wait.
struct BothLocks {
  std::unique_lock<std::mutex>& outer;
  std::unique_lock<std::mutex>& clock;
  void lock() {
    outer.lock();
    clock.lock();
  }
  void unlock() {
    clock.unlock();
    outer.unlock();
  }
};

} // namespace

Clock::WallTime FakeClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(elapsed_ + wall_offset_);
}

Clock::WallTime FakeClock::unjumped_wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(elapsed_);
}

Clock::SteadyTime FakeClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return kSteadyStart + std::chrono::duration_cast<SteadyTime::duration>(elapsed_);
}

Clock::Duration FakeClock::elapsed() const {
  std::lock_guard lock(mutex_);
  return elapsed_;
}

void FakeClock::advance(Duration duration) {
  std::lock_guard lock(mutex_);
  advance_locked(duration);
}

void FakeClock::jump_wall(Duration offset) {
  std::lock_guard lock(mutex_);
  wall_offset_ += offset;
}

void FakeClock::set_wall(WallTime time) {
  std::lock_guard lock(mutex_);
  wall_offset_ = time - wall_start_ - elapsed_;
}

void FakeClock::set_auto_advance(bool on) {
  std::lock_guard lock(mutex_);
  auto_advance_ = on;
}

std::vector<Clock::Duration> FakeClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

Clock::Duration FakeClock::slept() const {
  std::lock_guard lock(mutex_);
  Duration total{0};
  for (Duration sleep : sleeps_) total += sleep;
  return total;
}

void FakeClock::on_sleep(std::function<void(std::size_t)> hook) {
  std::lock_guard lock(mutex_);
  on_sleep_ = std::move(hook);
}

void FakeClock::advance_locked(Duration duration) {
  if (duration > Duration::zero()) elapsed_ += duration;
  for (auto it = waits_.begin(); it != waits_.end() && it->first <= elapsed_;) {
    if (it->second.condition != nullptr) {
      // The waiter takes its own entry out once it has woken.
      it->second.condition->notify_all();
      ++it;
    } else if (it->second.generation != 0) {
      ClockTimerState::expire(it->second.timer, it->second.generation);
      it = waits_.erase(it);
    } else {
      ++it; // a sleeper's entry, which it takes out itself
    }
  }
  changed_.notify_all();
}

bool FakeClock::live_locked(const Wait& wait) const {
  if (wait.condition != nullptr || wait.generation == 0) return true;
  const std::shared_ptr<ClockTimerState> timer = wait.timer.lock();
  return timer && timer->generation.load() == wait.generation;
}

FakeClock::Waits::const_iterator FakeClock::next_wait_locked() const {
  for (auto it = waits_.upper_bound(elapsed_); it != waits_.end(); ++it) {
    if (live_locked(it->second)) return it;
  }
  return waits_.end();
}

std::size_t FakeClock::running_waits() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (auto it = waits_.upper_bound(elapsed_); it != waits_.end(); ++it) {
    if (live_locked(it->second)) ++count;
  }
  return count;
}

std::optional<Clock::Duration> FakeClock::advance_to_next_wait(std::chrono::milliseconds real_timeout,
                                                               Duration within) {
  std::unique_lock lock(mutex_);
  const bool found = changed_.wait_for(lock, real_timeout, [this, within] {
    const auto next = next_wait_locked();
    return next != waits_.end() && next->first - elapsed_ <= within;
  });
  if (!found) return std::nullopt;
  const Duration step = next_wait_locked()->first - elapsed_;
  advance_locked(step);
  return step;
}

void FakeClock::sleep_ended(std::unique_lock<std::mutex>& lock, Duration duration) {
  sleeps_.push_back(duration);
  const std::size_t count = sleeps_.size();
  std::function<void(std::size_t)> hook = on_sleep_;
  lock.unlock();
  if (hook) hook(count);
}

void FakeClock::sleep_for(Duration duration) {
  std::unique_lock lock(mutex_);
  if (duration <= Duration::zero()) return;
  if (auto_advance_) {
    advance_locked(duration);
  } else {
    const Duration until = elapsed_ + duration;
    // A sleeper's entry: no condition of its own, no timer (generation 0).
    const auto entry = waits_.emplace(until, Wait{});
    changed_.notify_all();
    changed_.wait(lock, [&] { return elapsed_ >= until; });
    waits_.erase(entry);
  }
  sleep_ended(lock, duration);
}

bool FakeClock::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& condition, Duration duration,
                         const std::function<bool()>& ready) {
  if (duration <= Duration::zero()) return ready();
  std::unique_lock clock_lock(mutex_);
  const Duration until = elapsed_ + duration;
  const auto entry = waits_.emplace(until, Wait{&condition});
  changed_.notify_all();
  BothLocks both{lock, clock_lock};
  while (!ready() && elapsed_ < until) condition.wait(both);
  waits_.erase(entry);
  return ready();
}

void FakeClock::async_sleep(Duration duration, boost::asio::yield_context yield) {
  if (duration <= Duration::zero()) return;
  std::unique_lock lock(mutex_);
  if (auto_advance_) {
    advance_locked(duration);
    sleep_ended(lock, duration);
    // Still a suspension, as a timer's would be: other coroutines run.
    boost::asio::post(yield);
    return;
  }
  lock.unlock();
  Clock::async_sleep(duration, yield);
  lock.lock();
  sleep_ended(lock, duration);
}

void FakeClock::arm(const std::shared_ptr<ClockTimerState>& state, SteadyTime deadline) {
  // Park the real timer where it never fires; the clock ends the wait.
  state->timer.expires_at(SteadyTime::max());
  const uint64_t generation = state->generation.load();
  std::lock_guard lock(mutex_);
  const Duration end = deadline - kSteadyStart;
  if (end <= elapsed_) {
    ClockTimerState::expire(state, generation);
    return;
  }
  waits_.emplace(end, Wait{nullptr, state, generation});
  changed_.notify_all();
}

} // namespace virel
