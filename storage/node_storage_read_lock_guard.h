#pragma once
// NodeStorageReadLockGuard holds a read lock on a backup node's storage for
// as long as a restore reads it. The guard runs one refresher thread for its
// whole life: the thread creates the lock, prolongs it on schedule, watches
// its expiry and releases it. Reading operations hold copies of the guard's
// NodeStorageReadAccess; when the last copy goes, the lock is released.
//
// A failure of the refresher never interrupts a reading operation: it shows
// through NodeStorageReadAccess::is_valid (false from then on) and the log.
//
// Time and waits: the refresher reads time from NodeStorageLock::now() and
// waits on the lock's clock, so that tests can run a lock's life on a fake
// clock. A wait lasts the elapsed time that now() said was left when it
// began: a jump of the wall clock neither stretches nor shortens it, and
// shows at the next wake-up (as an expired lock, or as a prolong that lands
// before the lock's start).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/error_or.h"
#include "storage/node_storage_lock.h"

namespace virel {

// The shared token of one reading operation. Copies of the shared pointer
// may be held and is_valid called on any number of threads; the release of
// the lock runs on the thread that drops the last copy and waits for it (at
// most one service call). A copy that outlives its guard reads as invalid.
struct NodeStorageReadAccess {
  int storage_kind = 0;
  std::string namespace_id;
  // Whether the lock is active and the current time lies within it.
  std::function<bool()> is_valid;
};

struct NodeStorageLockState;

// Handed out under a shared pointer by create(); owned by the restore's
// storage context. Not copyable; destroyed on any one thread, which then
// blocks until the refresher's current step (at most one service call or one
// creation pause) has ended.
class NodeStorageReadLockGuard {
public:
  // Starts the refresher and returns once the lock is held, or with
  // VR_STORAGE_LOCK_FAILURE when it could not be created (after the
  // implementation's create_attempts, with its pause between them) or the
  // creation outlasted the lock's duration. A thread that cannot be started
  // throws std::system_error. `lock` must outlive the guard.
  static ErrorOr<std::shared_ptr<NodeStorageReadLockGuard>> create(NodeStorageLock& lock,
                                                                   const NodeStorageLockRequest& request);

  NodeStorageReadLockGuard(const NodeStorageReadLockGuard&) = delete;
  NodeStorageReadLockGuard& operator=(const NodeStorageReadLockGuard&) = delete;
  // Drops the guard's access copy (if it still holds one), tells the
  // refresher to exit (it releases a lock still held) and joins it.
  ~NodeStorageReadLockGuard();

  // The operation's access. The owner copies it for each storage read, or
  // moves it out: once the last copy is gone the lock is released, and the
  // guard's later destruction only ends the idle refresher.
  std::shared_ptr<NodeStorageReadAccess> access;

private:
  NodeStorageReadLockGuard(std::shared_ptr<NodeStorageLockState> state, std::shared_ptr<NodeStorageReadAccess> shared)
      : access(std::move(shared)), state_(std::move(state)) {}

  std::shared_ptr<NodeStorageLockState> state_;
};

} // namespace virel
