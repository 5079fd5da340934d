#pragma once
// StoreWaitNotice: what a running page says of the object store. While a
// caller of the store waits to try it again (s3/store_retry_status.h), the
// page says so with the seconds to the next attempt; once none waits any
// more after one did, it says once that the store answers again.
//
// Threads: one (the page's user-interface thread). The waits' times are on
// the process clock, as the store's callers keep them.

#include <cstdint>

#include "common/clock.h"

namespace vrui::workflows {

class StoreWaitNotice {
public:
  enum class Change { none, waiting, answered };

  explicit StoreWaitNotice(virel::Clock& clock = virel::system_clock()) : clock_(clock) {}

  // waiting (seconds set, rounded up, to the soonest attempt still ahead;
  // 0 when every waiting caller is making its attempt) on every call while
  // a caller waits; answered on the first call after the last wait ended;
  // none otherwise. The page calls it at least once a second while its run
  // is shown, so that the seconds count down while nothing else repaints.
  Change poll(uint64_t& seconds);
  bool waiting() const noexcept { return waited_; }

private:
  virel::Clock& clock_;
  bool waited_ = false;
};

} // namespace vrui::workflows
