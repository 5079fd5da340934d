#pragma once
// RecordingRestoreServices: the restore page's outside world for native
// tests. The repository answers what the test set and records every call;
// a call can be held until the test lets it go, to show what the page does
// while a fetch runs. The application's key and the session are plain
// members; the machine's layout is the one the test gives. The run's job
// calls are recorded in order (job_calls); its plans run on the recording
// executor, waiting on plan_clock (the test's fake clock), or throw from
// run when the test takes the executor away or its observer_fault raises.
//
// Threads: any thread may call; the test's setters and readers take the
// same lock as the page's calls.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "pages/restore/restore_services.h"
#include "service/backup_repository.h"
#include "workflows/testing/recording_executor.h"
#include "workflows/testing/recording_repository.h"

namespace vrui::pages::testing {

using workflows::testing::RecordingExecutor;
using workflows::testing::RecordingRepository;

class RecordingRestoreServices final : public RestoreServices {
public:
  std::string stored_restore_token() const override {
    std::lock_guard lock(mutex_);
    return restore_key;
  }
  void store_restore_token(const std::string& token) override {
    std::lock_guard lock(mutex_);
    restore_key = token;
  }
  void store_division_uid(const std::string& uid) override {
    std::lock_guard lock(mutex_);
    division_uid = uid;
  }
  std::string machine_identifier() const override { return "machine-1"; }
  uint32_t download_thread_override() const override { return 0; }
  virel::IBackupRepository& repository() override { return repo; }
  void reset_session() override {
    std::lock_guard lock(mutex_);
    ++session_resets;
  }
  bool has_session_credentials(const std::string& restore_token) override {
    std::lock_guard lock(mutex_);
    credential_checks.push_back(restore_token);
    return session_usable;
  }
  int64_t job_id_by_guid(const std::string& job_guid, const std::string& machine_id,
                         const std::string& restore_token) override {
    std::lock_guard lock(mutex_);
    job_id_lookups.push_back(job_guid + " " + machine_id + " " + restore_token);
    return job_id;
  }
  void read_storage_layout(virel::StorageLayout& layout) override {
    std::lock_guard lock(mutex_);
    ++layout_reads;
    layout = machine_layout;
  }

  // --- the run
  struct JobCall {
    std::string kind; // "start", "state", "final", "resume_count"
    virel::ImageRestoreJobRecord record;
  };
  std::optional<virel::ImageRestoreJobRecord> resume_record(int job_type) const override {
    std::lock_guard lock(mutex_);
    const auto found = resume_records.find(job_type);
    return found == resume_records.end() ? std::nullopt : std::optional(found->second);
  }
  void clear_resume_record(int job_type) override {
    std::lock_guard lock(mutex_);
    resume_records.erase(job_type);
    cleared_records.push_back(job_type);
  }
  void reload_resume_records() override {
    std::lock_guard lock(mutex_);
    ++record_reloads;
  }
  std::future<void> upload_logs(const std::string& division, int64_t node, const std::string& plan_name) override {
    std::lock_guard lock(mutex_);
    uploads.push_back(division + " " + std::to_string(node) + " " + plan_name);
    std::promise<void> done;
    done.set_value();
    return done.get_future();
  }
  bool network_connected() override {
    std::lock_guard lock(mutex_);
    ++connection_checks;
    return connected;
  }
  virel::StartedImageRestoreJob start_image_restore_job(const std::string& token, int64_t plan, int64_t job,
                                                        const std::string& machine_id, const std::string& state,
                                                        vrk::ImageRestoreJobType restore_type) override {
    std::lock_guard lock(mutex_);
    virel::ImageRestoreJobRecord record;
    record.token = token;
    record.plan_id = plan;
    record.job_id = job;
    record.machine_uuid = machine_id;
    record.state = state;
    record.restore_type = restore_type;
    record.guid = "job-" + std::to_string(++jobs_started);
    job_calls.push_back({"start", record});
    return {record.guid, true};
  }
  bool update_image_restore_state(const virel::ImageRestoreJobRecord& record) override {
    std::lock_guard lock(mutex_);
    job_calls.push_back({"state", record});
    return true;
  }
  bool update_image_restore_job_state(virel::ImageRestoreJobRecord& record) override {
    std::lock_guard lock(mutex_);
    job_calls.push_back({"final", record});
    return true;
  }
  bool update_image_restore_job_resume_count(const virel::ImageRestoreJobRecord& record) override {
    std::lock_guard lock(mutex_);
    job_calls.push_back({"resume_count", record});
    return true;
  }
  std::string get_active_restore_token(const std::string& machine_id) override {
    std::lock_guard lock(mutex_);
    token_lookups.push_back(machine_id);
    return active_token;
  }
  void set_credentials_job(const std::string& token, const std::string& plan, const std::string& job) override {
    std::lock_guard lock(mutex_);
    credential_jobs.push_back(token + " " + plan + " " + job);
  }
  int trim_working_set() override {
    std::lock_guard lock(mutex_);
    return ++trims, 0;
  }
  std::unique_ptr<ImageRestoreLib::ImageRestorePlan> make_plan(
      ImageRestoreLib::ImageRestoreObserver observer,
      std::shared_ptr<ImageRestoreLib::RestoreStateManagementConfig> config) override {
    std::lock_guard lock(mutex_);
    // The test's fault goes before the page's observer: what it raises
    // escapes the plan's run as an observer's failure does.
    auto faulty = [this, observer = std::move(observer)](
                      ImageRestoreLib::ImageRestoreAction& action, const ImageRestoreLib::ImageRestoreStep& step,
                      const ImageRestoreLib::ImageRestoreError& error, const std::string& text, std::atomic<bool>& stop,
                      std::shared_ptr<const ImageRestoreLib::ImageRestorerState> state) {
      std::function<void(const ImageRestoreLib::ImageRestoreAction&, ImageRestoreLib::ImageRestoreStep)> fault;
      {
        std::lock_guard held(mutex_);
        fault = observer_fault;
      }
      if (fault) fault(action, step);
      observer(action, step, error, text, stop, std::move(state));
    };
    return std::make_unique<ImageRestoreLib::ImageRestorePlan>(std::move(faulty), std::move(config), executor,
                                                               plan_clock ? *plan_clock : virel::system_clock());
  }
  std::vector<JobCall> job_log() const {
    std::lock_guard lock(mutex_);
    return job_calls;
  }
  uint64_t ask_adhoc_partition_size(int32_t style, uint64_t, PageBase&) override {
    // What happens while the dialog is open (the browser coming back).
    if (while_size_asked) while_size_asked();
    std::lock_guard lock(mutex_);
    size_questions.push_back(style);
    return adhoc_size_answer;
  }
  std::function<void()> while_size_asked;

  RecordingRepository repo;
  mutable std::mutex mutex_;
  std::string restore_key;
  std::string division_uid;
  int session_resets = 0;
  bool session_usable = true;
  std::vector<std::string> credential_checks;
  int64_t job_id = 0;
  std::vector<std::string> job_id_lookups;
  virel::StorageLayout machine_layout;
  int layout_reads = 0;
  std::map<int, virel::ImageRestoreJobRecord> resume_records;
  std::vector<int> cleared_records;
  int record_reloads = 0;
  std::vector<std::string> uploads;
  bool connected = true;
  int connection_checks = 0;
  int jobs_started = 0;
  std::vector<JobCall> job_calls;
  std::vector<std::string> token_lookups;
  std::string active_token = "active-key";
  std::vector<std::string> credential_jobs;
  int trims = 0;
  // Null: the plans have no executor, and a plan with actions throws from run.
  std::shared_ptr<RecordingExecutor> executor = std::make_shared<RecordingExecutor>();
  virel::Clock* plan_clock = nullptr;
  // Called on the plan's thread before the page's observer sees each event.
  std::function<void(const ImageRestoreLib::ImageRestoreAction&, ImageRestoreLib::ImageRestoreStep)> observer_fault;
  std::vector<int32_t> size_questions; // the style of each size dialog asked for
  uint64_t adhoc_size_answer = 0;
};

} // namespace vrui::pages::testing
