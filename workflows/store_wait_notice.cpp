/*
 * Compares the store's current retry status with what the previous poll saw, kept in waited_, so
 * that the end of a wait is reported once.
 */
#include "workflows/store_wait_notice.h"

#include <chrono>

#include "s3/store_retry_status.h"

namespace vrui::workflows {

StoreWaitNotice::Change StoreWaitNotice::poll(uint64_t& seconds) {
  const virel::Clock::SteadyTime now = clock_.steady_now();
  const virel::StoreRetryStatus status = virel::store_retry_status(now);
  if (status.waiting == 0) {
    if (!waited_) return Change::none;
    waited_ = false;
    return Change::answered;
  }
  waited_ = true;
  seconds = 0;
  if (status.next_retry) {
    const auto left = *status.next_retry - now;
    // A time already past leaves 0, since a negative value would wrap to a huge unsigned one; 2.1
    // seconds left gives 3.
    if (left > virel::Clock::Duration::zero()) {
      seconds = static_cast<uint64_t>(std::chrono::ceil<std::chrono::seconds>(left).count());
    }
  }
  return Change::waiting;
}

} // namespace vrui::workflows
