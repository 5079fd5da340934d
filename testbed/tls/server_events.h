#pragma once
// What a loopback test server's threads share with the test that drives it:
// one mutex over all the server records, a count that moves with every
// change a test may wait for, and the stop flag. The servers' Impl derive
// from it; every member but the waits is used with `mutex` held where it
// says so.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace testbed {

struct ServerEvents {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  uint64_t events = 0;   // under mutex
  bool stopping = false; // under mutex

  // With mutex held: counts a change and wakes every waiter.
  void note_event() {
    ++events;
    changed.notify_all();
  }

  bool is_stopping() {
    std::lock_guard<std::mutex> lock(mutex);
    return stopping;
  }

  // Waits for duration unless the server stops first.
  void pause(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, duration, [this] { return stopping; });
  }

  // True once predicate holds, tried again after every event; false when it
  // still does not at the end of timeout. predicate runs without mutex held
  // (it may read the records, which take it).
  bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      uint64_t seen = 0;
      {
        std::lock_guard<std::mutex> lock(mutex);
        seen = events;
      }
      if (predicate()) return true;
      std::unique_lock<std::mutex> lock(mutex);
      if (!changed.wait_until(lock, deadline, [&] { return events != seen; })) {
        lock.unlock();
        return predicate();
      }
    }
  }
};

} // namespace testbed
