/*
 * Decides after each failed attempt whether a call may try again and how long it waits first.
 * on_failure picks the delay and either returns or rethrows the error; the caller then runs sleep
 * or async_sleep, which wait that delay in short steps. The state belongs to one back-off object,
 * except for the process-wide internet check, which is kept behind a mutex and used when no hook
 * is given.
 */
#include "s3/retry_backoff.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "common/logging.h"
#include "common/service_registry.h"
#include "s3/node_runtime_information.h"

namespace virel {

namespace {

// A function-local static is built on first use, so the check can be installed even while other
// static objects are being initialised.
std::mutex& internet_check_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const std::function<bool()>>& internet_check_slot() {
  static std::shared_ptr<const std::function<bool()>> slot;
  return slot;
}

// Without the service, or without a recorded wake-up, the answer is false and the window stays as
// it is.
bool woke_up_after(RetryBackoff::TimePoint window_start) {
  if (!has_service<NodeRuntimeInformation>()) return false;
  NodeRuntimeInformation* information = get_service<NodeRuntimeInformation>();
  if (information == nullptr) return false;
  const std::optional<RetryBackoff::TimePoint> woke = information->wake_up_time();
  return woke && *woke > window_start;
}

} // namespace

void set_backoff_internet_check(std::function<bool()> check) {
  std::shared_ptr<const std::function<bool()>> installed;
  if (check) installed = std::make_shared<const std::function<bool()>>(std::move(check));
  std::lock_guard<std::mutex> lock(internet_check_mutex());
  internet_check_slot() = std::move(installed);
}

bool backoff_internet_check() {
  std::shared_ptr<const std::function<bool()>> check;
  {
    // The lock covers only the copy. The check may block, so it runs unlocked, and the copied
    // pointer keeps it alive if another thread installs a new one meanwhile.
    std::lock_guard<std::mutex> lock(internet_check_mutex());
    check = internet_check_slot();
  }
  // Without the application's check the machine is taken to be online: the
  // back-off then waits the base delay and gives up after one window.
  if (!check) return true;
  return (*check)();
}

RetryBackoff::RetryBackoff(std::chrono::nanoseconds base_delay, std::chrono::nanoseconds window, std::string name,
                           RetryBackoffHooks hooks)
    : window_(window),
      base_delay_(base_delay),
      clock_(hooks.clock != nullptr ? *hooks.clock : system_clock()),
      delay_(base_delay),
      name_(std::move(name)),
      hooks_(std::move(hooks)) {}

RetryBackoff::TimePoint RetryBackoff::now() const { return clock_.steady_now(); }

bool RetryBackoff::online() const {
  // A check that fails is an answer too: no connection could be shown.
  try {
    return hooks_.internet_check ? hooks_.internet_check() : backoff_internet_check();
  } catch (const std::exception& error) {
    log_error("internet connection check failed: {}", error.what());
  } catch (...) {
    log_error("internet connection check failed");
  }
  return false;
}

void RetryBackoff::on_failure(const std::string& what, std::exception_ptr error) {
  const TimePoint at = now();
  std::chrono::nanoseconds candidate = base_delay_;
  bool restart = false;
  const char* suffix = "";
  if (!started_) {
    restart = true;
  } else if (woke_up_after(window_start_)) {
    restart = true;
    suffix = " after machine woke up";
  } else if (online()) {
    // The window start stays where it is, so time spent failing while online counts towards giving
    // up. The next offline failure starts again from the base delay.
    backoff_exponent_ = 0;
  } else {
    // With a base of 2 s, successive offline failures wait 2, 4, 8, 16 and 32 s, then stay at 32.
    // With a base of 100 s they wait 100 and 200 s, then 300, because 100 exceeds 300 / 4.
    const int32_t n = std::min(backoff_exponent_, kRetryBackoffMaxExponent);
    const std::chrono::nanoseconds cap = kRetryBackoffMaxDelay;
    // base x 2^n without overflow: a base above cap / 2^n is capped anyway.
    candidate = base_delay_ > cap / (int64_t{1} << n) ? cap : std::min(base_delay_ * (int64_t{1} << n), cap);
    if (backoff_exponent_ < kRetryBackoffMaxExponent) ++backoff_exponent_;
    // Moving the start to this failure makes the window test below pass, so an offline failure
    // does not end the call.
    window_start_ = at;
  }
  if (restart) {
    log_debug("error {} {} -- setting retry start time{}", name_, what, suffix);
    window_start_ = at;
    started_ = true;
    // A zero delay makes the next attempt immediate; the waits still run their callback once.
    candidate = std::chrono::nanoseconds::zero();
    backoff_exponent_ = 0;
  }
  log_error("error {} {}", name_, what);
  // window_start + window >= at, written so that a huge window cannot overflow.
  if (at <= window_start_ || at - window_start_ <= window_) {
    delay_ = candidate;
    // Created once and then only updated with the next attempt's time; copies of this back-off
    // share it.
    if (!wait_) wait_ = std::make_shared<StoreRetryWait>();
    wait_->retry_at(at + delay_);
    return;
  }
  log_error("{} retry timeout", name_);
  std::rethrow_exception(error);
}

void RetryBackoff::log_wait() const {
  // Whole units only: 2500 ms is logged as 2 s.
  if (delay_ < std::chrono::seconds(1)) {
    log_error("retry in {} {}", std::chrono::duration_cast<std::chrono::milliseconds>(delay_).count(), "ms");
  } else {
    log_error("retry in {} {}", std::chrono::duration_cast<std::chrono::seconds>(delay_).count(), "s");
  }
}

void RetryBackoff::sleep(const Callback& callback) {
  log_wait();
  const TimePoint deadline = now() + delay_;
  // The callback comes before the deadline test, so it runs even for a zero delay and once more
  // when the time is up. A delay of 2.5 s is slept as 1, 1 and 0.5 s.
  for (;;) {
    if (callback) callback();
    const TimePoint at = now();
    if (at >= deadline) return;
    const std::chrono::nanoseconds step = std::min<std::chrono::nanoseconds>(deadline - at, kRetryBackoffStep);
    clock_.sleep_for(step);
  }
}

// The same loop as sleep, but each step suspends the coroutine through yield instead of holding
// the thread.
void RetryBackoff::async_sleep(const Callback& callback, boost::asio::yield_context yield) {
  log_wait();
  const TimePoint deadline = now() + delay_;
  for (;;) {
    if (callback) callback();
    const TimePoint at = now();
    if (at >= deadline) return;
    const std::chrono::nanoseconds step = std::min<std::chrono::nanoseconds>(deadline - at, kRetryBackoffStep);
    clock_.async_sleep(step, yield);
  }
}

} // namespace virel
