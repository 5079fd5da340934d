#pragma once
// DownloadImage: the download page (HTML 109). A technician enters a restore
// key and a download folder (phase 1), picks a plan, one of its restore
// points and the volumes to keep (phase 2), and downloads their backup files
// as VHDX files with a layout.json, optionally verified by hashes and packed
// into one .pva archive (phase 3). The download itself is the page's
// session (workflows/download_session.h); the page renders what the session
// reports and forwards the technician's choices to it. The main menu
// resumes an interrupted download through resume_from_record.
//
// Threads: the page lives on the user-interface thread; its maps, the data
// exchange and every handler run there. The session reports from its own
// threads through the listener, which only posts messages to the page; the
// page reads the session's data after the message came. A worker's warning
// box is handed to the user-interface thread, the worker waiting for the
// answer. The user-interface thread never waits for a worker, except for
// the file collection before a download starts.
//
// Lifetime: the navigator never deletes a page object its user left, so the
// session's workers may outlive the window (their window messages are then
// lost); the destructor waits for the workers still running.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/storage_layout.h"
#include "pages/download/download_context.h"
#include "service/repository_models.h"
#include "ui/page_base.h"
#include "workflows/download_session.h"
#include "workflows/store_wait_notice.h"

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
// The page window's timer while a download runs: a repaint each second, so
// that the wait for the object store counts down, and the rate falls, while
// no progress report comes.
inline constexpr uint32_t kDlRepaintTimer = 1;
inline constexpr std::chrono::milliseconds kDlRepaintPeriod{1000};

using workflows::DownloadOutcome;
using workflows::kDownloadCanceled;
using workflows::kDownloadCompleted;
using workflows::kDownloadFailed;
using workflows::kDownloadResumed;
using workflows::kDownloadStarted;
using workflows::kNasSignInFailed;
using workflows::kVerificationFailed;
using workflows::plan_destination_suffix;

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

class DownloadImage : public PageBase, private workflows::DownloadListener {
public:
  DownloadImage(PageNavigator& navigator, DownloadContext& context, PageBase* parent = nullptr);
  ~DownloadImage() override;

  // UTF-8 copies of the page's texts for the services.
  std::string get_restore_key_utf8() const { return session_.key(); }
  std::string get_job_guid_utf8() const { return session_.chosen_job_guid(); }
  std::string get_plan_uid_utf8() const { return session_.plan_uid(); }
  std::string get_plan_name_utf8() const { return session_.plan_name(); }
  // The chosen plan's name (with its suffix), as the restore page's key.
  std::string get_restore_token_utf8() const { return get_plan_name_utf8(); }

  // Continues the download job of the application's resume record. Throws
  // virel::zuz_error when the record cannot be resumed; nothing has started
  // then.
  void resume_from_record();

  // True while a download worker or the file collection runs; Exit waits
  // for it meanwhile.
  bool is_job_running() const { return session_.running(); }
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
  int32_t phase() const noexcept { return phase_; }
  const std::u16string& status_text() const noexcept { return status_text_; }
  const std::vector<std::string>& selected_volumes() const noexcept { return session_.selected_volumes(); }
  const virel::StorageLayout& job_layout() const noexcept { return session_.layout(); }
  const virel::PlanFiles& files_reply() const noexcept { return session_.files(); }
  bool create_archive() const noexcept { return session_.create_archive(); }
  bool validate_hashes() const noexcept { return session_.validate_hashes(); }
  DownloadOutcome outcome() const noexcept { return session_.outcome(); }
  std::string resumable_job_guid() const { return session_.job_guid(); }
  bool stop_requested() const noexcept { return session_.stop_requested(); }
  // Waits for the workers (tests; the destructor).
  void join_workers() { session_.join_workers(); }

protected:
  void on_document_recreated() override;

private:
  // The session's reports, as messages to the page.
  void on_download_event(workflows::DownloadEvent event) override;
  void on_download_warning(workflows::DownloadWarning warning) override;

  // phase 1 and 2
  void on_plans_ready();
  void fill_plan_list();
  void on_jobs_ready();
  void write_phase3_summary();
  // update_data with the members that need a conversion on the way.
  bool read_page();
  bool write_page();
  // Disables or enables an element and colours it as the shared pages do.
  bool set_element_disabled(std::string_view element_id, bool disabled);
  bool ask_option(const std::string& element_id, uint32_t string_id, const char16_t* fallback);

  // the run
  void on_backup_files_collected();
  int worker_message_box(const std::u16string& text, BoxIcon icon);
  void update_download_progress();
  void paint_progress();
  // While the download waits for the object store, the notification area
  // says so; once the store answers again, that too.
  void update_store_notice();
  // The failure's text: a full destination's with its sizes.
  std::u16string failure_message() const;
  void show_running_buttons();
  void show_finished_buttons();
  void on_finish();
  void notify(uint32_t string_id, const char16_t* fallback, bool fade = false);
  void dispatch_page_message(uint32_t message);

  DownloadContext& context_;

  // The exchange's copies of the page's fields.
  std::u16string restore_key_;
  std::u16string folder_shown_;
  std::u16string plan_select_text_;
  std::u16string job_guid_text_;
  std::u16string status_text_;
  int32_t phase_ = 0;
  bool painting_ = false;
  bool repaint_ = false;
  workflows::StoreWaitNotice store_notice_;

  // Last, so that its workers end before the page's members go.
  workflows::DownloadSession session_{context_, *this};
};

} // namespace vrui::pages
