#pragma once
// ImageRestore: the restore page (dialog template 107, HTML resource 106),
// the four-phase wizard that rebuilds this machine's disks from a backup.
// Phase 1 takes a restore key (or local image files), phase 2 lists the
// device, its plans and the restore points of the chosen plan with a preview
// of the chosen point, phase 3 maps backup volumes onto this machine's
// disks, phase 4 reviews and runs the plans.
//
// Lifetime: the navigator makes the page hidden and, when the user leaves
// it, destroys its window and makes a new object; every visit starts from
// the initial values below. The restore key lives in the application and is
// copied into the page at each phase-1 data exchange.
//
// Threads: everything runs on the user-interface thread except the two
// fetch tasks (plans and jobs, on the asynchronous task pool) and the two
// collection workers (disks and backup files). The tasks write the members
// named "written by the plan/job fetch" and the session's choice without a
// lock; the page reads them only after the task's window message arrived,
// and a second task of a kind never starts while one runs. The workers hand their results over
// (collection_worker.h). The destructor waits for tasks and workers still
// under way.
//
// Messages: thread messages carry the page as first parameter and are acted
// on only while the page is shown; window messages go to the page window.
//
// The run is the session's (workflows/restore_session.h): p4_submit posts
// 1125, which starts the destructive phase; the session's restoration_due
// posts 1126 (the restoration phase and the connection watch); a resume
// posts 1137 (the resumed run and the watch). The session's run threads
// call the page's run listener: a step's line and figures (touching only
// the members under progress_mutex and log_mutex and posted messages,
// never the document), and its events as messages: 1128 to paint, 1130 at
// the end of the run, 1135 for a lost connection. On 1130 the
// user-interface thread drops the resume record, uploads the logs and shows
// p4_done. A message box of a run thread is shown by the user-interface
// thread, the run thread waiting for the answer; a page that goes, or
// waits for the run's threads, answers the boxes not yet shown.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ui/page_base.h"
#include "workflows/store_wait_notice.h"
#include "workflows/transfer_meter.h"
#include "workflows/restore_session.h"
#include "workflows/resumable_job.h"
#include "common/clock.h"
#include "common/errors.h"
#include "common/zip_utils.h"
#include "disk/storage_layout.h"
#include "pages/restore/collection_worker.h"
#include "pages/restore/restore_file_picker.h"
#include "pages/restore/restore_services.h"
#include "plan/disk_actions.h"
#include "plan/image_restore_action.h"
#include "plan/image_restore_plan.h"
#include "plan/restore_actions.h"
#include "plan/restore_state_management_config.h"
#include "service/repository_models.h"

namespace vrui::pages {

namespace testing {
class RestorePageProbe;
}

inline constexpr uint32_t kRestorePageTemplate = 107;
inline constexpr uint32_t kRestorePageHtml = 106;

// Thread messages (to the user-interface thread, the page as wparam).
inline constexpr uint32_t kMsgRunDestructivePhase = 1125;
inline constexpr uint32_t kMsgRunRestorationPhase = 1126;
inline constexpr uint32_t kMsgCollectDisks = 1127;
inline constexpr uint32_t kMsgRefreshProgress = 1128;
inline constexpr uint32_t kMsgCollectBackupFiles = 1129;
inline constexpr uint32_t kMsgRunEnded = 1130;
inline constexpr uint32_t kMsgResumeRun = 1137;
// The page window's timer while its run is shown: a repaint each second, so
// that the wait for the object store counts down, and the rate falls, while
// no progress report comes (a store that does not answer holds them all).
inline constexpr uint32_t kRunRepaintTimer = 1;
inline constexpr std::chrono::milliseconds kRunRepaintPeriod{1000};
// Window messages (to the page window, no parameters).
inline constexpr uint32_t kMsgPlansReady = 1131;
inline constexpr uint32_t kMsgJobsReady = 1132;
inline constexpr uint32_t kMsgDisksCollected = 1133;
inline constexpr uint32_t kMsgBackupFilesCollected = 1134;
inline constexpr uint32_t kMsgNetworkDown = 1135;
inline constexpr uint32_t kMsgNotification = 1136;
inline constexpr uint32_t kMsgTokenReused = 1138;
inline constexpr uint32_t kMsgLocalSourceReady = 1139;
// The connection watch found the connection again after it was lost.
inline constexpr uint32_t kMsgNetworkBack = 1140;

// The string ids the page's native code shows.
inline constexpr uint32_t kStringTaskCompleted = 3053; // "Task %i completed"
inline constexpr uint32_t kStringDiskWord = 3045;      // "Disk"
inline constexpr uint32_t kStringFilesCount = 3031;    // "files: %i"
inline constexpr uint32_t kStringKeyInvalid = 3256;
inline constexpr uint32_t kStringRestoreVolume = 3278;
inline constexpr uint32_t kStringCollectingFiles = 3302;
inline constexpr uint32_t kStringFilesCollected = 3303;
inline constexpr uint32_t kStringCollectingDisks = 3304;
inline constexpr uint32_t kStringDisksCollected = 3305;
inline constexpr uint32_t kStringNoBackupFiles = 3382;
inline constexpr uint32_t kStringNoDisks = 3417;
inline constexpr uint32_t kStringNoInternet = 3107;
inline constexpr uint32_t kStringNoContent = 3035; // "No content found"
inline constexpr uint32_t kStringAvailable = 3078;
inline constexpr uint32_t kStringNeedsAdditional = 3300; // "Needs an additional"
inline constexpr uint32_t kStringFormatDisk = 3275;
inline constexpr uint32_t kStringDeleteVolume = 3276;

// An action's result code when it completed with errors (a volume restored
// with blocks that stayed bad): done, but no clean success.
inline constexpr int32_t kCompletedWithErrors = 1003;

// Disks by number, volumes by the start offset of their first extent (a
// volume without extents first); both sorts keep the order of equals.
void sort_layout_for_restore(virel::StorageLayout& layout);

class ImageRestore : public PageBase, private workflows::LocalSourceListener, private workflows::RestoreRunListener {
public:
  // services outlives the page.
  ImageRestore(PageNavigator& navigator, PageBase* parent, RestoreServices& services);
  // Waits for the fetch tasks and the collection workers still under way.
  ~ImageRestore() override;

  // --- page slots
  bool on_init_dialog() override;
  bool pre_translate_message(const UiMessage& message) override;
  void window_proc(const UiMessage& message) override;
  void do_data_exchange(DataExchange& exchange) override;
  std::vector<DispatchEntry> dispatch_map() override;
  std::vector<EventEntry> event_map() override;

  // UpdateData with the page's own steps around the element exchange: the
  // restore key taken from and given to the application (phase 0), the
  // plan id read back as a number (phase 1).
  bool update_page(bool saving);

  // --- phase 1 and the start of a run
  void on_p1_submit();
  void on_p4_submit();

  // --- plans and jobs (phase 2)
  // The task bodies, with the key (and plan) the page held when it began.
  void fetch_plans(const std::string& token);
  int64_t on_plans_ready();
  void fill_plan_list();
  int64_t on_plan_select_box_change();
  void fetch_jobs(int64_t plan, const std::string& token);
  int64_t on_jobs_ready();
  int64_t on_job_select_box_change();
  // The first volume whose key equals key, copied; none when no volume
  // matches (logged; the caller ends what it was doing).
  std::optional<virel::StorageDiskVolume> find_job_volume(const std::vector<virel::StorageDiskVolume>& volumes,
                                                          const std::string& key) const;
  // Appends the volume part of an execution-log line (inner HTML) and hands
  // back the action's target disk and volume. Any thread: it touches only
  // its arguments and the string table.
  void describe_volume_action(const ImageRestoreLib::ImageRestoreAction& action,
                              const ImageRestoreLib::ImageRestoreError& error, std::string& line,
                              virel::StorageDisk& target_disk, virel::StorageDiskVolume& target_volume) const;

  // --- collections
  // Fetches the backup files of one restore point into backup_files, on
  // the calling thread (the resume uses it); true for a reply of 200 or 201.
  bool get_backup_files(const std::string& token, const std::string& plan, const std::string& job);
  // The device and its plans again, into device; true for 200 or 201.
  bool read_device_plans();
  bool read_device_plans(const std::string& token);
  int64_t on_disks_collected();
  int64_t on_backup_files_collected();
  // A cloud run's lost connection stands beside the notices (the page
  // script's notification condition) from the watch's first report until it
  // finds the connection again or the run's end is shown.
  int64_t on_network_down();
  int64_t on_network_back();
  // True while a collection worker runs: the application's exit waits.
  bool collection_running() const;
  // From the confirmed run's first worker until the end of the run has been
  // handled and its threads are done, and while a collection or a local
  // source's preparation runs: the application's exit waits meanwhile.
  bool job_running() override;

  // --- local archive extraction
  void report_extraction_progress(const std::shared_ptr<virel::ZipDecompressCtx>& context);
  int64_t on_notification();

  // --- a local source (image_restore_local.cpp), prepared by the session
  // Hands the chosen files to the session's preparation; phase 1's submit
  // and sources stay disabled until it ends.
  void start_local_preparation();
  // Whether the session still prepares a local source (box 3285 with warn).
  bool local_preparation_busy(bool warn);
  // Window message 1139: the preparation's end. Its records become the
  // page's (device, restore point, files, division and node) and phase 2
  // follows; or phase 1 stays with the reason in status_text: 3382 for a
  // layout that leaves nothing, 3480 for a damaged file or one that is not
  // a backup archive, 3134 for one that cannot be reached or unpacked, the
  // library's text for a malformed layout. A stopped preparation only gives
  // the controls back.
  int64_t on_local_source_prepared();
  // Leaving the page stops its unpack.
  void cancel_page() override;
  // The local files phase 1 restores from, as a choice in the open-file
  // dialog leaves them: their folder, the names (an archive by its whole
  // path) and the archive; no files for a restore by key. Tests and the
  // page program choose through it as the dialog would.
  void set_local_choice(const workflows::LocalSourceChoice& choice);
  workflows::LocalSourceChoice local_choice() const;
  // The records of the last local source prepared (the images' folder
  // among them); empty before one was.
  const workflows::LocalSource& local_source() const noexcept { return session_.local_source(); }

  // --- the run (image_restore_run.cpp)
  // A plan of the program's executor with the session's observer and
  // configuration: what the destructive, the restoration and the resume
  // plan are made of.
  std::unique_ptr<ImageRestoreLib::ImageRestorePlan> make_run_plan() { return session_.make_run_plan(); }
  // The two plans p3_submit built for p4_submit to run; null before a
  // submission went through and after one was refused.
  ImageRestoreLib::ImageRestorePlan* destructive_plan() const noexcept { return session_.destructive_plan(); }
  ImageRestoreLib::ImageRestorePlan* restoration_plan() const noexcept { return session_.restoration_plan(); }
  // Takes plans as a submission leaves them (tests, which fill them with
  // actions of their own); each names the other.
  void set_run_plans(std::unique_ptr<ImageRestoreLib::ImageRestorePlan> destructive,
                     std::unique_ptr<ImageRestoreLib::ImageRestorePlan> restoration);
  // The run's job's GUID on the service; empty before one is registered.
  std::string restore_job_guid() const { return session_.job_guid(); }
  int64_t on_p4_abort();
  // Continues the job of the application's resume record. Throws
  // virel::zuz_error (or the JSON library's error for a malformed "actions"
  // list) when the record cannot be resumed; nothing has started then. A
  // record of a destructive phase alone (volume deletions and disk formats)
  // is refused and its job set ABANDONED on the service: running the rest of
  // it would wipe disks and restore nothing.
  void resume_from_record();
  // Thread message 1130 (user-interface thread). Paints the progress
  // first, so that Done appears beside the whole log; arriving inside a
  // paint (see refresh_progress), it waits for that paint to end.
  void on_run_ended();
  // The painters of phase 4 (user-interface thread). A document request
  // serves the queue while it waits, so a refresh can arrive inside a
  // paint: refresh_progress then only asks the paint under way to run
  // again with the newer figures, so that an older paint never ends over a
  // newer one.
  void refresh_progress();
  void update_restore_ticker();
  void update_total_progress();
  void update_item_progress();
  // While the run waits for the object store, the notification area says
  // so; once the store answers again, that too.
  void update_store_notice();
  void update_total_ops();
  void update_phase4_buttons();
  // Waits for the run's threads and the log upload (tests; the
  // destructor). A run thread's message box not yet shown is answered
  // unseen meanwhile: the run thread waits for the user-interface thread,
  // which waits here.
  void join_run_threads();

  // --- text accessors (UTF-8 copies)
  std::string get_restore_token_utf8() const;
  std::string get_job_id_utf8() const;
  // The fetched layout of the job chosen in phase 2; null before one is chosen.
  virel::PlanJob* chosen_job_layout();
  std::string get_plan_id_utf8() const;
  std::string get_plan_name_utf8() const;
  std::string get_plan_destination_utf8() const;

  // A seam for tests: how the collection threads are started.
  void set_thread_starter(ThreadStarter starter);

  // --- the disk mapping view of phase 3 and the local file choice of
  // phase 1 (image_restore_mapping.cpp)
  // Draws both trees and the two layouts' JSON, hands over to phase 3 and
  // starts the backup-file collection.
  void OnCollectDriveData();
  bool show_delete_volume_confirm(const std::u16string& text);
  bool show_format_disk_confirm(const std::u16string& text);
  // "Disk N Needs an additional <amount> <unit>", the amount to six
  // significant digits.
  void show_disk_space_needed_alert(int32_t disk_number, double amount, const std::u16string& unit);
  void on_select_restore_file();
  void setDiskActionVolumeHeader(const std::u16string& element_id);
  void setDiskActionDiskFormatHeader(const std::u16string& element_id);
  // The job layouts as they arrived: drops ad-hoc boot partitions.
  void resetSelectedLayout();
  bool isWinPE() const;
  // The window.external methods above, in the page's table order.
  std::vector<DispatchEntry> mapping_dispatch_entries();
  // A seam for tests: the open-file dialog (the page's own picker by
  // default); none when the user cancelled.
  using FileDialog = std::function<std::optional<FileDialogAnswer>(ImageRestore& page)>;
  void set_file_dialog(FileDialog dialog) { file_dialog_ = std::move(dialog); }

  // --- what the page holds (copies or views; the page program and tests
  // read them, the page's own parts write them)
  std::u16string restore_token() const { return restore_token_; }
  std::u16string status_text() const { return status_text_; }
  int32_t exchange_phase() const noexcept { return exchange_phase_.load(); }
  // The restore point chosen and the service's records around it.
  const workflows::RestoreChoice& choice() const noexcept { return session_.choice(); }
  const virel::StorageLayout& discovered_layout() const noexcept { return discovered_layout_; }
  const virel::StorageLayout& target_layout() const noexcept { return target_layout_; }
  const virel::StorageLayout& working_layout() const noexcept { return working_layout_; }
  bool disks_collected() const noexcept { return disks_collected_.load(); }
  bool files_collected() const noexcept { return files_collected_.load(); }
  // The run's flags and its count of actions (any thread).
  bool stop_requested() const noexcept { return session_.stop_requested(); }
  bool run_failed() const noexcept { return session_.run_failed(); }
  int64_t actions_total() const noexcept { return actions_total_.load(); }
  int64_t actions_begun() const noexcept { return actions_begun_.load(); }

  // --- plan building and ad-hoc boot partitions (image_restore_build.cpp,
  // image_restore_adhoc.cpp)
  //
  // p3_submit reads the mapping document (chozen_plan_data, written by the
  // page script) into the disk mapping, and the session builds the
  // destructive and the restoration plan from it while the page writes the
  // review of phase 4. A submission that is refused leaves no plans behind,
  // so p4_submit has nothing to run.

  // What one destination disk gets, rebuilt from the document at every
  // submit.
  using DestinationDiskActions = workflows::DestinationDiskActions;
  // The kind of an ad-hoc boot partition: its name for the logs, the style
  // the size dialog shows, and the records it makes.
  class PartitionType {
  public:
    PartitionType(std::string name, int32_t style) : name(std::move(name)), style(style) {}
    virtual ~PartitionType() = default;
    // Fills the three records for a partition of size bytes on the source
    // disk; the new partition's GUID text without braces.
    virtual std::string create(uint32_t source_disk, uint64_t size, virel::StoragePartition& partition,
                               virel::StorageDiskVolumeExtent& extent, virel::StorageDiskVolume& volume) const = 0;
    const std::string name;
    const int32_t style;
  };

  // 1 when phase 3 stays open for a correction, else 0 (phase 4 shown).
  int64_t on_p3_submit();
  // Reads the mapping document (unless resuming) into
  // destination_disk_actions and writes phase 4's header values; false when
  // nothing may be built (no mapping, a document that cannot be read, a
  // mapped volume the job does not hold, a mapping the page refuses).
  bool apply_selected_plan(bool resuming);
  // Rebuilds destination_disk_actions from a parsed document. Throws
  // nlohmann::json's errors or std::invalid_argument for a document that is
  // not the script's shape; returns the keys of mapped volumes that the job
  // does not hold.
  std::vector<std::string> apply_disk_actions_json(const nlohmann::json& document);
  // Ends a submission that failed while planning: run_failed set, both
  // plans dropped, an error box (string 3150 and the volume id when there
  // is one). The page stays in phase 3; no run has begun, so nothing of a
  // run's end (message 1130) happens.
  void request_finish(const std::string& volume_id = {});

  // The size dialog, then the partition into the chosen job's layout and
  // its list item to the page script; the bytes added, 0 when none.
  uint64_t add_adhoc_partition(const PartitionType& type, int32_t destination_disk, int32_t source_disk,
                               uint64_t free_bytes);
  // The extent's length, or 0 when the job layout does not take it.
  uint64_t add_adhoc_to_job_layout(const std::string& guid, const virel::StoragePartition& partition,
                                   const virel::StorageDiskVolumeExtent& extent, const virel::StorageDiskVolume& volume,
                                   uint32_t source_disk);
  // Takes the pending ad-hoc partition of that element id out of the job
  // layout again (its drop was refused); false when it is not the pending one.
  bool drop_adhoc_partition(const std::string& element_id);

protected:
  // A browser that came back during or after a run sees phase 4 as it
  // stands: the device and plan, the execution log so far, the progress,
  // and the end once the run ended. Before a run it sees the phase it left
  // with what that phase showed (repaint_before_run).
  void on_document_recreated() override;

private:
  // Phase 1's key, status and local choice, phase 2's device, lists and
  // preview, the review of phase 4 when one was built, then the script's
  // own state (page_state_), which shows the phase and the mapping again.
  void repaint_before_run();
  // The restore point's volumes in phase 2's preview.
  void show_job_preview(virel::PlanJob& job);
  // Phase 2's list item of a job; false for a job the list leaves out.
  bool add_job_list_item(const virel::PlanJob& job);

private:
  // The script methods of ad-hoc partitions and the events of plan building.
  std::vector<DispatchEntry> adhoc_partition_methods();
  std::vector<EventEntry> plan_building_events();
  // 0, or the string that refuses the document (see the .cpp).
  uint32_t refused_mapping(const nlohmann::json& document);
  void drop_plans() { session_.drop_plans(); }
  // Writes the lost connection's condition, or clears it.
  void show_connection_condition();

  // The latest ad-hoc partition and the job's layout before it, so that a
  // refused drop takes it out exactly.
  struct AdhocUndo {
    std::string element_id;
    std::string job_id;
    virel::StorageLayout layout_before;
  };
  std::optional<AdhocUndo> last_adhoc_;

private:
  // Tests set up the page's records through it (tests/restore_page_fixture.h):
  // the choice, the layouts, the key and the figures a run starts from.
  friend class testing::RestorePageProbe;

  // --- members (names shared by every part of the page)
  // Phase 1.
  std::u16string restore_token_;
  std::u16string status_text_; // written by the plan fetch
  std::atomic<int32_t> exchange_phase_{0};
  std::future<void> plans_task_;
  std::future<void> jobs_task_;

  // The choice of phase 2 is the session's (session_.choice()): the device
  // and the division and node are written by the plan fetch, the job
  // layouts by the job fetch.

  // Machine data, mapping and run.
  virel::StorageLayout discovered_layout_;
  virel::StorageLayout target_layout_;
  virel::StorageLayout working_layout_;
  std::atomic<bool> disks_collected_{false};
  std::atomic<bool> files_collected_{false};

  // The run's figures (image_restore_progress.cpp): see "The run" above
  // the class.
  // progress_mutex guards actions_total_, actions_begun_, current_volume,
  // bytes_done and bytes_total_ (the atomics are read without it only where
  // no run thread exists yet).
  std::atomic<int64_t> actions_total_{0};
  std::atomic<int64_t> actions_begun_{0};
  double bytes_total_ = 1.0;
  std::chrono::seconds trim_interval_{300};

  struct DiskCollection {
    virel::StorageLayout discovered;
    virel::StorageLayout sorted;
  };
  struct FileCollection {
    virel::PlanFiles files;
  };

  void post_thread_message(uint32_t message);
  void post_window_message(uint32_t message);
  void notify(uint32_t string_id, const char16_t* built_in, bool fade);
  void set_disabled(std::string_view element_id, bool disabled);
  // Phase 1's source choice (the source, the local choice, Browse...):
  // disabled while a key's plans or a local source are being read.
  void set_sources_disabled(bool disabled);
  // get_backup_files into `files`; any thread.
  bool fetch_plan_files(const std::string& token, const std::string& plan, const std::string& job,
                        const std::string& destination, virel::PlanFiles& files) const;
  void start_disk_collection();
  void start_file_collection();

  // The run's own parts (image_restore_run.cpp).
  bool cloud_restore() const { return local_image_files.empty(); }
  // The message box of a run thread, shown by the user-interface thread;
  // 0 when it was answered unseen (see join_run_threads).
  int worker_message_box(const std::u16string& text, BoxIcon icon);
  // Answers the boxes not yet shown; with gone, every box asked from now on.
  void answer_waiting_boxes(bool gone);
  // The run's boxes not yet shown, shared with the tasks that show them.
  struct BoxGate {
    std::mutex mutex;
    bool gone = false;                                       // guarded by mutex
    bool answering = false;                                  // guarded by mutex
    std::vector<std::shared_ptr<std::promise<int>>> waiting; // guarded by mutex
  };
  const std::shared_ptr<BoxGate> box_gate_ = std::make_shared<BoxGate>();
  // The resumed plan's name, destination, division and node from the
  // device's plans; false when the list does not hold the plan.
  bool apply_resume_metadata();
  bool paint_bar(std::string_view element_id, std::string_view name, double done, double total);

  // The local choice (user-interface thread) and its text in phase 1.
  std::u16string selected_files_text;
  std::vector<std::u16string> local_image_files;
  std::u16string local_folder;
  std::u16string archive_path;
  // Rebuilt by every p3_submit (user-interface thread).
  std::map<int32_t, DestinationDiskActions> destination_disk_actions;
  std::u16string review_text;
  std::u16string pending_notification; // guarded by notification_mutex
  std::mutex notification_mutex;
  // The figures under progress_mutex (see above).
  std::mutex progress_mutex;
  std::unique_ptr<ImageRestoreLib::RestoreVolumeAction> current_volume;
  double bytes_done = 0;
  workflows::TransferMeter transfer; // the volume's rate and time left; trims from the page's construction
  std::mutex log_mutex;
  std::vector<std::string> log_queue; // guarded by log_mutex
  const std::thread::id ui_thread_id;

  RestoreServices& services_;
  // The window messages' target, readable by tasks and workers.
  std::atomic<WindowId> message_window_{0};
  // The plan id and device texts as the elements hold them.
  std::u16string plan_id_text_;
  std::u16string company_text_;
  std::u16string organization_text_;
  std::u16string device_text_;
  std::u16string device_class_text_;
  // The mapping view's.
  FileDialog file_dialog_;
  std::u16string local_refusal_; // the phase-1 worker's
  bool painting_ = false;        // user-interface thread
  bool repaint_ = false;
  bool run_end_waiting_ = false; // the run's end, held until the paint ends
  // Phase 4 as painted (user-interface thread): the execution log's lines
  // so far, whether a run was started and whether its end was shown.
  std::string ticker_html_;
  bool run_shown_ = false;
  bool run_end_shown_ = false;
  // The page script's account of what only it knows (its phase, the
  // source choice and the mapping view as shown) as it last handed it
  // over, empty before it did; and how many documents were made again: a
  // script call that waited in a dialog while the browser came back
  // belongs to a document that is gone.
  std::string page_state_;
  uint64_t documents_made_ = 0;
  bool connection_lost_shown_ = false;
  workflows::StoreWaitNotice store_notice_;
  // The run's state on the page (image_restore_run.cpp).
  std::atomic<bool> run_in_progress_{false}; // from 1125 or 1137 until 1130 is handled
  std::future<void> log_upload_;
  // Last, so that they go first: their threads still use the members above.
  CollectionWorker<DiskCollection> disk_worker_;
  CollectionWorker<FileCollection> file_worker_;
  // The restore without a screen: the local source's preparation, the
  // choice, the plans and the run; it reports through the listeners below.
  workflows::RestoreSession session_;

  // The session's listener (the preparation's thread).
  void on_unpack_started() override;
  void on_unpack_progress(const std::shared_ptr<virel::ZipDecompressCtx>& context) override;
  void on_local_source_ready() override;
  // The session's run listener (the run's threads; image_restore_run.cpp
  // and, for the steps, image_restore_progress.cpp).
  bool on_run_step(ImageRestoreLib::ImageRestoreAction& action, const ImageRestoreLib::ImageRestoreStep& step,
                   const ImageRestoreLib::ImageRestoreError& error, const std::atomic<bool>& stop,
                   const std::shared_ptr<const ImageRestoreLib::ImageRestorerState>& state) override;
  void on_run_threw(const std::string& what) override;
  void on_run_event(workflows::RestoreRunEvent event) override;
  void on_share_refused() override;
};

} // namespace vrui::pages
