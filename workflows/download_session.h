#pragma once
// DownloadSession: a download without a screen. It reads the device's plans
// for a restore key and a plan's restore points, keeps the technician's
// choice (plan, restore point, volumes, archive and hash options), collects
// the chosen volumes' backup files, builds and runs the download plan as a
// resumable job on the backup service, or resumes the job of the resume
// record, and decides the run's outcome. Its page renders what it reports.
//
// Threads: the page calls the session on the user-interface thread, except
// the calls marked "any thread". Four kinds of work run elsewhere: the plans
// and jobs tasks, the file collection worker and the download worker (new or
// resumed) that runs the plan, whose observer runs on the plan's thread.
// They report only through the listener, and the data they wrote (the
// device, the jobs, the files, the failure text) is read after the event
// came. The choice is written on the user-interface thread only while no
// task or worker that reads it runs. The progress numbers are under
// progress_mutex_, the resumed destination under destination_mutex_, the
// outcome and the flags are atomics.
//
// Outcome: decided once, by the download worker after the plan's run
// returned: canceled when a stop was requested, else completed when the run
// succeeded (a failed verification or archive included), else failed. The
// worker then sends the job's final state and the one final activity and
// reports finished.
//
// Lifetime: the destructor waits for the tasks and workers still running.

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "disk/storage_layout.h"
#include "plan/image_restore_plan.h"
#include "plan/restore_state_management_config.h"
#include "service/repository_models.h"
#include "workflows/download_services.h"
#include "workflows/download_tally.h"
#include "workflows/resumable_job.h"
#include "workflows/transfer_meter.h"

namespace vrui::workflows {

// Error numbers a download tells apart.
inline constexpr int32_t kNasSignInFailed = 315;
inline constexpr int32_t kVerificationFailed = 1006;

// The activity names of a download.
inline constexpr const char* kDownloadStarted = "BRENNICK_IMAGE_DOWNLOAD_STARTED";
inline constexpr const char* kDownloadResumed = "BRENNICK_IMAGE_DOWNLOAD_RESUMED";
inline constexpr const char* kDownloadCompleted = "BRENNICK_IMAGE_DOWNLOAD_COMPLETED";
inline constexpr const char* kDownloadCanceled = "BRENNICK_IMAGE_DOWNLOAD_CANCELED";
inline constexpr const char* kDownloadFailed = "BRENNICK_IMAGE_DOWNLOAD_FAILED";

enum class DownloadOutcome { none, completed, canceled, failed };

// Beside each job folder of a download while it is not complete (running,
// stopped, failed or killed): "<folder>.INCOMPLETE.txt", saying so in
// words. Written as the folder's first file begins, removed once a run
// completes.
inline constexpr const char* kIncompleteSuffix = ".INCOMPLETE.txt";

// A destination too small for the rest of a download: the folder, its free
// bytes and the bytes the download still needs there.
struct SpaceShortage {
  std::u16string folder;
  uint64_t free = 0;
  uint64_t needed = 0;
};

// What a successful run found wrong with its files.
enum class DownloadCheck { none, verification_failed, archive_failed };

// " (L)", " (C)" or " (H)" after a plan's name, by its destination.
std::string plan_destination_suffix(const std::string& destination);

// What the session reports, each once per occurrence, in the order it
// happened.
enum class DownloadEvent {
  plans_ready,         // the plans task ended: plans_refusal(), device()
  jobs_ready,          // the jobs task ended: jobs()
  token_reused,        // the jobs task found the key used up (or failed)
  files_collected,     // the collection ended: files()
  running,             // the plan began
  compressing,         // the archive began
  validating,          // a file's check began
  file_begins,         // a file's download began
  resumed_destination, // destination() names a resumed file's folder
  progress,            // progress() moved
  run_failed,          // the run failed: failure_text(), error_value()
  check_failed,        // the run succeeded with check() set
  finished,            // outcome() is decided; the service has the job's end
};

// What the worker asks the technician to acknowledge before it goes on.
enum class DownloadWarning { nas_sign_in_failed, verification_failed, archive_failed };

class DownloadListener {
public:
  virtual ~DownloadListener() = default;
  // Any thread; must not block (the page posts a message to itself).
  virtual void on_download_event(DownloadEvent event) = 0;
  // The download worker's thread; blocks the worker until acknowledged.
  virtual void on_download_warning(DownloadWarning warning) = 0;
};

class DownloadSession {
public:
  // services and listener outlive the session.
  DownloadSession(DownloadServices& services, DownloadListener& listener);
  ~DownloadSession();
  DownloadSession(const DownloadSession&) = delete;
  DownloadSession& operator=(const DownloadSession&) = delete;

  // --- the key and the plans
  // Whether the plans task (or the jobs task) still runs after a short wait;
  // a finished one is forgotten.
  bool plans_busy();
  bool jobs_busy();
  // Takes the key (trimmed by the caller) as the application's, resets the
  // service session and, for a key that is not empty, starts the plans task.
  // False for an empty key.
  bool fetch_plans(const std::string& key);
  // After plans_ready: none when the service accepted the key; else the
  // service's reason, empty when it gave none worth showing.
  std::optional<std::string> plans_refusal() const;
  const virel::DeviceInfo& device() const noexcept { return device_; }
  // Chooses the device's first plan and names its division to the
  // application; false when the device has no plan.
  bool choose_first_plan();
  void choose_plan(int64_t plan_id);
  // Starts the jobs task of the chosen plan; the restore point is cleared.
  void fetch_jobs();
  const std::vector<virel::PlanJob>& jobs() const noexcept { return jobs_; }
  void choose_job(std::string job_guid);
  // The chosen restore point, or null.
  const virel::PlanJob* chosen_job() const;

  // --- phase 3
  // The volumes to keep of the chosen restore point (after an earlier
  // collection ended); their layout follows.
  void choose_volumes(std::vector<std::string> volume_guids);
  // Starts collecting the chosen volumes' backup files.
  void collect_files();
  void set_create_archive(bool on) noexcept { create_archive_ = on; }
  void set_validate_hashes(bool on) noexcept { validate_hashes_ = on; }
  // Builds the download plan of the choice (after the collection ended);
  // its failure leaves no plan.
  ImageRestoreLib::ActionResult build_plan();
  // Runs the built plan on the download worker.
  void start_run();
  // Asks the running plan to stop (any thread).
  void request_stop();
  // Takes over the download job of the application's resume record: the
  // choice and the files from its document. Throws virel::zuz_error when
  // the record cannot be resumed; nothing has started then.
  void resume_from_record();
  // Runs the resumed plan on the download worker.
  void start_resume();
  // After finished: the resume record goes, the main menu reads the records
  // again, and the logs go up unless the run was cancelled.
  void conclude();

  // --- what the page shows (any thread)
  bool running() const noexcept { return download_running_.load() || collect_running_.load(); }
  bool download_running() const noexcept { return download_running_.load(); }
  DownloadOutcome outcome() const noexcept { return outcome_.load(); }
  bool stop_requested() const noexcept { return stop_requested_.load(); }
  bool aborted() const noexcept { return aborted_.load(); }
  int32_t error_value() const noexcept { return error_value_.load(); }
  DownloadCheck check() const noexcept { return check_.load(); }
  // After run_failed or finished.
  const std::string& failure_text() const noexcept { return failure_text_; }
  // After run_failed: set when the destination had no room left.
  const std::optional<SpaceShortage>& space_shortage() const noexcept { return shortage_; }
  std::u16string destination() const;
  // The whole download's: its files one after the other, their checks
  // and the archive, on one bar that never goes back.
  struct Progress {
    double fraction = 0;        // 0 to 1
    uint64_t bytes_written = 0; // of all files
    uint64_t rate = 0;          // bytes per second; 0 while nothing moves and once the run ended
    uint64_t seconds_left = 0;  // 0 when unknown
  };
  Progress progress() const;
  std::string job_guid() const { return job_.guid(); }

  // --- the choice (user-interface thread)
  const std::string& key() const noexcept { return key_; }
  int64_t plan_id() const noexcept { return plan_id_; }
  const std::string& plan_uid() const noexcept { return plan_uid_; }
  const std::string& plan_name() const noexcept { return plan_name_; }
  const std::string& chosen_job_guid() const noexcept { return job_guid_; }
  int32_t volume_count() const noexcept { return volume_count_; }
  const std::vector<std::string>& selected_volumes() const noexcept { return selected_volumes_; }
  const virel::StorageLayout& layout() const noexcept { return layout_; }
  const virel::PlanFiles& files() const noexcept { return files_; }
  bool create_archive() const noexcept { return create_archive_; }
  bool validate_hashes() const noexcept { return validate_hashes_; }

  // Waits for the workers (tests; the destructor).
  void join_workers();

private:
  void read_plans();
  bool read_device_plans();
  void read_jobs();
  bool get_backup_files();
  void start_thread(std::thread& slot, void (DownloadSession::*work)());
  void collect();
  void run_download_plan();
  void run_resume_download();
  void run_and_finish(ImageRestoreLib::ImageRestorePlan& plan, const char* plan_name);
  void submit_activity(const char* name);
  void observe(ImageRestoreLib::ImageRestoreAction& action, const ImageRestoreLib::ImageRestoreStep& step,
               const std::string& document, std::atomic<bool>& stop);
  ImageRestoreLib::ImageRestoreObserver observer();

  DownloadServices& services_;
  DownloadListener& listener_;

  // The choice: user-interface thread, read by the tasks and workers.
  std::string key_;
  int64_t plan_id_ = 0;
  std::string plan_uid_;
  std::string plan_name_;
  std::string plan_destination_ = "CLOUD";
  std::string division_uid_;
  int64_t node_id_ = 0;
  std::string job_guid_;
  int64_t job_id_ = 0; // download worker
  std::vector<std::string> selected_volumes_;
  int32_t volume_count_ = 0;
  virel::StorageLayout layout_;
  bool create_archive_ = false;
  bool validate_hashes_ = false;

  // Written by the tasks and workers before they report.
  virel::DeviceInfo device_;
  std::optional<std::string> plans_refusal_;
  std::vector<virel::PlanJob> jobs_;
  virel::PlanFiles files_;
  std::string failure_text_;
  std::optional<SpaceShortage> shortage_;

  std::unique_ptr<ImageRestoreLib::ImageRestorePlan> download_plan_;
  std::unique_ptr<ImageRestoreLib::ImageRestorePlan> resume_plan_;
  std::shared_ptr<ImageRestoreLib::RestoreStateManagementConfig> state_config_;
  // The run's job on the service; its last document is the final state's.
  ResumableJob job_;

  std::atomic<bool> aborted_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<int32_t> error_value_{0};
  std::atomic<DownloadCheck> check_{DownloadCheck::none};
  std::atomic<DownloadOutcome> outcome_{DownloadOutcome::none};

  // Lists the plan's files on the bar before it runs.
  void tally_plan(const ImageRestoreLib::ImageRestorePlan& plan);
  // The tally's figures into what progress() gives (the plan's thread).
  void take_progress();
  // A job folder's incomplete marker written as its first file begins (the
  // plan's thread), or the plan's removed once it completed (the worker).
  void mark_incomplete(const std::u16string& folder);
  void clear_incomplete(const ImageRestoreLib::ImageRestorePlan& plan);
  // What a full destination leaves the download short of (the worker).
  SpaceShortage shortage(const ImageRestoreLib::ImageRestorePlan& plan);

  mutable std::mutex progress_mutex_;
  DownloadTally tally_;    // guarded by progress_mutex_
  Progress progress_;      // guarded by progress_mutex_
  TransferMeter transfer_; // the download's rate and time left; the plan's thread adds
  const virel::Clock::Duration trim_interval_ = std::chrono::seconds(300);

  mutable std::mutex destination_mutex_;
  std::u16string destination_; // guarded by destination_mutex_

  std::future<void> plans_task_;
  std::future<void> jobs_task_;
  std::future<void> log_upload_;
  std::thread download_thread_;
  std::thread resume_thread_;
  std::thread collect_thread_;
  std::atomic<bool> download_running_{false};
  std::atomic<bool> collect_running_{false};
};

} // namespace vrui::workflows
