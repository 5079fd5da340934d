#pragma once
// SteadyPacingClock: the time source of RateLimitedStream. It reads the
// steady clock in nanoseconds, sleeps the calling thread for the synchronous
// path and makes the timer that delays asynchronous completions.
//
// A replacement (virtual time in tests) offers the same three operations and
// a timer_type with expires_at(nanoseconds), async_wait(handler) and
// cancel(), where setting the expiry cancels a pending wait (which then
// completes with operation_aborted) as Boost.Asio's timers do.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace virel {

class SteadyPacingTimer {
public:
  explicit SteadyPacingTimer(const boost::asio::any_io_executor& executor) : timer_(executor) {}

  void expires_at(int64_t nanoseconds) {
    timer_.expires_at(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(nanoseconds))));
  }
  template <typename WaitHandler>
  void async_wait(WaitHandler&& handler) {
    timer_.async_wait(std::forward<WaitHandler>(handler));
  }
  std::size_t cancel() { return timer_.cancel(); }

private:
  boost::asio::steady_timer timer_;
};

struct SteadyPacingClock {
  using timer_type = SteadyPacingTimer;

  static int64_t now() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  static void sleep_until(int64_t nanoseconds) {
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(nanoseconds))));
  }
  static timer_type make_timer(const boost::asio::any_io_executor& executor) { return timer_type(executor); }
};

} // namespace virel
