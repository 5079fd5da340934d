/*
 * Holds what a DownloadSession reads from and writes to outside itself, guarded by one mutex, so
 * the session's threads and the test can take turns on it. Getters hand out copies and job calls
 * append to a single list, which lets a test check the order of start, state and final entries
 * across methods. The repository and the executor are shared objects with their own locks.
 * make_plan ties a plan to that executor, so the scripts set there decide how the plan's actions
 * end.
 */
#pragma once
// RecordingDownloadServices: a download's outside world for native tests.
// The repository is the recording one; the application's state is plain
// members; the job calls on the service are recorded in order (job_calls,
// "start", "state <status>", "final <status>", "resume_count"); plans run
// on the recording executor with the test's clock; the log uploads, record
// clearings and reloads are counted.
//
// Threads: any thread may call; the test's readers take the same lock.

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/clock.h"
#include "workflows/download_services.h"
#include "workflows/testing/recording_executor.h"
#include "workflows/testing/recording_repository.h"

namespace vrui::workflows::testing {

class RecordingDownloadServices final : public DownloadServices {
public:
  // Kept by reference: the clock must outlive this object.
  explicit RecordingDownloadServices(virel::Clock& clock) : clock_(clock) {}

  std::string token_text() const override {
    std::lock_guard lock(mutex_);
    return token;
  }
  void set_token_text(std::string key) override {
    std::lock_guard lock(mutex_);
    token = std::move(key);
  }
  std::u16string download_folder() const override {
    std::lock_guard lock(mutex_);
    return folder;
  }
  void set_download_folder(std::u16string value) override {
    std::lock_guard lock(mutex_);
    folder = std::move(value);
  }
  std::string machine_id() const override { return "machine-1"; }
  uint32_t download_thread_override() const override { return 0; }
  void set_division_uid(std::string uid) override {
    std::lock_guard lock(mutex_);
    division = std::move(uid);
  }
  std::optional<virel::ImageRestoreJobRecord> resume_record() const override {
    std::lock_guard lock(mutex_);
    return record;
  }
  // Counts every call, even when no record was set, so records_cleared says how often it was
  // asked, not how many records went.
  void clear_resume_record() override {
    std::lock_guard lock(mutex_);
    record.reset();
    ++records_cleared;
  }
  void reload_resume_records() override {
    std::lock_guard lock(mutex_);
    ++reloads;
  }
  std::shared_ptr<virel::IBackupRepository> repository() override { return repo; }
  void reset_session() override {}
  bool can_open_session(const std::string&) override { return true; }
  // Ignores the argument and answers what the test put in active_token; it is empty until set,
  // which the resume test uses as "no key on the service".
  std::string get_active_restore_token(const std::string&) override {
    std::lock_guard lock(mutex_);
    return active_token;
  }
  int64_t get_job_id_by_guid(const std::string&, const std::string&, const std::string&) override { return 70; }
  void set_credentials_job(const std::string&, const std::string&, const std::string&) override {}
  int trim_working_set() override { return 0; }
  // The promise is fulfilled before its future is taken, so a caller that waits on the future
  // returns at once.
  std::future<void> upload_logs(const std::string&, int64_t, const std::string& plan_name) override {
    {
      std::lock_guard lock(mutex_);
      uploads.push_back(plan_name);
    }
    std::promise<void> done;
    done.set_value();
    return done.get_future();
  }
  // Plans made here share one executor, so its record runs on from plan to plan.
  std::unique_ptr<ImageRestoreLib::ImageRestorePlan> make_plan(
      ImageRestoreLib::ImageRestoreObserver observer,
      std::shared_ptr<ImageRestoreLib::RestoreStateManagementConfig> config) override {
    return std::make_unique<ImageRestoreLib::ImageRestorePlan>(std::move(observer), std::move(config), executor,
                                                               clock_);
  }
  virel::Clock& clock() override { return clock_; }

  virel::StartedImageRestoreJob start_image_restore_job(const std::string&, int64_t, int64_t, const std::string&,
                                                        const std::string&, vrk::ImageRestoreJobType) override {
    std::lock_guard lock(mutex_);
    job_calls.push_back("start");
    return {"download-guid", true};
  }
  // The status goes in as its enum number, so an expected entry has to be built with the same cast
  // to int.
  bool update_image_restore_state(const virel::ImageRestoreJobRecord& record) override {
    std::lock_guard lock(mutex_);
    job_calls.push_back(fmt::format("state {}", static_cast<int>(record.status)));
    return true;
  }
  bool update_image_restore_job_state(virel::ImageRestoreJobRecord& record) override {
    std::lock_guard lock(mutex_);
    job_calls.push_back(fmt::format("final {}", static_cast<int>(record.status)));
    return true;
  }
  bool update_image_restore_job_resume_count(const virel::ImageRestoreJobRecord&) override {
    std::lock_guard lock(mutex_);
    job_calls.push_back("resume_count");
    return true;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return job_calls;
  }

  // Mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  std::string token;
  std::u16string folder = u"/downloads";
  std::string division;
  std::string active_token;
  std::optional<virel::ImageRestoreJobRecord> record;
  int records_cleared = 0;
  int reloads = 0;
  std::vector<std::string> uploads;
  std::vector<std::string> job_calls;
  // Replaceable: the outcome test puts the fixture's repository here, before it creates the
  // session, to reuse the prepared answers.
  std::shared_ptr<RecordingRepository> repo = std::make_shared<RecordingRepository>();
  // Belongs to this object alone unless replaced, so new services start with no scripts and
  // nothing executed.
  std::shared_ptr<RecordingExecutor> executor = std::make_shared<RecordingExecutor>();

private:
  virel::Clock& clock_;
};

} // namespace vrui::workflows::testing
