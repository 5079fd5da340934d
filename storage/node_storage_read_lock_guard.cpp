#include "storage/node_storage_read_lock_guard.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/logging.h"

namespace virel {
namespace {

constexpr int64_t kTicksPerMs = 10'000;

// NodeStorageLockState::state
constexpr int kIdle = 0;
constexpr int kActive = 1;
constexpr int kExited = 2;
constexpr int kError = 3;
// NodeStorageLockState::requested, set by the owner side only
constexpr int kRelease = 0;
constexpr int kHold = 1;
constexpr int kExit = 2;

// The refresher only ever asks for read locks.
constexpr LockType kLockType = LockType::read_lock;

int64_t ms(int64_t ticks) { return ticks / kTicksPerMs; }

std::string id_text(const std::optional<int64_t>& id) { return id ? std::to_string(*id) : std::string("null"); }

} // namespace

// The shared record of one guard. Every field below `mutex` is read and
// written under it. The refresher keeps it locked except while it waits or
// calls the service: a call can take longer than the refresh interval (a
// slow service, a slow machine), and a refresher that held the record
// through back-to-back calls would keep readers' validity checks and the
// owner's release or exit waiting for good. Only the refresher writes
// `state` and the lock fields, so what it read before a call still holds
// after it; the owner's requests are read again at the top of the loop.
struct NodeStorageLockState {
  NodeStorageLockState(NodeStorageLock& lock, const NodeStorageLockRequest& request)
      : request(request), lock(lock), settings(lock.settings()) {}

  const NodeStorageLockRequest request;
  NodeStorageLock& lock;
  const NodeStorageLockSettings settings;

  std::mutex mutex;
  std::condition_variable_any request_condition; // the owner side wakes the refresher
  std::condition_variable state_condition;       // the refresher wakes the owner side
  int state = kIdle;
  int requested = kRelease;
  std::optional<int64_t> lock_id;
  std::optional<int64_t> lock_start;
  std::optional<int64_t> lock_end;
  std::thread thread;
};

namespace {

bool wait_ticks(NodeStorageLockState& s, std::unique_lock<std::mutex>& lock, int64_t ticks,
                const std::function<bool()>& ready) {
  return s.lock.clock().wait_for(lock, s.request_condition, lock_duration_of(ticks), ready);
}

// Runs one service call with the record unlocked (see NodeStorageLockState).
template <typename Call>
auto unlocked(std::unique_lock<std::mutex>& lock, Call&& call) {
  lock.unlock();
  struct Relock {
    std::unique_lock<std::mutex>& lock;
    ~Relock() { lock.lock(); }
  } relock{lock};
  return call();
}

bool is_valid_locked(NodeStorageLockState& s) {
  if (s.state != kActive) return false;
  const int64_t now = s.lock.now();
  log_trace("expiration check {}ms after lock start, {}ms before lock end", ms(now - *s.lock_start),
            ms(*s.lock_end - now));
  return now >= *s.lock_start && now <= *s.lock_end;
}

void run_refresher(NodeStorageLockState& s) {
  const NodeStorageLockSettings& settings = s.settings;
  const char* const type_text = lock_type_text(kLockType);
  const int64_t thread_start = s.lock.now();
  const auto thread_time = [thread_start](int64_t at) { return ms(at - thread_start); };
  const std::function<bool()> changed = [&s] { return s.requested != s.state; };
  int64_t attempts = 0;
  bool refresh_scheduled = false;
  int64_t next_refresh = 0;

  std::unique_lock lock(s.mutex);
  // The error state after a prolong that left a gap: the lock is given back
  // at once, since it cannot be trusted to have been held throughout.
  const auto release_into_error = [&] {
    const int64_t id = *s.lock_id;
    const std::error_code error = unlocked(lock, [&] { return s.lock.release_lock(s.request, id); });
    if (error) log_warning("failed to release lock before moving into error state: {}", error.message());
    s.state = kError;
  };

  for (;;) {
    if (s.state == kExited) break;

    bool prolong_wakeup = false;
    if (s.state == s.requested) {
      if (refresh_scheduled) {
        const int64_t left = next_refresh - s.lock.now();
        prolong_wakeup = !(left > 0 ? wait_ticks(s, lock, left, changed) : changed());
      } else {
        s.request_condition.wait(lock, changed);
      }
    }
    const int64_t now = s.lock.now();
    if (prolong_wakeup) {
      log_trace("woke up to prolong lock, {}ms after scheduled, {}ms before final lock expiry (thread time: {})",
                ms(now - next_refresh), ms(s.lock_end.value_or(now) - now), thread_time(now));
    }

    if (s.state == kActive && (!s.lock_end || *s.lock_end < now)) {
      log_warning("lock expired, woke up {}ms too late (thread time: {})", ms(now - s.lock_end.value_or(now)),
                  thread_time(now));
      s.state = kError;
      break;
    }

    if (s.state == kActive && s.requested == kHold) {
      log_debug("prolonging {} storage lock id {}; have {}ms to spare (thread time: {})", type_text, id_text(s.lock_id),
                ms(*s.lock_end - now), thread_time(now));
      // The service counts the prolonged lock from when it gets the call, so
      // the last clock reading before the call is the latest start this side
      // can be sure of.
      const int64_t before = s.lock.now();
      const int64_t id = *s.lock_id;
      const std::error_code error =
          unlocked(lock, [&] { return s.lock.extend_lock(s.request, id, settings.lock_duration); });
      const int64_t t = s.lock.now();
      if (error) {
        next_refresh = std::min(*s.lock_end, next_refresh + settings.prolong_retry_interval);
        // No retry fits before the end: wake once just after it, to find the
        // lock run out, rather than retrying at the same instant.
        if (*s.lock_end <= t) next_refresh = *s.lock_end + 1;
        refresh_scheduled = true;
        log_warning(
            "failed to prolong lock: {} (thread times: current-refresh={}, now={}, next-refresh={}, "
            "lock-end={})",
            error.message(), thread_time(next_refresh), thread_time(t),
            thread_time(next_refresh + settings.prolong_retry_interval), thread_time(*s.lock_end));
        continue;
      }
      if (t < *s.lock_start) {
        log_error("lock prolonged, but there is a gap: starts {}ms before old start", ms(*s.lock_start - t));
        release_into_error();
        break;
      }
      if (*s.lock_end < t) {
        log_error("lock prolonged, but there is a gap: starts {}ms after old end", ms(t - *s.lock_end));
        release_into_error();
        break;
      }
      // Never schedule the next prolong later than the prolonged lock allows
      // (the clock may have been set back since the schedule was made).
      next_refresh = std::min(next_refresh, before) + settings.refresh_interval;
      refresh_scheduled = true;
      s.lock_end = before + settings.lock_duration;
      continue;
    }

    if (s.requested == kExit) {
      if (s.state == kActive) {
        const int64_t id = *s.lock_id;
        const std::error_code error = unlocked(lock, [&] { return s.lock.release_lock(s.request, id); });
        if (error) log_warning("failed to release lock on exit: {}", error.message());
      }
      s.state = kExited;
      break;
    }

    if (s.requested == kHold && s.state == kIdle) {
      log_debug("creating {} storage lock", type_text);
      const int64_t t0 = s.lock.now();
      ErrorOr<int64_t> created =
          unlocked(lock, [&] { return s.lock.create_lock(s.request, kLockType, settings.lock_duration); });
      const int64_t t1 = s.lock.now();
      if (created.has_value()) {
        if (t0 + settings.lock_duration >= t1) {
          s.state = kActive;
          s.lock_id = created.value();
          s.lock_start = t0;
          s.lock_end = t0 + settings.lock_duration;
          const bool in_seconds = settings.refresh_interval >= kLockTicksPerSecond;
          log_debug("created {} storage lock id {} refresh in {} {}", type_text, id_text(s.lock_id),
                    in_seconds ? settings.refresh_interval / kLockTicksPerSecond : ms(settings.refresh_interval),
                    in_seconds ? "s" : "ms");
          next_refresh = t0 + settings.refresh_interval;
          refresh_scheduled = true;
          s.state_condition.notify_all();
          continue;
        }
        log_error("lock creation took too long");
        const int64_t id = created.value();
        const std::error_code error = unlocked(lock, [&] { return s.lock.release_lock(s.request, id); });
        if (error) log_warning("failed to release lock before moving it into error state: {}", error.message());
        s.state = kError;
        break;
      }
      ++attempts;
      log_warning("failed to create storage lock, attempt {}/{}", attempts, settings.create_attempts);
      if (attempts < settings.create_attempts) {
        // The owner side waits for the outcome and changes nothing meanwhile.
        wait_ticks(s, lock, settings.create_retry_pause, [] { return false; });
        continue;
      }
      log_error("failed to create storage lock in {} retries", settings.create_attempts);
      s.state = kError;
      break;
    }

    if (s.requested == kRelease && s.state == kActive) {
      log_debug("releasing {} storage lock {}", type_text, id_text(s.lock_id));
      const int64_t id = *s.lock_id;
      const std::error_code error = unlocked(lock, [&] { return s.lock.release_lock(s.request, id); });
      if (!error) {
        s.lock_id.reset();
        s.lock_start.reset();
        s.lock_end.reset();
        refresh_scheduled = false;
        s.state = kIdle;
        s.state_condition.notify_all();
        continue;
      }
      log_error("failed to release lock: {}", error.message());
      s.state = kError;
      break;
    }
  }

  s.lock_id.reset();
  s.lock_start.reset();
  s.lock_end.reset();
  s.state_condition.notify_all();
}

// Asks the refresher to exit and joins it.
void stop_refresher(NodeStorageLockState& s) {
  {
    std::lock_guard lock(s.mutex);
    s.requested = kExit;
    s.request_condition.notify_one();
  }
  if (s.thread.joinable()) s.thread.join();
}

// The deleter of the access pointer: the reading operation has ended.
void end_operation(NodeStorageLockState& s) noexcept {
  std::unique_lock lock(s.mutex);
  if (s.state == kError) {
    log_debug("lock in error state on exit");
  } else if (is_valid_locked(s)) {
    s.requested = kRelease;
    s.request_condition.notify_one();
    s.state_condition.wait(lock, [&s] { return s.state == kIdle || s.state == kError; });
    if (s.state == kError) {
      log_warning("unlock failed error: {}", make_error_code(VR_STORAGE_LOCK_FAILURE).message());
    }
  } else {
    log_debug("lock not active at the end of operation");
  }
}

} // namespace

ErrorOr<std::shared_ptr<NodeStorageReadLockGuard>> NodeStorageReadLockGuard::create(
    NodeStorageLock& lock, const NodeStorageLockRequest& request) {
  auto state = std::make_shared<NodeStorageLockState>(lock, request);
  // The thread works on the record through a plain reference: the record
  // outlives it, since whoever holds the record joins the thread first.
  state->thread = std::thread(run_refresher, std::ref(*state));

  int outcome;
  {
    std::unique_lock guard(state->mutex);
    state->requested = kHold;
    state->request_condition.notify_one();
    state->state_condition.wait(guard, [&] { return state->state == kActive || state->state == kError; });
    outcome = state->state;
  }
  if (outcome == kError) {
    stop_refresher(*state);
    return VR_STORAGE_LOCK_FAILURE;
  }

  std::shared_ptr<NodeStorageReadAccess> access(
      new NodeStorageReadAccess{request.storage_kind, request.namespace_id, {}}, [state](NodeStorageReadAccess* ended) {
        end_operation(*state);
        delete ended;
      });
  access->is_valid = [weak = std::weak_ptr<NodeStorageLockState>(state)] {
    const std::shared_ptr<NodeStorageLockState> held = weak.lock();
    if (!held) return false;
    std::lock_guard lock(held->mutex);
    return is_valid_locked(*held);
  };
  return std::shared_ptr<NodeStorageReadLockGuard>(new NodeStorageReadLockGuard(std::move(state), std::move(access)));
}

NodeStorageReadLockGuard::~NodeStorageReadLockGuard() {
  access.reset();
  stop_refresher(*state_);
}

} // namespace virel
