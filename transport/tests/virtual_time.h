#pragma once
// Virtual time for the pacing tests: a clock that only moves when the test
// (or a sleeping caller) moves it, and timers that fire when it passes their
// expiry. Completions are posted to the handler's associated executor, as
// Boost.Asio does; the test runs its io_context to deliver them.
//
// One thread: the test's.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace virel::testing {

// A move-only void(error_code) callable.
class WaitCallback {
public:
  WaitCallback() = default;
  template <typename F>
  explicit WaitCallback(F f) : impl_(std::make_unique<Model<F>>(std::move(f))) {}
  explicit operator bool() const noexcept { return impl_ != nullptr; }
  void operator()(boost::system::error_code ec) {
    auto impl = std::move(impl_);
    impl->call(ec);
  }

private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void call(boost::system::error_code ec) = 0;
  };
  template <typename F>
  struct Model : Concept {
    explicit Model(F f) : f(std::move(f)) {}
    void call(boost::system::error_code ec) override { f(ec); }
    F f;
  };
  std::unique_ptr<Concept> impl_;
};

struct VirtualTimerState {
  std::optional<int64_t> expiry;
  WaitCallback pending;
  int waits = 0;  // async_wait calls so far
};

struct VirtualTimeState {
  int64_t now = 0;
  std::vector<int64_t> sleeps;  // targets of sleep_until, in order
  std::vector<std::weak_ptr<VirtualTimerState>> timers;

  // Moves the clock to time and fires every pending wait that is due.
  void advance_to(int64_t time) {
    if (time > now) now = time;
    for (auto& weak : timers) {
      auto timer = weak.lock();
      if (timer && timer->pending && timer->expiry && *timer->expiry <= now) timer->pending(boost::system::error_code());
    }
  }
  // Earliest expiry of a pending wait, if any.
  std::optional<int64_t> next_expiry() const {
    std::optional<int64_t> next;
    for (const auto& weak : timers) {
      auto timer = weak.lock();
      if (timer && timer->pending && timer->expiry && (!next || *timer->expiry < *next)) next = timer->expiry;
    }
    return next;
  }
};

class VirtualTimer {
public:
  VirtualTimer(std::shared_ptr<VirtualTimeState> time, boost::asio::any_io_executor executor)
      : time_(std::move(time)), executor_(std::move(executor)), state_(std::make_shared<VirtualTimerState>()) {
    time_->timers.push_back(state_);
  }

  void expires_at(int64_t time) {
    cancel();
    state_->expiry = time;
  }
  template <typename Handler>
  void async_wait(Handler&& handler) {
    ++state_->waits;
    auto executor = boost::asio::get_associated_executor(handler, executor_);
    state_->pending = WaitCallback([executor, h = std::move(handler)](boost::system::error_code ec) mutable {
      boost::asio::post(executor, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    });
  }
  std::size_t cancel() {
    if (!state_->pending) return 0;
    state_->pending(boost::asio::error::operation_aborted);
    return 1;
  }

  const VirtualTimerState& state() const noexcept { return *state_; }

private:
  std::shared_ptr<VirtualTimeState> time_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<VirtualTimerState> state_;
};

// The Clock of RateLimitedStream on virtual time. Copies share one time.
class VirtualClock {
public:
  using timer_type = VirtualTimer;

  VirtualClock() : time_(std::make_shared<VirtualTimeState>()) {}

  int64_t now() const noexcept { return time_->now; }
  void sleep_until(int64_t time) const {
    time_->sleeps.push_back(time);
    time_->advance_to(time);
  }
  timer_type make_timer(const boost::asio::any_io_executor& executor) const { return timer_type(time_, executor); }

  VirtualTimeState& time() const noexcept { return *time_; }
  const std::shared_ptr<VirtualTimeState>& shared_time() const noexcept { return time_; }

private:
  std::shared_ptr<VirtualTimeState> time_;
};

} // namespace virel::testing
