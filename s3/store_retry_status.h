#pragma once
// Whether the object store is being waited for. The code that retries a
// failed request or connection to the store says so here, so that a page
// can tell the technician that the run waits for the store, when the next
// attempt is due, and that the store answers again. Process-wide, as the
// store is.
//
// StoreRetryWait: one caller's run of failures, from its first failure to
// the attempt that succeeds or to giving up, which both end it (its
// destruction). retry_at names when its next attempt is due.
//
// Threads: any; one mutex guards the table of waits.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/clock.h"

namespace virel {

class StoreRetryWait {
public:
  StoreRetryWait();
  ~StoreRetryWait();
  StoreRetryWait(const StoreRetryWait&) = delete;
  StoreRetryWait& operator=(const StoreRetryWait&) = delete;

  // On the steady time of the caller's clock (the process clock in the
  // program).
  void retry_at(Clock::SteadyTime when);

private:
  uint64_t id_;
};

struct StoreRetryStatus {
  size_t waiting = 0;                          // callers between a failure and their next success
  std::optional<Clock::SteadyTime> next_retry; // the soonest of their next attempts
};

// With now given, next_retry is the soonest attempt at or after it: a
// caller whose attempt is due is making it (or waits inside it for a
// connection that is being retried), so its passed time says nothing of
// the next one.
StoreRetryStatus store_retry_status(std::optional<Clock::SteadyTime> now = std::nullopt);

} // namespace virel
