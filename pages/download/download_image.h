#pragma once
// DownloadImage: the download page (HTML 109). A technician enters a restore
// key and a download folder (phase 1), picks a plan, one of its restore
// points and the volumes to keep (phase 2), and downloads their backup files
// as VHDX files with a layout.json, optionally verified by hashes and packed
// into one .pva archive (phase 3). A download is a resumable job on the
// backup service; the main menu resumes an interrupted one through
// resume_from_record.
//
// Threads: the page lives on the user-interface thread; its maps, the data
// exchange and every handler run there. Four kinds of work run elsewhere and
// report back only by posting messages to the page (the data lies in
// members, read after the message came): the plans and jobs tasks, the file
// collection worker, and the download worker (new or resumed) that runs the
// plan, whose observer (update_resumable_job) runs on the plan's thread and
// touches only atomics, the progress numbers under progress_mutex, the
// resumable-job calls and posted messages. The workers never touch the
// document; their message boxes are handed to the user-interface thread,
// the worker waiting for the answer.
//
// Outcome: decided once, by the download worker after the plan's run
// returned: CANCELED when the user's stop was requested, else COMPLETED when
// the run succeeded (a failed verification or archive included), else
// FAILED. The worker then sends the job's final state and the one final
// activity and posts the finish, which acts on that outcome alone: the
// folder only after success, the failure text and the red bar after a
// failure, neither after a stop. The user-interface thread never waits for
// a worker, except for the file collection before a download starts.
//
// Lifetime: the navigator never deletes a page object its user left, so the
// workers may outlive the window (their window messages are then lost); the
// destructor waits for the workers still running.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ui/page_base.h"
#include "workflows/resumable_job.h"
#include "ui/transfer_meter.h"
#include "common/clock.h"
#include "disk/storage_layout.h"
#include "pages/download/download_context.h"
#include "plan/image_restore_plan.h"
#include "plan/restore_state_management_config.h"
#include "service/repository_models.h"

namespace vrui::pages {

inline constexpr uint32_t kDownloadTemplateId = 108;
inline constexpr uint32_t kDownloadHtmlId = 109;

// The page's messages.
inline constexpr uint32_t kDlStartRun = 1175;
inline constexpr uint32_t kDlProgress = 1177;
inline constexpr uint32_t kDlFinish = 1178;
inline constexpr uint32_t kDlRunning = 1179;
inline constexpr uint32_t kDlPlansReady = 1180;
inline constexpr uint32_t kDlJobsReady = 1181;
inline constexpr uint32_t kDlCollectFiles = 1182;
inline constexpr uint32_t kDlFilesCollected = 1183;
inline constexpr uint32_t kDlCompressing = 1184;
inline constexpr uint32_t kDlRunFailed = 1185;
inline constexpr uint32_t kDlValidating = 1186;
inline constexpr uint32_t kDlFileBegins = 1187;
inline constexpr uint32_t kDlStartResume = 1188;
inline constexpr uint32_t kDlResumedDestination = 1189;
inline constexpr uint32_t kDlTokenReused = 1190;
inline constexpr uint32_t kDlCheckFailed = 1191;

// Error numbers the page tells apart.
inline constexpr int32_t kNasSignInFailed = 315;
inline constexpr int32_t kVerificationFailed = 1006;

// The activity names of a download.
inline constexpr const char* kDownloadStarted = "BRENNICK_IMAGE_DOWNLOAD_STARTED";
inline constexpr const char* kDownloadResumed = "BRENNICK_IMAGE_DOWNLOAD_RESUMED";
inline constexpr const char* kDownloadCompleted = "BRENNICK_IMAGE_DOWNLOAD_COMPLETED";
inline constexpr const char* kDownloadCanceled = "BRENNICK_IMAGE_DOWNLOAD_CANCELED";
inline constexpr const char* kDownloadFailed = "BRENNICK_IMAGE_DOWNLOAD_FAILED";

enum class DownloadOutcome { none, completed, canceled, failed };

// " (L)", " (C)" or " (H)" after a plan's name, by its destination.
std::string plan_destination_suffix(const std::string& destination);
// "Disk0 (GPT) 465.7617416381836 GiB": disk_word is the HTML of "Disk".
std::string disk_preview_text(const std::string& disk_word, const virel::StorageDisk& disk);
// "C: <label as character references> (NTFS | 100.000 MiB)".
std::string volume_preview_text(const virel::StorageDiskVolume& volume);
// "\\?\Volume{GUID}" -> "Volume{GUID}".
std::string volume_element_id(const std::string& volume_id);
// The selection JSON of the page script: every element text of every
// member's array, with "volume" (any letter case) removed; elements that
// are not texts are skipped with a warning.
std::vector<std::string> selected_volume_guids(const nlohmann::json& selection);

class DownloadImage : public PageBase {
public:
  DownloadImage(PageNavigator& navigator, DownloadContext& context, PageBase* parent = nullptr);
  ~DownloadImage() override;

  // UTF-8 copies of the page's texts for the services.
  std::string get_restore_key_utf8() const;
  std::string get_job_guid_utf8() const;
  std::string get_plan_uid_utf8() const;
  std::string get_plan_name_utf8() const;
  // The chosen plan's name (with its suffix), as the restore page's key.
  std::string get_restore_token_utf8() const { return get_plan_name_utf8(); }

  // Continues the download job of the application's resume record. Throws
  // virel::zuz_error when the record cannot be resumed; nothing has started
  // then.
  void resume_from_record();

  // True while a download worker or the file collection runs; Exit waits
  // for it meanwhile.
  bool is_job_running() const;
  bool job_running() override { return is_job_running(); }

  // --- the maps
  std::vector<DispatchEntry> dispatch_map() override;
  std::vector<EventEntry> event_map() override;
  void do_data_exchange(DataExchange& exchange) override;
  bool pre_translate_message(const UiMessage& message) override;

  // --- handlers (user-interface thread); public for the page's tests
  void on_p1_submit();
  void on_p1_dl_location_file_btn();
  void on_plan_select_box_change();
  void on_job_select_box_change();
  void on_create_pva_checkbox(const std::string& element_id);
  void on_compute_hash_validation_checkbox(const std::string& element_id);
  void on_load_phase3();
  void on_p3_execute();
  void on_p3_abort();
  void alert_no_download_location();
  void alert_no_restore_key();

  // What tests read.
  int32_t phase() const noexcept { return phase_.load(); }
  const std::u16string& status_text() const noexcept { return status_text_; }
  const std::vector<std::string>& selected_volumes() const noexcept { return selected_volumes_; }
  const virel::StorageLayout& job_layout() const noexcept { return job_layout_; }
  const virel::PlanFiles& files_reply() const noexcept { return files_reply_; }
  bool create_archive() const noexcept { return create_archive_; }
  bool validate_hashes() const noexcept { return validate_hashes_; }
  DownloadOutcome outcome() const noexcept { return outcome_.load(); }
  std::string resumable_job_guid() const { return job_.guid(); }
  bool stop_requested() const noexcept { return stop_requested_.load(); }
  // Waits for the workers (tests; the destructor).
  void join_workers();

  // The plan observer, called on the plan's thread.
  void update_resumable_job(ImageRestoreLib::ImageRestoreAction& action, const ImageRestoreLib::ImageRestoreStep& step,
                            const ImageRestoreLib::ImageRestoreError& error, const std::string& document,
                            std::atomic<bool>& stop, std::shared_ptr<const ImageRestoreLib::ImageRestorerState> state);

protected:
  void on_document_recreated() override;

private:
  // phase 1 and 2
  void fetch_plans();
  bool read_device_plans();
  void on_plans_ready();
  void fill_plan_list();
  void fetch_jobs();
  void on_jobs_ready();
  void apply_selected_plan();
  void write_phase3_summary();
  // update_data with the members that need a conversion on the way.
  bool read_page();
  bool write_page();
  // Disables or enables an element and colours it as the shared pages do.
  bool set_element_disabled(std::string_view element_id, bool disabled);
  bool ask_option(const std::string& element_id, uint32_t string_id, const char16_t* fallback);

  // the workers and the run
  void start_thread(std::thread& slot, void (DownloadImage::*work)());
  void collect_backup_files();
  bool get_backup_files(const std::string& key, const std::string& plan_id, const std::string& job_guid);
  void on_backup_files_collected();
  void on_start_run();
  void run_download_plan();
  void run_resume_download();
  void run_and_finish(ImageRestoreLib::ImageRestorePlan& plan, const char* plan_name);
  bool init_resumable_job();
  void submit_activity(const char* name);
  int worker_message_box(const std::u16string& text, BoxIcon icon);
  void update_download_progress();
  void paint_progress();
  void show_running_buttons();
  void show_finished_buttons();
  void on_finish();
  void notify(uint32_t string_id, const char16_t* fallback, bool fade = false);
  void dispatch_page_message(uint32_t message);

  DownloadContext& context_;

  virel::DeviceInfo device_;
  std::vector<virel::PlanJob> jobs_;
  virel::PlanFiles files_reply_;
  std::u16string restore_key_;
  std::u16string folder_shown_;     // the exchange's copy of the folder
  std::u16string plan_select_text_; // the exchange's copy of selected_plan_id_
  std::u16string status_text_;
  virel::StorageLayout job_layout_;
  std::u16string job_guid_text_;
  std::u16string plan_uid_text_;
  std::u16string plan_name_text_;
  std::string division_uid_;
  std::string plan_destination_ = "CLOUD";
  int64_t node_id_ = 0;
  std::string failure_text_; // written by the worker before it posts the finish
  std::unique_ptr<ImageRestoreLib::ImageRestorePlan> download_plan_;
  std::unique_ptr<ImageRestoreLib::ImageRestorePlan> resume_plan_;
  std::atomic<bool> aborted_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<int32_t> error_value_{0};
  std::atomic<bool> failed_{false};
  std::atomic<bool> check_failed_{false}; // a failed verification or archive
  std::atomic<uint32_t> check_string_{0}; // the string that names it
  std::atomic<int32_t> phase_{0};
  std::atomic<DownloadOutcome> outcome_{DownloadOutcome::none};
  std::future<void> plans_task_;
  std::future<void> jobs_task_;
  std::future<void> log_upload_;

  mutable std::mutex progress_mutex_;
  double progress_done_ = 0;
  uint64_t progress_total_ = 0;
  bool painting_ = false; // user-interface thread
  bool repaint_ = false;
  std::atomic<double> bytes_written_{0};
  virel::Clock::Duration trim_interval_ = std::chrono::seconds(300);

  std::thread download_thread_;
  std::thread resume_thread_;
  std::thread collect_thread_;
  std::atomic<bool> download_running_{false};
  std::atomic<bool> collect_running_{false};

  bool create_archive_ = false;
  bool validate_hashes_ = false;
  std::vector<std::string> selected_volumes_;
  int32_t selected_volume_count_ = 0;
  TransferMeter transfer_; // the file's rate and time left; the first report trims
  int64_t selected_plan_id_ = 0;
  int64_t job_id_ = 0;
  std::u16string current_destination_; // written by the observer before it posts 1189
  std::mutex destination_mutex_;
  // The run's job on the service; its last document is the final state's.
  workflows::ResumableJob job_{context_, context_.machine_id()};
  std::shared_ptr<ImageRestoreLib::RestoreStateManagementConfig> state_config_;
};

} // namespace vrui::pages
