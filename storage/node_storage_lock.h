#pragma once
// The storage-lock interface: while a restore reads a backup node's storage,
// it holds a lock on the node's storage namespace at the backup service, so
// that the service neither cleans it up nor rewrites it underneath. A lock is
// created for a fixed duration and must be prolonged before it runs out; the
// guard of node_storage_read_lock_guard.h does that on its own thread.
//
// Time: every time value is a signed 64-bit count of 100 ns ticks since
// 1970-01-01 UTC as now() reads it from the lock's clock (its wall time,
// which may jump); every duration is a tick count (10,000,000 ticks per
// second).

#include <cstdint>
#include <string>
#include <system_error>

#include "common/clock.h"
#include "common/error_or.h"

namespace virel {

inline constexpr int64_t kLockTicksPerSecond = 10'000'000;

// Other values can arrive (they are plain numbers on the wire); they have no
// text and no service equivalent (the backup service client maps the three
// onto its protocol's lock type).
enum class LockType : int { read_lock = 0, write_lock = 1, delete_lock = 2 };

// "read lock", "write lock", "delete lock"; "<invalid lock type>" otherwise.
const char* lock_type_text(LockType type) noexcept;

// The identity of a lock, copied into every record that needs it.
struct NodeStorageLockRequest {
  // 0: a NAS folder store, 1: object storage that the backup service manages.
  int storage_kind = 0;
  // The node's storage namespace, the lock's namespace at the service.
  std::string namespace_id;
};

// Fixed by an implementation at construction.
struct NodeStorageLockSettings {
  int64_t lock_duration = 0;          // lifetime of a created or prolonged lock
  int64_t refresh_interval = 0;       // from one scheduled prolong to the next
  int64_t create_attempts = 0;        // how many creation attempts are made
  int64_t create_retry_pause = 0;     // pause after a failed creation attempt
  int64_t prolong_retry_interval = 0; // delay of the next try after a failed prolong
};

// The settings the application gives its lock (the backup-service adapter
// of service/image_restore_node_storage_lock.h, and the stand-in with which
// this layer's tests run the refresher): locks of 300 s, prolonged every
// 180 s; three create attempts 5 s apart; a failed prolong tried again after
// 15 s.
inline constexpr NodeStorageLockSettings kImageRestoreLockSettings{
    .lock_duration = 3'000'000'000,
    .refresh_interval = 1'800'000'000,
    .create_attempts = 3,
    .create_retry_pause = 50'000'000,
    .prolong_retry_interval = 150'000'000,
};

// A wall time in ticks since 1970-01-01 UTC, and a tick count as a
// duration of the clock (saturating: a count beyond the clock's range lasts
// as long as the clock can wait).
int64_t lock_ticks(Clock::WallTime time) noexcept;
Clock::Duration lock_duration_of(int64_t ticks) noexcept;

// One implementation is registered for the whole run and outlives every
// guard. Several guards' threads may call it at once, so implementations are
// thread-safe. Operations report failures through their results and do not
// throw.
class NodeStorageLock {
public:
  // `clock` must outlive the lock; the guard's refresher waits on it too.
  explicit NodeStorageLock(const NodeStorageLockSettings& settings, Clock& clock = system_clock())
      : settings_(settings), clock_(clock) {}
  virtual ~NodeStorageLock() = default;

  // A new lock of `type` held for `duration` ticks; its id, or the failure.
  virtual ErrorOr<int64_t> create_lock(const NodeStorageLockRequest& request, LockType type, int64_t duration) = 0;
  // Moves the lock's end to `duration` ticks from now.
  [[nodiscard]] virtual std::error_code extend_lock(const NodeStorageLockRequest& request, int64_t lock_id,
                                                    int64_t duration) = 0;
  [[nodiscard]] virtual std::error_code release_lock(const NodeStorageLockRequest& request, int64_t lock_id) = 0;
  // The clock's wall time in ticks: every lock time is read from it.
  int64_t now() const { return lock_ticks(clock_.wall_now()); }
  Clock& clock() const noexcept { return clock_; }

  const NodeStorageLockSettings& settings() const noexcept { return settings_; }

private:
  const NodeStorageLockSettings settings_;
  Clock& clock_;
};

} // namespace virel
