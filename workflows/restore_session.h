#pragma once
// RestoreSession: a restore without a screen. It keeps the technician's
// choice (the restore point and the service's records around it), builds
// the two plans of a disk mapping, runs them (or a resumed job's plan) as a
// resumable job on the backup service, and prepares the local source of a
// restore from local files: a ".pva" archive unpacked into
// "pva_restore_tmp" beside it (7-Zip when the tool may run, the built-in
// zip extraction otherwise), or VHDX images chosen with their
// "layout.json", turned into the records a cloud restore gets from the
// service. Its page renders what it reports.
//
// The preparation is a job: it runs on a thread of the session, it can be
// stopped (the 7-Zip child is ended, the built-in extraction stops at its
// next chunk), and the session's destructor stops it and waits for it. One
// archive is unpacked in the process at a time: a second unpack, of another
// session (a new visit of the page), stops the first and waits for its end
// before it touches the work folder.
//
// Threads: the page calls the session on its own thread, except the calls
// marked "any thread". The session starts the preparation's thread and the
// run's: the destructive phase, the restoration phase, the resumed run and
// the connection watch beside the last two. The preparation reports only
// through its listener; the records it wrote are read after
// on_local_source_ready came, and a new preparation never starts while one
// runs. The run reports only through its listener (below); its flags are
// atomics, the job is under its own lock (resumable_job.h), and the plans
// and the choice are not written while a run thread runs.
//
// The plans: from the disk mapping the technician made, the session builds
// the destructive plan (disk formats, volume deletions) and the restoration
// plan (volumes created and restored, the boot configuration step) of a
// restore by key or from local files, and keeps them for the run. Nothing
// is written to a disk while they are built: the builders only append
// actions. A build that fails leaves no plans behind.
//
// The run: the destructive phase runs on a thread of the session; once its
// plan ended well the session reports restoration_due and the page starts
// the restoration phase (a thread, with the connection watch beside it); a
// resume runs the resumed plan (a thread, with the watch). At most one run
// thread runs a plan at a time. The plan's observer runs on that thread: it
// keeps the service's job up to date (registered as a phase begins, updated
// with the plan's document whenever the plan saves, ended with the run's
// status, failed when a plan's run threw), then hands the step to the
// listener. The session reports the run's end once per run, after the
// step's own report. A thread that waits for the technician (the share's
// refused sign-in) waits for the listener, which must answer, or the run
// cannot end.
//
// The open-file dialog answers Windows paths ("D:\Backups\job.pva", or a
// volume's "\\?\Volume{...}\" form). The records keep them so, since the
// plan's restore actions name their images by them; only the file work goes
// through the machine's volumes to the files behind them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/zip_utils.h"
#include "disk/storage_layout.h"
#include "plan/image_restore_plan.h"
#include "plan/restore_state_management_config.h"
#include "service/backup_repository.h"
#include "service/image_restore_job_record.h"
#include "service/repository_models.h"
#include "workflows/resumable_job.h"

namespace vrui::workflows {

// The zip extraction's buffer budget: 40% of the available memory, at most
// 256 MiB; 104,857,600 bytes when the system does not say.
uint64_t extraction_buffer_bytes(std::optional<uint64_t> available);
// MemAvailable of /proc/meminfo in bytes; none when it cannot be read.
std::optional<uint64_t> available_physical_memory();

// What the technician chose in local mode.
struct LocalSourceChoice {
  // A ".pva" archive (a Windows path of the machine); empty for images
  // chosen directly.
  std::string archive_path;
  // The chosen files' folder.
  std::string folder;
  // The chosen names: the layout file and VHDX images (an archive's path
  // otherwise).
  std::vector<std::string> files;
};

// The records of a local source, as a cloud restore gets them.
struct LocalSource {
  std::string archive_folder; // the archive's folder; empty for images
  std::string work_folder;    // "pva_restore_tmp" beside the archive, or the images' folder
  std::string layout_path;
  virel::DeviceInfo device;
  virel::PlanJob point;
  virel::PlanFiles files;
  std::string division_uid;
  int64_t node_id = 0;
};

enum class LocalSourceResult {
  none,            // no preparation ended yet
  ready,           // local_source() holds the records
  no_backup_files, // the layout leaves no disk or no volume
  cannot_open,     // the archive or its folder cannot be reached or unpacked
  damaged_archive, // the file is damaged or is not a backup archive
  refused,         // refusal(): a missing or malformed layout
  stopped,         // stop_preparation() or a newer preparation ended it
};

class LocalSourceListener {
public:
  virtual ~LocalSourceListener() = default;
  // The preparation's thread; must not block. 7-Zip is about to run.
  virtual void on_unpack_started() = 0;
  // The built-in extraction's writer thread, after each chunk; short, and
  // must not call back into the extraction.
  virtual void on_unpack_progress(const std::shared_ptr<virel::ZipDecompressCtx>& context) = 0;
  // The preparation's thread, once per preparation; must not block.
  // local_result() is decided.
  virtual void on_local_source_ready() = 0;
};

// The restore point chosen in phase 2 and the service's records around it:
// the device with its plans, the restore points of the chosen plan (as they
// came, and as the ad-hoc partitions left them), the chosen point's backup
// files, and the plan, job, division and node the run reports under. Texts
// as the page's elements hold them.
struct RestoreChoice {
  virel::DeviceInfo device;
  std::vector<virel::PlanJob> job_layouts;
  std::vector<virel::PlanJob> saved_job_layouts;
  virel::PlanFiles backup_files;
  int64_t plan_id = 0;
  std::u16string plan_uid;
  std::u16string plan_name;
  std::u16string plan_destination;
  std::u16string job_guid;
  int64_t job_id = 0;
  std::string division_uid;
  int64_t node_id = 0;
};

// What one destination disk gets, as the technician mapped it.
struct DestinationDiskActions {
  int32_t disk_number = -1;
  int32_t source_disk_number = -1;
  bool format = false;
  bool disk_to_disk = false;
  int32_t init_type = 5;                                   // 0 MBR, 1 GPT; 5: no style
  std::vector<virel::StorageDiskVolume> volumes_to_add;    // copies from the chosen job's layout
  std::vector<virel::StorageDiskVolume> volumes_to_remove; // copies from this machine's layout
};
// The mapping by destination disk number.
using DiskMapping = std::map<int32_t, DestinationDiskActions>;

// What the plans are built from besides the mapping.
struct PlanSources {
  virel::StorageLayout target_layout; // this machine's disks as collected
  virel::StorageLayout job_layout;    // the chosen restore point's; empty when none is chosen
  virel::PlanFiles files;             // the restore point's backup files
  bool local = false;                 // from local files: their work folder below
  std::string work_folder;
  std::string machine;
  // The pre-installation environment, where the boot step is added.
  bool winpe = false;
  // The job the plans carry.
  std::string plan_uid;
  int64_t plan_id = 0;
  std::string job_guid;
  std::string destination;
};

// An empty plan with the run's observer and configuration.
using PlanFactory = std::function<std::unique_ptr<ImageRestoreLib::ImageRestorePlan>()>;

// The steps of the plans as the review of phase 4 lists them, in order:
// per destination disk a header, the volumes that go and come, its end.
class PlanReviewListener {
public:
  virtual ~PlanReviewListener() = default;
  virtual void disk_header(const virel::StorageDisk& disk) = 0;
  virtual void cross_line(const virel::StorageDiskVolume& volume) = 0;
  virtual void plus_line(const virel::StorageDiskVolume& volume, bool drive_letter_note) = 0;
  virtual void end_disk(bool line_break) = 0;
};

// Why a build left no plans.
enum class PlanBuildError {
  none,
  missing_files,        // the restore point has no backup file
  build_failed,         // a builder refused a volume or a disk
  disk_share_refused,   // a whole disk's share refused its sign-in
  no_disk_volumes,      // a whole disk restores no volume
  volume_share_refused, // a volume's share refused its sign-in
  nothing_to_restore,   // the mapping gives no action at all
};
struct PlanBuildResult {
  PlanBuildError error = PlanBuildError::none;
  std::string volume_id; // the volume a failure names; empty when none
};

// Whether an added volume takes the next free drive letter instead of its
// own: the destination's first volume in layout order (first extent on the
// disk) has the same mount name (backslashes removed; two empty names are
// the same), and no volume being removed from the disk has that name.
bool needs_drive_letter_note(const virel::StorageLayout& working_layout, uint32_t destination_disk,
                             const virel::StorageDiskVolume& added,
                             const std::vector<virel::StorageDiskVolume>& removed);

// The activities of a restore from the backup service.
inline constexpr const char* kRestoreStarted = "BRENNICK_IMAGE_RESTORE_STARTED";
inline constexpr const char* kRestoreResumed = "BRENNICK_IMAGE_RESTORE_RESUMED";
inline constexpr const char* kRestoreCompleted = "BRENNICK_IMAGE_RESTORE_COMPLETED";
inline constexpr const char* kRestoreCanceled = "BRENNICK_IMAGE_RESTORE_CANCELED";
inline constexpr const char* kRestoreFailed = "BRENNICK_IMAGE_RESTORE_FAILED";

// What a run reaches outside the session: the service's job calls, the
// application's key and this machine's identifier, the activities, the
// credentials job, the connection and the plans. Called from the run's
// threads; each call blocks its caller.
class RestoreRunServices : public JobService {
public:
  // The restore key the application keeps (UTF-8); "" when none.
  virtual std::string stored_restore_token() const = 0;
  virtual std::string machine_identifier() const = 0;
  virtual virel::IBackupRepository& repository() = 0;
  virtual bool network_connected() = 0;
  // Names the job whose restore plan the object-storage credentials come from.
  virtual void set_credentials_job(const std::string& token, const std::string& plan_id,
                                   const std::string& job_guid) = 0;
  // A plan of the executor the program installed, on the clock its aborts
  // wait on.
  virtual std::unique_ptr<ImageRestoreLib::ImageRestorePlan> make_plan(
      ImageRestoreLib::ImageRestoreObserver observer,
      std::shared_ptr<ImageRestoreLib::RestoreStateManagementConfig> config) = 0;
};

enum class RestoreRunEvent {
  restoration_due, // the destructive phase ended well: the restoration may start
  progress,        // the execution log or the figures moved
  ended,           // the run ended; once per run
  network_down,    // the connection watch found no connection
  network_back,    // the connection watch found the connection again after it was lost
};

class RestoreRunListener {
public:
  virtual ~RestoreRunListener() = default;
  // The plan's thread, after the session took the step (the job on the
  // service, the stop, a failure): the step's line and figures. True when
  // the run ends with this step.
  virtual bool on_run_step(ImageRestoreLib::ImageRestoreAction& action, const ImageRestoreLib::ImageRestoreStep& step,
                           const ImageRestoreLib::ImageRestoreError& error, const std::atomic<bool>& stop,
                           const std::shared_ptr<const ImageRestoreLib::ImageRestorerState>& state) = 0;
  // The run thread: a plan's run threw what; the run ends failed.
  virtual void on_run_threw(const std::string& what) = 0;
  // Any thread; must not block.
  virtual void on_run_event(RestoreRunEvent event) = 0;
  // The run thread, blocked until the technician acknowledged it: the
  // share refused the plan's sign-in.
  virtual void on_share_refused() = 0;
};

class RestoreSession {
public:
  // services, clock and the listeners outlive the session; download_threads
  // is the application's override of the restorers' threads (0: none).
  RestoreSession(RestoreRunServices& services, virel::Clock& clock, LocalSourceListener& listener,
                 RestoreRunListener& run_listener, int32_t download_threads = 0);
  // Stops the preparation and waits for it and for the run's threads.
  ~RestoreSession();
  RestoreSession(const RestoreSession&) = delete;
  RestoreSession& operator=(const RestoreSession&) = delete;

  // --- the local source
  // Starts preparing the choice on the session's thread; false (nothing
  // started) while a preparation of this session runs. With pause_before_tool
  // 7-Zip starts a second after on_unpack_started, so that a slowly drawn
  // page shows the notification first (the pre-installation environment).
  bool prepare_local_source(LocalSourceChoice choice, bool pause_before_tool);
  // Asks the preparation to stop (any thread); it reports stopped.
  void stop_preparation() noexcept;
  // From prepare_local_source until the preparation's thread has ended
  // (any thread).
  bool preparing() const noexcept { return preparing_.load(); }
  // Waits for the preparation's thread (tests; the destructor).
  void join_preparation();
  // After on_local_source_ready.
  LocalSourceResult local_result() const noexcept { return result_.load(); }
  const LocalSource& local_source() const noexcept { return source_; }
  // Removes the archive's unpacked copy ("pva_restore_tmp", never another
  // folder) once the restore from it ended; nothing for images chosen
  // directly. Not while a preparation runs.
  void remove_unpacked_archive();
  // The reason of a refused layout, as the library gave it.
  const std::string& refusal() const noexcept { return refusal_; }

  // --- the choice: written by the page's thread and by its fetch tasks,
  // which write it only while no run thread runs and report before the
  // page reads what they wrote.
  RestoreChoice& choice() noexcept { return restore_choice_; }
  const RestoreChoice& choice() const noexcept { return restore_choice_; }

  // --- the plans (the page's thread, never while a run thread runs)
  // Builds both plans of the mapping, made by make_plan, each naming the
  // other, and tells review every step. On a failure no plans are kept.
  PlanBuildResult build_plans(const DiskMapping& mapping, const PlanSources& sources, const PlanFactory& make_plan,
                              PlanReviewListener& review);
  // The plans of the last build that went through; null before and after
  // one failed.
  ImageRestoreLib::ImageRestorePlan* destructive_plan() const noexcept { return destructive_plan_.get(); }
  ImageRestoreLib::ImageRestorePlan* restoration_plan() const noexcept { return restoration_plan_.get(); }
  // Takes plans as a build leaves them (tests fill them with actions of
  // their own); each names the other.
  void set_plans(std::unique_ptr<ImageRestoreLib::ImageRestorePlan> destructive,
                 std::unique_ptr<ImageRestoreLib::ImageRestorePlan> restoration);
  void drop_plans();
  // An empty plan with the session's observer and configuration.
  std::unique_ptr<ImageRestoreLib::ImageRestorePlan> make_run_plan();

  // --- the run (see "The run" above)
  // The key the activities go under and whether the restore comes from
  // the service (else from local files); set before a phase starts.
  void set_run_source(std::string token, bool cloud);
  // Each starts its thread (the run's flags as a new run or phase has them).
  void start_destructive_phase();
  void start_restoration_phase();
  void start_resume();
  // Takes over the job of a resume record as a job of that type: the
  // record's document, parsed (see ResumableJob::resume).
  nlohmann::json resume_job(const virel::ImageRestoreJobRecord& record, vrk::ImageRestoreJobType type);
  // Sets the job ABANDONED on the service.
  void abandon_job();
  // Makes the plan a resume runs; resume_plan() holds it then.
  ImageRestoreLib::ImageRestorePlan& make_resume_plan();
  ImageRestoreLib::ImageRestorePlan* resume_plan() const noexcept { return resume_plan_.get(); }
  // Asks the running plan to stop (any thread).
  void request_stop();
  // The run's end has been handled: the connection watch ends.
  void end_watch();
  // Waits for the run's threads (tests; the page's destructor). The run
  // must be able to end: see on_share_refused.
  void join_run_threads();
  // Any thread.
  bool run_threads_busy() const noexcept { return run_threads_busy_.load() > 0; }
  bool stop_requested() const noexcept { return stop_requested_.load(); }
  bool run_failed() const noexcept { return run_failed_.load(); }
  // A submission refused while planning counts as a failed run, a new one
  // starts clean (the page's thread, no run thread running).
  void set_run_failed(bool failed) noexcept { run_failed_.store(failed); }
  // The run's job's GUID on the service; empty before one is registered.
  std::string job_guid() const { return job_.guid(); }
  const std::shared_ptr<ImageRestoreLib::RestoreStateManagementConfig>& state_config() const noexcept {
    return state_config_;
  }

private:
  class Gate;
  void prepare();
  LocalSourceResult prepare_source();
  LocalSourceResult unpack_archive();

  virel::Clock& clock_;
  LocalSourceListener& listener_;

  // The choice: the page's thread, before the preparation starts.
  LocalSourceChoice choice_;
  bool pause_before_tool_ = false;

  // Written by the preparation before it reports.
  LocalSource source_;
  std::string refusal_;
  std::atomic<LocalSourceResult> result_{LocalSourceResult::none};

  std::atomic<bool> stop_{false};
  std::atomic<bool> preparing_{false};
  std::thread thread_;

  RestoreChoice restore_choice_;
  // The plans (restore_session_plans.cpp).
  std::unique_ptr<ImageRestoreLib::ImageRestorePlan> destructive_plan_;
  std::unique_ptr<ImageRestoreLib::ImageRestorePlan> restoration_plan_;

  // The run's parts (restore_session_run.cpp).
  void start_run_thread(std::thread& slot, void (RestoreSession::*work)());
  void run_destructive_phase();
  void run_restoration_phase();
  void run_resume_restore();
  // The restoration's or the resumed plan's run and its activities; what
  // begins the log line of a plan that threw.
  void run_restoring_plan(ImageRestoreLib::ImageRestorePlan& plan, const char* begun, const char* what);
  void watch_connection();
  // Registers the phase's job (its GUID empty when that failed).
  void register_job(const char* phase);
  void submit_activity(const char* name);
  // Reports the run's end once per run.
  void post_run_ended();
  // An exception out of a plan's run: FAILED with the last document.
  void fail_run(const std::string& what);
  // The plans' observer (the plan's thread).
  void observe(ImageRestoreLib::ImageRestoreAction& action, const ImageRestoreLib::ImageRestoreStep& step,
               const ImageRestoreLib::ImageRestoreError& error, const std::string& document, std::atomic<bool>& stop,
               const std::shared_ptr<const ImageRestoreLib::ImageRestorerState>& state);

  RestoreRunServices& services_;
  RestoreRunListener& run_listener_;
  std::shared_ptr<ImageRestoreLib::RestoreStateManagementConfig> state_config_;
  // The run's job on the service, with the plan's newest document.
  ResumableJob job_;
  std::unique_ptr<ImageRestoreLib::ImageRestorePlan> resume_plan_;
  // The run's source: the page's thread, before a phase starts.
  std::string run_token_;
  bool cloud_ = true;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> run_failed_{false};
  std::atomic<bool> run_finished_{false}; // guarded by watch_mutex_ where the watch waits on it
  std::atomic<bool> run_end_posted_{false};
  std::atomic<int> run_threads_busy_{0};
  std::mutex watch_mutex_;
  std::condition_variable_any watch_wake_;
  std::thread destructive_thread_;
  std::thread restoration_thread_;
  std::thread resume_thread_;
  std::thread watch_thread_;
};

} // namespace vrui::workflows
