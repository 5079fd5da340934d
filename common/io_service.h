#pragma once
// IoService: the process-wide pool of threads on which the asynchronous
// network work runs (object-storage connections, their coroutines and
// timers, read time-outs of the backup-service streams).
//
// It wraps a Boost.Asio thread pool made with no threads of its own; the
// threads that IoService starts name themselves, optionally lower their
// priority, and attach to that pool. Work posted before the start waits in
// the queue until the first thread attaches.
//
// start, start_threads, stop and the destructor belong to one thread (the
// registry's, at start-up and exit). get_executor may be called from any
// thread; the executor is a small value that its users copy. A pool starts
// once: after stop it cannot be started again.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

namespace virel {

class IoService {
public:
  using executor_type = boost::asio::thread_pool::executor_type;

  IoService();
  // Stops (joining the threads), then destroys the pool.
  ~IoService();
  IoService(const IoService&) = delete;
  IoService& operator=(const IoService&) = delete;

  // Reads the settings "backup.io_threads" and
  // "backup.io_thread_background_priority" (common/settings.h), and starts the
  // threads "IoService-0".. at that priority. Throws std::system_error with
  // the start_threads code on failure.
  void start();

  // Starts count threads (twice the processor count when not given) named
  // "<name>-<index>", or exactly <name> when there is one. Without
  // normal_priority each thread runs at background processor and I/O
  // priority. Returns VR_INTERNAL_ERROR when the pool was started before and
  // VR_INVALID_PARAMETER for a count of 0 (the pool would never run anything).
  // When a thread cannot be created the std::system_error passes out; the
  // threads already running stay and are joined by stop.
  [[nodiscard]] std::error_code start_threads(const std::string& name, std::optional<uint64_t> count,
                                              bool normal_priority);

  // Lets the threads finish the outstanding work (pending operations and
  // timers still complete; nothing is cancelled) and joins them. Safe to call
  // twice and before start. Must not run on a pool thread.
  void stop();

  executor_type get_executor() noexcept;

private:
  std::unique_ptr<boost::asio::thread_pool> pool_;
  std::vector<std::thread> threads_;
  bool started_ = false;
  bool pool_released_ = false;
};

} // namespace virel
