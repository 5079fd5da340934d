#pragma once
// RetryBackoff: the retry state of one call of an S3 request executor, kept
// across all attempts of that call. When a retried attempt fails, the
// executor calls on_failure from inside its catch clause: it either sets the
// delay before the next attempt or, once the retry window is over, rethrows
// the caught exception. Then sleep (blocking, caller's thread) or
// async_sleep (coroutine: a timer, the I/O thread is not blocked) waits that
// delay, in steps of at most one second with the callback (a cancellation
// check, which ends the wait by throwing) before each step and at the end.
//
// The policy: the first failure opens the window and retries at once; later
// failures wait the base delay while the internet is reachable, and back off
// exponentially (base x 2^n, n up to 4, never above 300 s) while it is not,
// pushing the window start forward to each such failure, so a call gives up
// only after a whole window of failures while online. A machine wake-up
// reported after the window opened (NodeRuntimeInformation) reopens it.
//
// The internet check is injectable: a hook per back-off, else the
// process-wide check (set_backoff_internet_check), which until the
// application installs the real one assumes the machine is online. The
// window and the waits run on a Clock (the process clock unless a hook gives
// one: a fake clock in tests).
//
// From its first failure on, a back-off is a wait for the store
// (s3/store_retry_status.h) with its next attempt's time, until the last
// copy of it goes.
//
// A RetryBackoff is a plain value owned by one executor call and used by
// one thread (or one coroutine) at a time.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/spawn.hpp>

#include "common/clock.h"
#include "s3/store_retry_status.h"

namespace virel {

inline constexpr std::chrono::seconds kRetryBackoffMaxDelay{300};
inline constexpr int32_t kRetryBackoffMaxExponent = 4;
inline constexpr std::chrono::seconds kRetryBackoffStep{1};

struct RetryBackoffHooks {
  // Empty members take the real ones: system_clock(), the process-wide
  // check. The clock must outlive the back-off.
  Clock* clock = nullptr;
  std::function<bool()> internet_check{};
};

// The process-wide internet check of the back-off: true when the machine
// can reach the internet. An empty function restores the default, which
// assumes it can (the real check lives with the HTTP clients, which the
// application wires in at start-up). Any thread; the check itself may block.
void set_backoff_internet_check(std::function<bool()> check);
bool backoff_internet_check();

class RetryBackoff {
public:
  using TimePoint = Clock::SteadyTime;
  using Callback = std::function<void()>;

  RetryBackoff(std::chrono::nanoseconds base_delay, std::chrono::nanoseconds window, std::string name,
               RetryBackoffHooks hooks = {});

  // Inside the catch clause of a failed attempt: what is the failure's text,
  // error the caught exception. Returns with delay() set for the next wait,
  // or rethrows error when the window is over.
  void on_failure(const std::string& what, std::exception_ptr error);

  // Waits delay() on the calling thread; callback (may be empty) runs before
  // each step and once at the end, and its exception leaves unchanged.
  void sleep(const Callback& callback = {});
  // The same in a coroutine, on a timer.
  void async_sleep(const Callback& callback, boost::asio::yield_context yield);

  std::chrono::nanoseconds window() const noexcept { return window_; }
  std::chrono::nanoseconds base_delay() const noexcept { return base_delay_; }
  TimePoint window_start() const noexcept { return window_start_; }
  bool started() const noexcept { return started_; }
  std::chrono::nanoseconds delay() const noexcept { return delay_; }
  const std::string& name() const noexcept { return name_; }
  int32_t backoff_exponent() const noexcept { return backoff_exponent_; }

private:
  TimePoint now() const;
  bool online() const;
  void log_wait() const;

  std::chrono::nanoseconds window_;
  std::chrono::nanoseconds base_delay_;
  Clock& clock_;
  TimePoint window_start_{};
  bool started_ = false;
  std::chrono::nanoseconds delay_;
  std::string name_;
  int32_t backoff_exponent_ = 0;
  RetryBackoffHooks hooks_;
  std::shared_ptr<StoreRetryWait> wait_; // from the first failure on
};

} // namespace virel
