/*
 * Keeps one table entry per live StoreRetryWait, under an id from a rising counter, and works the
 * status out anew at each call by scanning that table.
 */
#include "s3/store_retry_status.h"

#include <map>
#include <mutex>

namespace virel {

namespace {

struct Waits {
  std::mutex mutex;
  uint64_t next_id = 1;                                     // guarded by mutex
  // nullopt from construction until the wait's first retry_at
  std::map<uint64_t, std::optional<Clock::SteadyTime>> due; // guarded by mutex
};

Waits& waits() {
  // Never destroyed: a wait may end on a thread that outlives static
  // destruction's order.
  static Waits* all = new Waits();
  return *all;
}

} // namespace

StoreRetryWait::StoreRetryWait() {
  Waits& all = waits();
  std::lock_guard lock(all.mutex);
  id_ = all.next_id++;
  all.due.emplace(id_, std::nullopt);
}

StoreRetryWait::~StoreRetryWait() {
  Waits& all = waits();
  std::lock_guard lock(all.mutex);
  all.due.erase(id_);
}

void StoreRetryWait::retry_at(Clock::SteadyTime when) {
  Waits& all = waits();
  std::lock_guard lock(all.mutex);
  all.due[id_] = when;
}

StoreRetryStatus store_retry_status(std::optional<Clock::SteadyTime> now) {
  Waits& all = waits();
  std::lock_guard lock(all.mutex);
  StoreRetryStatus status;
  status.waiting = all.due.size();
  for (const auto& [id, when] : all.due) {
    // An entry without a time counts as waiting but cannot set next_retry. With now at 10 s,
    // entries due at 8, 10 and 15 s give 10 s.
    if (!when || (now && *when < *now)) continue;
    if (!status.next_retry || *when < *status.next_retry) status.next_retry = when;
  }
  return status;
}

} // namespace virel
