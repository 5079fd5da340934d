#pragma once
// ExchangeStatus: the HTTP status of the last exchange that each thread made
// through one client instance. The clients behind IInternetAccess report the
// status of a request through get_status_code, called after the request has
// returned; with one status per instance, two threads sharing a client would
// read each other's. Keyed by the calling thread, each caller reads its own.
//
// Threads: any thread, at the same time. The entry of each thread that ever
// made an exchange stays as long as the instance (a few bytes each).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace virel {

class ExchangeStatus {
public:
  // The calling thread's last status; 0 before its first exchange.
  uint32_t get() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = by_thread_.find(this_thread());
    return found == by_thread_.end() ? 0 : found->second;
  }
  void set(uint32_t status) {
    const std::lock_guard<std::mutex> lock(mutex_);
    by_thread_[this_thread()] = status;
  }

private:
  // A number no other thread of the process ever had: a std::thread::id may
  // be given again once its thread has ended, and the new thread would read
  // the old one's status.
  static uint64_t this_thread() {
    static std::atomic<uint64_t> next{1};
    thread_local const uint64_t serial = next.fetch_add(1, std::memory_order_relaxed);
    return serial;
  }

  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, uint32_t> by_thread_;
};

} // namespace virel
