// The running side of the page: the file collection, the download worker
// (new or resumed), the plan observer, the outcome and its finish, the
// progress display and the resume of an interrupted download.
#include <cmath>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "ui/localized_strings.h"
#include "ui/readable_size.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/text.h"
#include "common/time_text.h"
#include "pages/download/download_image.h"
#include "plan/action_state.h"
#include "plan/job_status_text.h"

namespace vrui::pages {

using ImageRestoreLib::ImageRestoreActionType;
using ImageRestoreLib::ImageRestoreStep;
using nlohmann::json;
using JobStatus = vrk::ImageRestoreJob::ImageRestoreJobStatus;

// --- messages

bool DownloadImage::pre_translate_message(const UiMessage& message) {
  if (message.window == 0 && message.wparam == reinterpret_cast<uint64_t>(this)) {
    dispatch_page_message(message.message);
  } else if (message.window != 0 && message.window == window()) {
    switch (message.message) {
      case kDlPlansReady: on_plans_ready(); return true;
      case kDlJobsReady: on_jobs_ready(); return true;
      case kDlFilesCollected: on_backup_files_collected(); return true;
      case kDlCompressing: notify(3342, u"Compressing backup files. This is a long operation..."); return true;
      case kDlTokenReused: on_token_reused(); return true;
      case kDlRunFailed:
      case kDlCheckFailed: dispatch_page_message(message.message); return true;
      default: break;
    }
  }
  return PageBase::pre_translate_message(message);
}

void DownloadImage::dispatch_page_message(uint32_t message) {
  switch (message) {
    case kDlStartRun:
    case kDlProgress:
    case kDlFinish:
    case kDlRunning:
    case kDlCollectFiles:
    case kDlRunFailed:
    case kDlStartResume:
    case kDlCheckFailed: break;
    default:
      // After a refused share sign-in, what would follow names the failure.
      if (error_value_.load() == kNasSignInFailed) {
        notify(3380, u"Failed to authenticate against specified NAS server.");
        return;
      }
  }
  // A page that is not shown starts no worker.
  if ((message == kDlStartRun || message == kDlCollectFiles || message == kDlStartResume) && !visible()) return;
  switch (message) {
    case kDlStartRun: on_start_run(); break;
    case kDlProgress: update_download_progress(); break;
    case kDlFinish: on_finish(); break;
    case kDlRunning: show_running_buttons(); break;
    case kDlCollectFiles:
      set_element_disabled("p3_submit", true);
      collect_running_ = true;
      start_thread(collect_thread_, &DownloadImage::collect_backup_files);
      notify(3302, u"Collecting needed backup files started ...");
      break;
    case kDlRunFailed: notify(3280, u"Action Failed"); break;
    case kDlValidating: notify(3418, u"Validating File"); break;
    case kDlFileBegins: call_script_text("setNotificationArea", u"", u""); break;
    case kDlStartResume:
      download_running_ = true;
      start_thread(resume_thread_, &DownloadImage::run_resume_download);
      break;
    case kDlResumedDestination: {
      std::u16string destination;
      {
        std::lock_guard lock(destination_mutex_);
        destination = current_destination_;
      }
      context_.set_download_folder(destination);
      set_inner_text("p3_dl_location_file_selection", destination);
      break;
    }
    case kDlCheckFailed:
      if (check_failed_.load()) notify(check_string_.load(), u"");
      break;
    default: break;
  }
}

void DownloadImage::notify(uint32_t string_id, const char16_t* fallback, bool fade) {
  call_script_text(fade ? "setNotificationAreaFade" : "setNotificationArea", load_localized_string(string_id, fallback),
                   u"");
}

void DownloadImage::start_thread(std::thread& slot, void (DownloadImage::*work)()) {
  if (slot.joinable()) slot.join();
  try {
    slot = std::thread([this, work] { (this->*work)(); });
  } catch (const std::system_error& e) {
    virel::log_error("Failed to start a download page worker: {}", e.what());
    collect_running_ = false;
    download_running_ = false;
  }
}

int DownloadImage::worker_message_box(const std::u16string& text, BoxIcon icon) {
  auto answer = std::make_shared<std::promise<int>>();
  std::future<int> future = answer->get_future();
  navigator().queue().post_task([this, answer, text, icon] { answer->set_value(message_box(text, icon)); });
  return future.get();
}

// --- the file collection

void DownloadImage::collect_backup_files() {
  get_backup_files(get_restore_key_utf8(), get_plan_uid_utf8(), get_job_guid_utf8());
  collect_running_ = false;
  navigator().queue().post_message(window(), kDlFilesCollected);
}

bool DownloadImage::get_backup_files(const std::string& key, const std::string& plan_id, const std::string& job_guid) {
  virel::log_info("Getting restore backup files from server for plan: {} job: {}", plan_id, job_guid);
  virel::BackupFilesReply reply = context_.repository()->get_plan_files(key, plan_id, job_guid);
  files_reply_ = std::move(reply.files);
  // The download folder stands where the restore page passes the plan's
  // destination: a share record of the current folder's file can fill a
  // reply that has none.
  virel::read_network_storage_file(files_reply_, virel::to_utf8(context_.download_folder()));
  bool result = false;
  if (reply.status.code == 200 || reply.status.code == 201) {
    virel::log_info("Got {} files for plan: {} job: {}", files_reply_.files.size(), plan_id, job_guid);
    std::erase_if(files_reply_.files, [&](const virel::PlanRevision& file) {
      for (const std::string& volume : selected_volumes_) {
        if (volume.find(file.name) != std::string::npos) return false;
      }
      return true;
    });
    result = true;
  } else {
    files_reply_.files.clear();
    virel::log_error("Error fetching backup files for Plan: {} | Job: {}", plan_id, job_guid);
  }
  virel::log_info("Filtered to {} files for plan: {} job: {}", files_reply_.files.size(), plan_id, job_guid);
  return result;
}

void DownloadImage::on_backup_files_collected() {
  if (files_reply_.files.empty()) {
    notify(3382, u"There are no backup files associated with this revision.", true);
    set_element_disabled("p3_submit", true);
  } else {
    notify(3303, u"Backup files have been collected.", true);
    set_element_disabled("p3_submit", false);
  }
}

// --- the run

void DownloadImage::on_start_run() {
  download_running_ = true;
  start_thread(download_thread_, &DownloadImage::run_download_plan);
}

bool DownloadImage::init_resumable_job() {
  return job_.start(context_.token_text(), selected_plan_id_, job_id_, vrk::DOWNLOAD);
}

void DownloadImage::submit_activity(const char* name) {
  context_.repository()->submit_activity(get_restore_key_utf8(), get_plan_uid_utf8(), get_plan_name_utf8(),
                                         plan_destination_, name, "SUCCESS", true);
}

void DownloadImage::run_download_plan() {
  virel::log_debug("Running Download Plan");
  // The service calls of the start run here, so that the user-interface
  // thread never waits for them; the activity comes before the job's events.
  job_id_ = context_.get_job_id_by_guid(context_.machine_id(), get_job_guid_utf8(), context_.token_text());
  submit_activity(kDownloadStarted);
  const bool registered = init_resumable_job();
  virel::log_info(
      "Status of resumable download job initialization for restoration phase: [ {} ]. Restore job GUID [ {} ]",
      registered, job_.guid());
  if (!download_plan_ || download_plan_->is_empty()) {
    download_running_ = false;
    return;
  }
  failed_ = false;
  context_.set_credentials_job(get_restore_key_utf8(), get_plan_uid_utf8(), get_job_guid_utf8());
  run_and_finish(*download_plan_, "download plan");
}

void DownloadImage::run_resume_download() {
  virel::log_debug("Running resume download plan");
  context_.set_credentials_job(get_restore_key_utf8(), get_plan_uid_utf8(), get_job_guid_utf8());
  submit_activity(kDownloadResumed);
  run_and_finish(*resume_plan_, "resumed download plan");
}

// The one place the outcome is decided, after the run returned, for a new
// and a resumed run alike; a plan that throws has failed.
void DownloadImage::run_and_finish(ImageRestoreLib::ImageRestorePlan& plan, const char* plan_name) {
  ImageRestoreLib::ActionResult result;
  try {
    result = plan.run();
  } catch (const std::exception& e) {
    virel::log_error("The {} stopped: {}", plan_name, e.what());
    result = ImageRestoreLib::ActionResult(false, ImageRestoreLib::ImageRestoreError(1359, e.what()));
  }
  DownloadOutcome outcome = DownloadOutcome::completed;
  if (stop_requested_.load()) {
    outcome = DownloadOutcome::canceled;
  } else if (!result.succeeded) {
    outcome = DownloadOutcome::failed;
  }
  if (outcome == DownloadOutcome::failed) {
    failed_ = true;
    failure_text_ = result.message;
    error_value_ = result.code;
    if (result.code == kNasSignInFailed || plan.nas_auth_failed) {
      error_value_ = kNasSignInFailed;
      virel::log_error("Failed to authenticate against specified NAS server.");
      worker_message_box(load_localized_string(3380, u"Failed to authenticate against specified NAS server."),
                         BoxIcon::error);
    }
    navigator().queue().post_message(window(), kDlRunFailed);
  } else if (outcome == DownloadOutcome::completed && (plan.download_invalid || plan.compress_failed)) {
    const bool invalid = plan.download_invalid;
    virel::log_warning("{}",
                       invalid ? "post hash verification failed for one or more files." : "archive compression failed");
    check_string_ = invalid ? 3440u : 3439u;
    check_failed_ = true;
    error_value_ = kVerificationFailed;
    worker_message_box(load_localized_string(check_string_.load(), u""), BoxIcon::warning);
    navigator().queue().post_message(window(), kDlCheckFailed);
  }

  const JobStatus status = outcome == DownloadOutcome::completed  ? vrk::ImageRestoreJob::COMPLETED
                           : outcome == DownloadOutcome::canceled ? vrk::ImageRestoreJob::CANCELED
                                                                  : vrk::ImageRestoreJob::FAILED;
  // A failure always ends the job on the service, also a resumed one whose
  // plan failed before it sent a document.
  if (status == vrk::ImageRestoreJob::FAILED) {
    job_.fail();
  } else {
    job_.update(status, job_.last_document(), true);
  }
  submit_activity(outcome == DownloadOutcome::completed  ? kDownloadCompleted
                  : outcome == DownloadOutcome::canceled ? kDownloadCanceled
                                                         : kDownloadFailed);
  outcome_ = outcome;
  navigator().queue().post_thread_message(kDlFinish, reinterpret_cast<uint64_t>(this));
  download_running_ = false;
}

// --- the observer

void DownloadImage::update_resumable_job(ImageRestoreLib::ImageRestoreAction& action, const ImageRestoreStep& step,
                                         const ImageRestoreLib::ImageRestoreError& /*error*/,
                                         const std::string& document, std::atomic<bool>& stop,
                                         std::shared_ptr<const ImageRestoreLib::ImageRestorerState> /*state*/) {
  stop = stop_requested_.load();
  job_.keep_document(document);
  const uint64_t page = reinterpret_cast<uint64_t>(this);
  UiQueue& queue = navigator().queue();
  const bool save = state_config_->state_changed.exchange(false);
  // The end of the run is the worker's to report, once it has the outcome.
  if ((save || step == ImageRestoreStep::RestoreBegin) && step != ImageRestoreStep::RestoreEnd &&
      step != ImageRestoreStep::RestoreAbort) {
    JobStatus status = vrk::ImageRestoreJob::PROCESSING;
    if (step == ImageRestoreStep::RestoreBegin || step == ImageRestoreStep::ActionInProcess) {
      status = vrk::ImageRestoreJob::RUNNING;
    }
    if (step == ImageRestoreStep::RestoreBegin) job_.count_resume(status);
    job_.update(status, document, false);
    state_config_->timer_start = context_.clock().steady_now();
    state_config_->timer_armed = true;
  }

  switch (step) {
    case ImageRestoreStep::RestoreBegin: queue.post_thread_message(kDlRunning, page); break;
    case ImageRestoreStep::ActionBegin:
      if (action.type == ImageRestoreActionType::CompressFolder) queue.post_message(window(), kDlCompressing);
      break;
    case ImageRestoreStep::ActionValidate: queue.post_thread_message(kDlValidating, page); break;
    case ImageRestoreStep::RestoreAbort: aborted_ = true; break;
    case ImageRestoreStep::RestoreEnd:
    case ImageRestoreStep::ActionInProcess:
    case ImageRestoreStep::ActionComplete: break;
    default: virel::log_error("Unknown step {}", static_cast<int32_t>(step)); break;
  }

  if (step != ImageRestoreStep::RestoreEnd) {
    switch (action.type) {
      case ImageRestoreActionType::DownloadFile: {
        auto* counters = dynamic_cast<ImageRestoreLib::ImageRestoreActionState*>(action.get_state());
        if (counters == nullptr) break;
        if (step == ImageRestoreStep::ActionBegin) {
          queue.post_thread_message(kDlFileBegins, page);
          if (counters->resumed) {
            const uint64_t staked = counters->staked_offset.load();
            bytes_written_ = static_cast<double>(staked);
            counters->bytes_written = staked;
            const auto* download = dynamic_cast<const ImageRestoreLib::DownloadFileAction*>(&action);
            std::u16string folder = download ? download->working_directory : std::u16string();
            for (char16_t& c : folder) {
              if (c == u'/') c = u'\\';
            }
            if (const size_t last = folder.rfind(u'\\'); last != std::u16string::npos) folder.resize(last);
            {
              std::lock_guard lock(destination_mutex_);
              current_destination_ = folder;
            }
            queue.post_thread_message(kDlResumedDestination, page);
          } else {
            bytes_written_ = 0;
          }
        } else if (step == ImageRestoreStep::ActionValidate) {
          // The check reads the file again: the bar goes through it as it
          // went through the copy, to 80 % when an archive follows.
          const double validated = static_cast<double>(counters->bytes_validated.load());
          std::lock_guard lock(progress_mutex_);
          progress_done_ = create_archive_ ? validated * 0.8 : validated;
        } else if (step == ImageRestoreStep::ActionComplete) {
          // A check counts less than the whole file (or reports nothing, as
          // a digest of the whole file does) and left the bar where it
          // stopped: a file written to its end shows as whole.
          const uint64_t total = counters->total_bytes.load();
          if (total != 0 && counters->bytes_written.load() >= total) {
            std::lock_guard lock(progress_mutex_);
            progress_total_ = total;
            progress_done_ = create_archive_ ? static_cast<double>(total) * 0.8 : static_cast<double>(total);
          }
        } else {
          const uint64_t written = counters->bytes_written.load();
          const uint64_t total = counters->total_bytes.load();
          std::lock_guard lock(progress_mutex_);
          if (total != 0) progress_total_ = total;
          progress_done_ = create_archive_ ? static_cast<double>(written) * 0.8 : static_cast<double>(written);
          bytes_written_ = static_cast<double>(written);
          transfer_.add(written, total);
          transfer_.trim_when_due(
              trim_interval_, [this] { return context_.trim_working_set(); },
              "Successfully performed cleanup of working set memory while download.",
              "failed to cleanup working set during download");
        }
        break;
      }
      case ImageRestoreActionType::AuthorizeNAS:
      case ImageRestoreActionType::None: break;
      case ImageRestoreActionType::CompressFolder:
        if (step == ImageRestoreStep::ActionInProcess) {
          auto* counters = dynamic_cast<ImageRestoreLib::ImageRestoreActionState*>(action.get_state());
          std::lock_guard lock(progress_mutex_);
          if (counters != nullptr) progress_done_ = 0.8 + 0.002 * static_cast<double>(counters->bytes_written.load());
        }
        break;
      default: virel::log_error("UI: No need to process {}", static_cast<int32_t>(action.type)); return;
    }
  }
  queue.post_thread_message(kDlProgress, page);
}

// --- the display

void DownloadImage::update_download_progress() {
  // A document request serves the queue while it waits, so a progress
  // message can arrive inside a paint: it only asks the paint under way to
  // run again, with the numbers of then, so that an older paint never
  // finishes over a newer one.
  if (painting_) {
    repaint_ = true;
    return;
  }
  painting_ = true;
  do {
    repaint_ = false;
    paint_progress();
  } while (repaint_);
  painting_ = false;
}

void DownloadImage::paint_progress() {
  if (!get_element("p3_loading_bar_total_progress_move")) {
    virel::log_error("Failed to get with for : PHASE_3_TOTAL_PROGRESS_BAR");
    return;
  }
  // Copied out, not held: the requests below serve the queue, and what they
  // serve may want the lock.
  double done = 0;
  uint64_t total = 0;
  {
    std::lock_guard lock(progress_mutex_);
    done = progress_done_;
    total = progress_total_;
  }
  const double fraction = create_archive_ && done <= 1.0 ? done : done / static_cast<double>(total);
  const double scaled = fraction * 100.0;
  const int percent = std::isfinite(scaled) && scaled >= 0.0 && scaled <= 100.0 ? static_cast<int>(scaled) : 0;
  std::string text = fmt::format("{}%", percent);
  if (!set_style("p3_loading_bar_total_progress_move", "width", virel::to_wstring(text))) {
    virel::log_error("Failed to set with for : PHASE_3_TOTAL_PROGRESS_BAR");
  }
  if (const double written = bytes_written_.load(); percent < 100 && written > 0) {
    text += " &nbsp;&nbsp;&nbsp;" + readable_size_text(static_cast<uint64_t>(written));
    if (const uint64_t left = transfer_.seconds_left(); left != 0) {
      text +=
          "&nbsp;(" + readable_rate_text(transfer_.rate()) + ")&nbsp; " + virel::to_utf8(virel::format_duration(left));
    }
  }
  set_inner_html("p3_total_progress_percent_left", virel::to_wstring(text));
}

void DownloadImage::show_running_buttons() {
  for (const auto& [id, name, display] :
       {std::tuple{"p3_submit", "PHASE_3_SUBMIT_BTN", u"none"}, std::tuple{"p3_cancel", "PHASE_3_CANCEL_BTN", u"none"},
        std::tuple{"p3_abort", "PHASE_3_ABORT_BTN", u"block"}}) {
    if (!set_style(id, "display", display)) virel::log_error("Failed to set display for : {}", name);
  }
}

void DownloadImage::show_finished_buttons() {
  call_script_text("setNotificationArea", u"", u"");
  for (const auto& [id, name, display] :
       {std::tuple{"p3_submit", "PHASE_3_SUBMIT_BTN", u"none"}, std::tuple{"p3_abort", "PHASE_3_ABORT_BTN", u"none"},
        std::tuple{"p3_cancel", "PHASE_3_CANCEL_BTN", u"none"}, std::tuple{"p3_done", "PHASE_3_DONE_BTN", u"block"}}) {
    if (!set_style(id, "display", display)) virel::log_error("Failed to set display for : {}", name);
  }
  if (aborted_.load() || outcome_.load() == DownloadOutcome::failed) {
    update_download_progress();
    if (!set_style("p3_loading_bar_total_progress_move", "background-color", u"red")) {
      virel::log_error("Failed to set background failure color for : PHASE_3_TOTAL_PROGRESS_BAR");
    }
  } else if (!create_archive_) {
    update_download_progress();
  }
}

void DownloadImage::on_finish() {
  context_.clear_resume_record();
  context_.reload_resume_records();
  const DownloadOutcome outcome = outcome_.load();
  if (outcome != DownloadOutcome::canceled) {
    log_upload_ = context_.upload_logs(division_uid_, node_id_, get_plan_name_utf8());
  }
  // The finished form clears the notification area: what the outcome says
  // comes after it, so that it stays.
  show_finished_buttons();
  if (outcome == DownloadOutcome::failed) {
    if (failure_text_.size() > 1) {
      call_script_text("setNotificationArea", virel::to_wstring(failure_text_), u"");
      message_box(virel::to_wstring(failure_text_), BoxIcon::error, BoxButtons::ok);
    }
  } else if (outcome == DownloadOutcome::completed) {
    if (check_failed_.load()) notify(check_string_.load(), u"");
    context_.show_folder(context_.download_folder() + u"\\");
  }
}

// --- resume

void DownloadImage::resume_from_record() {
  resume_plan_ = context_.make_plan(
      [this](ImageRestoreLib::ImageRestoreAction& action, const ImageRestoreStep& step,
             const ImageRestoreLib::ImageRestoreError& error, const std::string& document, std::atomic<bool>& stop,
             std::shared_ptr<const ImageRestoreLib::ImageRestorerState> state) {
        update_resumable_job(action, step, error, document, stop, std::move(state));
      },
      state_config_);
  call_script("disableLogoNav");
  const std::optional<virel::ImageRestoreJobRecord> record = context_.resume_record();
  const std::string state_text = record ? record->state : std::string();
  const json state = job_.resume(record ? *record : virel::ImageRestoreJobRecord{});
  job_.set_type(vrk::DOWNLOAD);
  selected_plan_id_ = state.value("plan_id", int64_t{0});
  plan_uid_text_ = virel::to_wstring(state.value("plan_guid", std::string()));
  job_guid_text_ = virel::to_wstring(state.value("job_guid", std::string()));
  plan_destination_ = state.value("plan_dest", std::string("CLOUD"));
  if (plan_uid_text_.empty() || job_guid_text_.empty()) {
    const std::string message = fmt::format("active_plan_id empty [ {} ] | active_job_guid empty [ {} ]",
                                            selected_plan_id_, job_guid_text_.empty());
    virel::log_error("{}", message);
    throw virel::zuz_error(message);
  }
  restore_key_ = virel::to_wstring(context_.get_active_restore_token(context_.machine_id()));
  if (restore_key_.empty()) {
    virel::log_error("Token is empty");
    throw virel::zuz_error("Token is empty");
  }
  if (!get_backup_files(get_restore_key_utf8(), get_plan_uid_utf8(), get_job_guid_utf8())) {
    virel::log_error("Failed to fetch protobuf");
    throw virel::zuz_error("Failed to fetch protobuf");
  }
  if (read_device_plans()) {
    node_id_ = device_.nodeId;
    apply_selected_plan();
  } else {
    virel::log_warning("Non-Fatal: failed to get plans");
  }
  resume_plan_->load_state(state_text, files_reply_.protobuf, files_reply_.backupNetworkStorage);
  phase_ = 2;
  {
    std::lock_guard lock(progress_mutex_);
    progress_done_ = 0;
    for (const json& action : state.at("actions")) {
      const int32_t step = action.at("action_state").at("step").get<int32_t>();
      if (step == static_cast<int32_t>(ImageRestoreStep::ActionComplete)) {
        if (action.value("type", -1) != static_cast<int32_t>(ImageRestoreActionType::AuthorizeNAS)) progress_done_ += 1;
      } else if (action.value("desc", std::string()) == "DownloadFile") {
        ++selected_volume_count_;
      }
    }
  }
  write_page();
  update_download_progress();
  call_script("resumeRunningPhase");
  navigator().queue().post_thread_message(kDlStartResume, reinterpret_cast<uint64_t>(this));
}

} // namespace vrui::pages
