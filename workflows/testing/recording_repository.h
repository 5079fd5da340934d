#pragma once
// RecordingRepository: the backup service's REST side for native tests of
// the workflows and their pages. It answers what the test set and records
// every call; a call can be held until the test lets it go, to show what
// happens while a fetch runs.
//
// Threads: any thread may call; the test's setters and readers take the
// same lock as the calls.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "service/backup_repository.h"

namespace vrui::workflows::testing {

class RecordingRepository final : public virel::IBackupRepository {
public:
  virel::ServerCheckReply check_server_error(const std::string& token) override {
    wait_and_record("check " + token, "check");
    std::lock_guard lock(mutex_);
    return check_reply;
  }
  virel::DeviceFetchResult get_device_plans(const std::string& token) override {
    wait_and_record("plans " + token, "plans");
    std::lock_guard lock(mutex_);
    return plans_reply;
  }
  std::vector<virel::PlanJob> get_plan_jobs(int64_t plan_id, const std::string& machine_id,
                                            const std::string& token) override {
    wait_and_record("jobs " + std::to_string(plan_id) + " " + machine_id + " " + token, "jobs");
    std::lock_guard lock(mutex_);
    const auto found = jobs.find(plan_id);
    return found == jobs.end() ? std::vector<virel::PlanJob>{} : found->second;
  }
  virel::PlanJobsReply get_plan_revisions(const std::string& token, const std::string& plan_id) override {
    wait_and_record("revisions " + token + " " + plan_id, "revisions");
    return {};
  }
  virel::BackupFilesReply get_plan_files(const std::string& token, const std::string& plan_id,
                                         const std::string& job_id) override {
    wait_and_record("files " + token + " " + plan_id + " " + job_id, "files");
    std::lock_guard lock(mutex_);
    const auto found = files.find(job_id);
    return found == files.end() ? virel::BackupFilesReply{{}, {404, {}}} : found->second;
  }
  virel::RepositoryStatus submit_activity(const std::string&, const std::string&, const std::string&,
                                          const std::string&, const std::string& activity_status, const std::string&,
                                          bool) override {
    wait_and_record("activity " + activity_status, "activity");
    return {201, {}};
  }
  virel::RepositoryStatus submit_signal(const virel::AgentSignal& signal) override {
    wait_and_record("signal " + signal.code, "signal");
    return {200, {}};
  }

  // Holds the calls of a kind ("check", "plans", "jobs", "files") until
  // release; each held call counts in `waiting` until it goes on. The
  // counts cover the whole call, held or not: most_at_once shows calls
  // that overlapped.
  void hold(const std::string& kind) {
    std::lock_guard lock(mutex_);
    held_[kind] = true;
  }
  void release(const std::string& kind) {
    std::lock_guard lock(mutex_);
    held_[kind] = false;
    changed_.notify_all();
  }
  // Lets one held call of the kind go on; the others stay held.
  void release_one(const std::string& kind) {
    std::lock_guard lock(mutex_);
    ++permits_[kind];
    changed_.notify_all();
  }
  // The most calls of the kind that were under way at once.
  std::size_t most_at_once(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    const auto found = most_.find(kind);
    return found == most_.end() ? 0 : found->second;
  }
  std::size_t waiting(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    const auto found = waiting_.find(kind);
    return found == waiting_.end() ? 0 : found->second;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  std::size_t count(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const std::string& call : calls_) n += call.rfind(kind + " ", 0) == 0 ? 1 : 0;
    return n;
  }

  // Set before the page asks; read under the lock.
  virel::ServerCheckReply check_reply{"OK", {200, {}}};
  virel::DeviceFetchResult plans_reply{"{}", {}, {200, {}}};
  std::map<int64_t, std::vector<virel::PlanJob>> jobs;
  std::map<std::string, virel::BackupFilesReply> files;

private:
  void wait_and_record(std::string call, const std::string& kind) {
    std::unique_lock lock(mutex_);
    calls_.push_back(std::move(call));
    const std::size_t now = ++waiting_[kind];
    if (now > most_[kind]) most_[kind] = now;
    changed_.wait(lock, [&] { return !held_[kind] || permits_[kind] > 0; });
    if (held_[kind]) --permits_[kind];
    --waiting_[kind];
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, bool> held_;
  std::map<std::string, std::size_t> waiting_;
  std::map<std::string, std::size_t> permits_;
  std::map<std::string, std::size_t> most_;
  std::vector<std::string> calls_;
};

} // namespace vrui::workflows::testing
