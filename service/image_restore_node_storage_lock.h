#pragma once
// ImageRestoreNodeStorageLock: the storage layer's lock interface carried out
// at the backup service, for storage in the cloud (storage kind 1), through
// the lock wrappers of replicator_calls.h. Storage on a network share has no
// lock at the service: there every operation succeeds without a call, and a
// created lock has id 0.
//
// token_source gives the restore token and is asked anew before every call,
// so that a key the user enters later applies to the next lock operation.
//
// A prolong is worth something only when it reaches the service before the
// lock ends. The adapter keeps the end of every lock it created as this side
// can be sure of it (the clock reading before the create or the last
// successful prolong, plus the duration) and bounds a whole prolong (the
// wait for and the run of a sign-in, the call, the retry after
// UNAUTHENTICATED) by that end less kLockCallMargin, and by the usual call
// deadline. With no time left the prolong fails at once, without traffic.
//
// Failures are logged at error level ("error creating storage lock: <what>",
// "error updating storage lock: <what>", "error releasing storage lock:
// <what>") and reported as VR_STORAGE_LOCK_FAILURE; no operation throws.
//
// Threads: the guards' refresher threads call it, several at once;
// token_source must be callable from any of them. The instance must outlive
// every guard that uses it.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "common/error_or.h"
#include "storage/node_storage_lock.h"

namespace virel {

// What a prolong leaves between its deadline and the lock's end (ticks): the
// time for a late answer to come back and be taken in before the end.
inline constexpr int64_t kLockCallMargin = 2 * kLockTicksPerSecond;

class ImageRestoreNodeStorageLock final : public NodeStorageLock {
public:
  using TokenSource = std::function<std::string()>;

  // now() reads `clock`, which is also the clock of the calls' deadlines.
  explicit ImageRestoreNodeStorageLock(TokenSource token_source,
                                       const NodeStorageLockSettings& settings = kImageRestoreLockSettings,
                                       Clock& clock = system_clock());

  ErrorOr<int64_t> create_lock(const NodeStorageLockRequest& request, LockType type, int64_t duration) override;
  [[nodiscard]] std::error_code extend_lock(const NodeStorageLockRequest& request, int64_t lock_id,
                                            int64_t duration) override;
  [[nodiscard]] std::error_code release_lock(const NodeStorageLockRequest& request, int64_t lock_id) override;

private:
  const TokenSource token_source_;
  std::mutex mutex_;
  // Lock id -> the lock's end in ticks, for the locks created and not yet
  // released through this instance.
  std::map<int64_t, int64_t> lock_ends_;
};

// Creates the adapter with kImageRestoreLockSettings and registers it in the
// top registration level.
void register_node_storage_lock(ImageRestoreNodeStorageLock::TokenSource token_source);

} // namespace virel
