#pragma once
// CollectionWorker: one kind of the restore page's background collections
// (the machine's disks, the backup files of a restore point). At most one
// thread runs it at a time. A request made while it runs is kept (the last
// one wins) and runs once more after the current run; only the result of
// the last run is reported, with one call of `report` from the worker
// thread (the page posts its window message there).
//
// The result is handed over, not written into the page: the page takes it
// on its own thread after the report, and take() gives nothing while a run
// is due or under way, so a report that a newer request overtook is
// ignored and no member is written while the page reads it.
//
// Threads: request, take and busy are for the page's user-interface thread
// (busy for any thread); the job and report run on the worker thread. The
// destructor waits for a run under way: a page never goes while its worker
// still writes into it.
//
// Failures: a job that throws gives a default result (logged). A thread
// that cannot start is logged at error severity, request gives false and
// nothing is reported; the next request tries again.

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/logging.h"

namespace vrui::pages {

// Starts a thread running the function; throws std::system_error when the
// platform refuses one (std::thread's own behaviour, the default).
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

inline std::thread start_std_thread(std::function<void()> run) { return std::thread(std::move(run)); }

template <typename Result>
class CollectionWorker {
public:
  using Job = std::function<Result()>;

  CollectionWorker(std::string name, std::function<void()> report, ThreadStarter starter = start_std_thread)
      : name_(std::move(name)), report_(std::move(report)), starter_(std::move(starter)) {}
  ~CollectionWorker() {
    if (thread_.joinable()) thread_.join();
  }
  CollectionWorker(const CollectionWorker&) = delete;
  CollectionWorker& operator=(const CollectionWorker&) = delete;

  void set_starter(ThreadStarter starter) { starter_ = std::move(starter); }

  bool request(Job job) {
    std::unique_lock lock(mutex_);
    pending_ = std::move(job);
    result_.reset();
    if (running_) return true;
    // The previous thread has left its loop; it only has to end.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    try {
      thread_ = starter_([this] { loop(); });
    } catch (const std::system_error& error) {
      running_ = false;
      pending_.reset();
      virel::log_error("Unable to start the {} thread: {}", name_, error.what());
      return false;
    }
    return true;
  }

  // The last run's result, once; none while a run is due or under way.
  std::optional<Result> take() {
    std::lock_guard lock(mutex_);
    if (running_) return std::nullopt;
    return std::exchange(result_, std::nullopt);
  }

  bool busy() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (pending_) {
      Job job = std::move(*pending_);
      pending_.reset();
      lock.unlock();
      Result result{};
      try {
        result = job();
      } catch (const std::exception& error) {
        // What comes from outside is reported by the job itself; this is
        // the last stop before the thread would end the process.
        virel::log_error("The {} thread failed: {}", name_, error.what());
      }
      lock.lock();
      if (!pending_) result_ = std::move(result);
    }
    running_ = false;
    // Reported with the lock held, so that a request that comes now starts
    // a new run only after this report went out (take() then waits for
    // the new run's).
    report_();
  }

  const std::string name_;
  const std::function<void()> report_;
  ThreadStarter starter_;
  mutable std::mutex mutex_;
  bool running_ = false;
  std::optional<Job> pending_;
  std::optional<Result> result_;
  std::thread thread_;
};

} // namespace vrui::pages
