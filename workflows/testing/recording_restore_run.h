#pragma once
// RecordingRunServices and RecordingRunListener: the outside world of a
// restore session's run for native tests. The services record the job's
// calls on the service in order ("start", "state RUNNING", "final
// COMPLETED", ...), answer the activities through the recording repository and
// run the plans on the recording executor; the listener records the
// session's events and the steps it was handed, and answers a share's
// refused sign-in at once.
//
// Threads: any thread may call; the test reads after the run's threads
// were joined, or under the same lock.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "workflows/restore_session.h"
#include "workflows/testing/recording_executor.h"
#include "workflows/testing/recording_repository.h"

namespace vrui::workflows::testing {

class RecordingRunServices final : public RestoreRunServices {
public:
  explicit RecordingRunServices(virel::Clock& clock) : clock_(clock) {}

  std::string stored_restore_token() const override { return "RK-1"; }
  std::string machine_identifier() const override { return "machine-1"; }
  virel::IBackupRepository& repository() override { return repo; }
  bool network_connected() override { return true; }
  void set_credentials_job(const std::string&, const std::string&, const std::string&) override {}
  std::unique_ptr<ImageRestoreLib::ImageRestorePlan> make_plan(
      ImageRestoreLib::ImageRestoreObserver observer,
      std::shared_ptr<ImageRestoreLib::RestoreStateManagementConfig> config) override {
    return std::make_unique<ImageRestoreLib::ImageRestorePlan>(std::move(observer), std::move(config), executor,
                                                               clock_);
  }
  virel::StartedImageRestoreJob start_image_restore_job(const std::string&, int64_t, int64_t, const std::string&,
                                                        const std::string&, vrk::ImageRestoreJobType) override {
    record("start");
    return {"job-" + std::to_string(++jobs_), true};
  }
  bool update_image_restore_state(const virel::ImageRestoreJobRecord& r) override {
    record("state " + vrk::ImageRestoreJob::ImageRestoreJobStatus_Name(r.status));
    return true;
  }
  bool update_image_restore_job_state(virel::ImageRestoreJobRecord& r) override {
    record("final " + vrk::ImageRestoreJob::ImageRestoreJobStatus_Name(r.status));
    return true;
  }
  bool update_image_restore_job_resume_count(const virel::ImageRestoreJobRecord&) override {
    record("resume_count");
    return true;
  }
  std::vector<std::string> job_calls() const {
    std::lock_guard lock(mutex_);
    return job_calls_;
  }

  std::shared_ptr<RecordingExecutor> executor = std::make_shared<RecordingExecutor>();
  RecordingRepository repo;

private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    job_calls_.push_back(std::move(call));
  }

  virel::Clock& clock_;
  mutable std::mutex mutex_;
  std::vector<std::string> job_calls_;
  int jobs_ = 0;
};

class RecordingRunListener final : public RestoreRunListener {
public:
  bool on_run_step(ImageRestoreLib::ImageRestoreAction&, const ImageRestoreLib::ImageRestoreStep& step,
                   const ImageRestoreLib::ImageRestoreError&, const std::atomic<bool>& stop,
                   const std::shared_ptr<const ImageRestoreLib::ImageRestorerState>&) override {
    record("step " + std::to_string(static_cast<int>(step)));
    return step == ImageRestoreLib::ImageRestoreStep::RestoreAbort ||
           (step == ImageRestoreLib::ImageRestoreStep::RestoreEnd && (ends_at_end || stop.load()));
  }
  void on_run_threw(const std::string& what) override { record("threw " + what); }
  void on_run_event(RestoreRunEvent event) override {
    switch (event) {
      case RestoreRunEvent::restoration_due: record("restoration_due"); break;
      case RestoreRunEvent::progress: record("progress"); break;
      case RestoreRunEvent::ended: record("ended"); break;
      case RestoreRunEvent::network_down: record("network_down"); break;
      case RestoreRunEvent::network_back: record("network_back"); break;
    }
  }
  void on_share_refused() override { record("share_refused"); }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool saw(const std::string& event) const {
    std::lock_guard lock(mutex_);
    return seen(event);
  }
  // Waits until the event came; false when it did not within a minute (a
  // watchdog for a failing test, not a timing the test relies on).
  bool wait_for(const std::string& event) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return seen(event); });
  }

  // Whether a plan's RestoreEnd ends the run (the restoration's does, the
  // destructive phase's before a restoration does not).
  std::atomic<bool> ends_at_end{true};

private:
  void record(std::string event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }
  bool seen(const std::string& event) const {
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

} // namespace vrui::workflows::testing
