#pragma once
// Stand-ins with which the storage layer's tests drive its lock refresher.
// The application's lock (service/image_restore_node_storage_lock.h) calls
// the backup service over gRPC, above the storage layer; these keep its
// settings (kImageRestoreLockSettings) and storage-kind rule without it:
//  - LockServiceStandIn: the backup service's side of node storage locks, in
//    memory: a lock table with each lock's end on the service's clock, fault
//    knobs, call latency, and a record of every call;
//  - ImageRestoreNodeStorageLockStandIn: the application's NodeStorageLock
//    with its settings and storage-kind rule, calling the service stand-in
//    where the real one calls the backup service.
// Tests only; the tool's own code uses the real implementation. Both are
// thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/error_or.h"
#include "common/errors.h"
#include "storage/node_storage_lock.h"

namespace virel::testbed {

class LockServiceStandIn {
public:
  enum class Call { create, extend, release };
  struct Record {
    Call call;
    int64_t at = 0; // the service's clock when it handled the call
    int64_t lock_id = 0;
    std::string namespace_id;
    LockType type = LockType::read_lock;
    int64_t seconds = 0;
    bool succeeded = false;
  };

  // `clock`: the service's own time in ticks since 1970 (not the client's,
  // which may jump).
  explicit LockServiceStandIn(std::function<int64_t()> clock) : clock_(std::move(clock)) {}

  // Makes the next `count` calls of a kind fail with `error`; a negative
  // count fails every call from now on, 0 none.
  void fail_creates(int count, std::error_code error = VR_RPC_FAILURE) { set_fault(Call::create, count, error); }
  void fail_extends(int count, std::error_code error = VR_RPC_FAILURE) { set_fault(Call::extend, count, error); }
  void fail_releases(int count, std::error_code error = VR_RPC_FAILURE) { set_fault(Call::release, count, error); }

  // Every call of the kind takes `ticks`: half before the service handles
  // it, half after, passed by `pass_time` (a virtual clock's advance).
  void set_latency(Call call, int64_t ticks, std::function<void(int64_t)> pass_time) {
    std::lock_guard lock(mutex_);
    latency_[call] = Latency{ticks, std::move(pass_time)};
  }

  ErrorOr<int64_t> create_lock(const std::string& namespace_id, LockType type, int64_t seconds) {
    pass(Call::create, 0);
    std::unique_lock lock(mutex_);
    Record record{Call::create, clock_(), 0, namespace_id, type, seconds, false};
    const std::error_code fault = take_fault(Call::create);
    if (!fault) {
      record.lock_id = next_id_++;
      ends_[record.lock_id] = record.at + seconds * kLockTicksPerSecond;
      record.succeeded = true;
    }
    add(std::move(record));
    const int64_t id = calls_.back().lock_id;
    lock.unlock();
    pass(Call::create, 1);
    if (fault) return fault;
    return id;
  }

  // Fails as well for a lock the service no longer holds.
  [[nodiscard]] std::error_code extend_lock(int64_t lock_id, int64_t seconds) {
    pass(Call::extend, 0);
    std::unique_lock lock(mutex_);
    Record record{Call::extend, clock_(), lock_id, {}, LockType::read_lock, seconds, false};
    std::error_code error = take_fault(Call::extend);
    if (!error && !holds_locked(lock_id, record.at)) error = make_error_code(VR_STORAGE_LOCK_FAILURE);
    if (!error) ends_[lock_id] = record.at + seconds * kLockTicksPerSecond;
    record.succeeded = !error;
    add(std::move(record));
    lock.unlock();
    pass(Call::extend, 1);
    return error;
  }

  [[nodiscard]] std::error_code release_lock(int64_t lock_id) {
    pass(Call::release, 0);
    std::unique_lock lock(mutex_);
    Record record{Call::release, clock_(), lock_id, {}, LockType::read_lock, 0, false};
    std::error_code error = take_fault(Call::release);
    if (!error && ends_.erase(lock_id) == 0) error = make_error_code(VR_STORAGE_LOCK_FAILURE);
    record.succeeded = !error;
    add(std::move(record));
    lock.unlock();
    pass(Call::release, 1);
    return error;
  }

  // Whether the service holds the lock now (its end included).
  bool holds(int64_t lock_id) const {
    std::lock_guard lock(mutex_);
    return holds_locked(lock_id, clock_());
  }

  std::vector<Record> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Waits (in real time, at most real_timeout) until `count` calls have been
  // recorded; false when they did not come.
  bool wait_for_calls(size_t count, std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return calls_changed_.wait_for(lock, real_timeout, [&] { return calls_.size() >= count; });
  }

private:
  struct Fault {
    int count = 0;
    std::error_code error;
  };
  struct Latency {
    int64_t ticks = 0;
    std::function<void(int64_t)> pass_time;
  };

  void set_fault(Call call, int count, std::error_code error) {
    std::lock_guard lock(mutex_);
    faults_[call] = Fault{count, error};
  }
  [[nodiscard]] std::error_code take_fault(Call call) {
    Fault& fault = faults_[call];
    if (fault.count == 0) return {};
    if (fault.count > 0) --fault.count;
    return fault.error;
  }
  bool holds_locked(int64_t lock_id, int64_t at) const {
    const auto it = ends_.find(lock_id);
    return it != ends_.end() && at <= it->second;
  }
  void add(Record record) {
    calls_.push_back(std::move(record));
    calls_changed_.notify_all();
  }
  // The first (half = 0) or second half of a call's latency.
  void pass(Call call, int half) {
    Latency latency;
    {
      std::lock_guard lock(mutex_);
      latency = latency_[call];
    }
    if (latency.ticks <= 0 || !latency.pass_time) return;
    const int64_t first = latency.ticks / 2;
    latency.pass_time(half == 0 ? first : latency.ticks - first);
  }

  const std::function<int64_t()> clock_;
  mutable std::mutex mutex_;
  mutable std::condition_variable calls_changed_;
  int64_t next_id_ = 1001;
  std::map<int64_t, int64_t> ends_; // lock id -> end on the service's clock
  std::map<Call, Fault> faults_;
  std::map<Call, Latency> latency_;
  std::vector<Record> calls_;
};

// Storage kind 1 locks at the (stand-in) backup service, with durations in
// whole seconds; any other kind is granted locally with lock id 0.
class ImageRestoreNodeStorageLockStandIn final : public NodeStorageLock {
public:
  explicit ImageRestoreNodeStorageLockStandIn(LockServiceStandIn& service, Clock& clock = system_clock(),
                                              const NodeStorageLockSettings& settings = kImageRestoreLockSettings)
      : NodeStorageLock(settings, clock), service_(service) {}

  ErrorOr<int64_t> create_lock(const NodeStorageLockRequest& request, LockType type, int64_t duration) override {
    if (request.storage_kind != 1) return int64_t{0};
    // The real client refuses a type that has no service value.
    if (type != LockType::read_lock && type != LockType::write_lock && type != LockType::delete_lock) {
      return VR_INVALID_PARAMETER;
    }
    return service_.create_lock(request.namespace_id, type, duration / kLockTicksPerSecond);
  }

  [[nodiscard]] std::error_code extend_lock(const NodeStorageLockRequest& request, int64_t lock_id,
                                            int64_t duration) override {
    if (request.storage_kind != 1) return {};
    return service_.extend_lock(lock_id, duration / kLockTicksPerSecond);
  }

  [[nodiscard]] std::error_code release_lock(const NodeStorageLockRequest& request, int64_t lock_id) override {
    if (request.storage_kind != 1) return {};
    return service_.release_lock(lock_id);
  }

private:
  LockServiceStandIn& service_;
};

} // namespace virel::testbed
