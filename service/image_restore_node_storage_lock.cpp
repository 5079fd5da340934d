/*
 * Creates, prolongs and releases storage locks through the service's call wrappers and turns
 * whatever they throw into one error code. The map of lock ends ties the operations together: a
 * create enters an end, a prolong reads it to bound its call and moves it on success, a release
 * removes it. The mutex is held only around the map, not during a service call, so a slow call for
 * one lock does not hold up the others.
 */
#include "service/image_restore_node_storage_lock.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/logging.h"
#include "common/service_registry.h"
#include "service/replicator_calls.h"
#include "service/replicator_settings.h"

namespace virel {
namespace {

constexpr int kCloudStorage = 1;

// Divides as double, so parts of a second survive: half of kLockTicksPerSecond gives 0.5.
double to_seconds(int64_t ticks) { return static_cast<double>(ticks) / static_cast<double>(kLockTicksPerSecond); }

// Takes ticks as time since the system clock's epoch, so now() must count from that epoch for a
// deadline to come out right.
std::chrono::system_clock::time_point to_time_point(int64_t ticks) {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, kLockTicksPerSecond>>;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(Ticks(ticks)));
}

// Runs body; a failure is logged after prefix and becomes VR_STORAGE_LOCK_FAILURE.
template <typename Body>
[[nodiscard]] std::error_code logged(const char* prefix, Body&& body) {
  try {
    body();
    return {};
  } catch (const std::exception& error) {
    log_error("{}{}", prefix, error.what());
  } catch (...) {
    log_error("{}{}", prefix, "unknown exception");
  }
  return make_error_code(VR_STORAGE_LOCK_FAILURE);
}

} // namespace

ImageRestoreNodeStorageLock::ImageRestoreNodeStorageLock(TokenSource token_source,
                                                         const NodeStorageLockSettings& settings, Clock& clock)
    : NodeStorageLock(settings, clock), token_source_(std::move(token_source)) {}

ErrorOr<int64_t> ImageRestoreNodeStorageLock::create_lock(const NodeStorageLockRequest& request, LockType type,
                                                          int64_t duration) {
  if (request.storage_kind != kCloudStorage) return int64_t{0};
  // The service counts the lock from when it gets the call: no later than this.
  const int64_t start = now();
  int64_t lock_id = 0;
  const std::error_code error = logged("error creating storage lock: ", [&] {
    lock_id = create_node_storage_lock(request.namespace_id, type, to_seconds(duration), token_source_());
  });
  if (error) return error;
  std::lock_guard lock(mutex_);
  // Reached only after a successful call. With start 1000 and duration 300 the end is 1300, even
  // if the call came back at 1040.
  lock_ends_[lock_id] = start + duration;
  return lock_id;
}

std::error_code ImageRestoreNodeStorageLock::extend_lock(const NodeStorageLockRequest& request, int64_t lock_id,
                                                         int64_t duration) {
  if (request.storage_kind != kCloudStorage) return {};
  std::optional<int64_t> lock_end;
  {
    std::lock_guard lock(mutex_);
    // An id without an entry leaves lock_end empty; the prolong is still sent, bounded by the call
    // deadline alone.
    if (const auto it = lock_ends_.find(lock_id); it != lock_ends_.end()) lock_end = it->second;
  }
  const int64_t start = now();
  int64_t deadline = start + replicator_deadline_seconds() * kLockTicksPerSecond;
  // With 10 seconds left and the margin of 2, the deadline is at most 8 seconds after start. With
  // 2 seconds or less it is not after start, and the check below throws before a token is asked
  // for.
  if (lock_end) deadline = std::min(deadline, *lock_end - kLockCallMargin);

  const std::error_code error = logged("error updating storage lock: ", [&] {
    // Thrown inside the body so that logged() reports it just like a failed call.
    if (deadline <= start) {
      throw zuz_error(fmt::format("update_node_storage_lock: too little time left before lock {} ends", lock_id));
    }
    update_node_storage_lock(lock_id, to_seconds(duration), token_source_(), to_time_point(deadline));
  });
  if (error) return error;
  std::lock_guard lock(mutex_);
  // A release that came in meanwhile has the last word.
  if (lock_end && lock_ends_.count(lock_id) == 0) return {};
  lock_ends_[lock_id] = start + duration;
  return {};
}

std::error_code ImageRestoreNodeStorageLock::release_lock(const NodeStorageLockRequest& request, int64_t lock_id) {
  if (request.storage_kind != kCloudStorage) return {};
  {
    // Released or not, the lock is no longer prolonged through this instance.
    std::lock_guard lock(mutex_);
    // Erased before the call, so that a prolong finishing meanwhile finds no entry and does not
    // put one back.
    lock_ends_.erase(lock_id);
  }
  return logged("error releasing storage lock: ", [&] { delete_node_storage_lock(lock_id, token_source_()); });
}

void register_node_storage_lock(ImageRestoreNodeStorageLock::TokenSource token_source) {
  push_service(std::make_unique<Initializer<ImageRestoreNodeStorageLock>>(
      std::make_unique<ImageRestoreNodeStorageLock>(std::move(token_source))));
}

} // namespace virel
