// Phase 4 of the restore page while it runs: the run threads, the resumable
// job on the service, the plan observer's job-status half, the stop, the
// connection watch, the end of the run and the resume of an interrupted
// job. The observer's display half and the painters are in
// image_restore_progress.cpp.
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ui/localized_strings.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/text.h"
#include "pages/restore/image_restore.h"
#include "pages/restore/restore_texts.h"
#include "plan/job_status_text.h"

namespace vrui::pages {

using ImageRestoreLib::ImageRestoreActionType;
using ImageRestoreLib::ImageRestoreStep;
using nlohmann::json;
using JobStatus = vrk::ImageRestoreJob::ImageRestoreJobStatus;

namespace {

constexpr uint32_t kStringCancel = 3015;
constexpr uint32_t kStringRestore = 3016;
constexpr uint32_t kStringUserCanceled = 3301;
constexpr uint32_t kStringNasSignInFailed = 3380;
constexpr auto kWatchInterval = std::chrono::milliseconds(6000);

} // namespace

void ImageRestore::set_run_plans(std::unique_ptr<ImageRestoreLib::ImageRestorePlan> destructive,
                                 std::unique_ptr<ImageRestoreLib::ImageRestorePlan> restoration) {
  session_.set_plans(std::move(destructive), std::move(restoration));
}

std::unique_ptr<ImageRestoreLib::ImageRestorePlan> ImageRestore::make_run_plan() {
  return services_.make_plan(
      [this](ImageRestoreLib::ImageRestoreAction& action, const ImageRestoreStep& step,
             const ImageRestoreLib::ImageRestoreError& error, const std::string& document, std::atomic<bool>& stop,
             std::shared_ptr<const ImageRestoreLib::ImageRestorerState> state) {
        update_resumable_job(action, step, error, document, stop, std::move(state));
      },
      state_config_);
}

bool ImageRestore::job_running() {
  return collection_running() || session_.preparing() || run_in_progress_.load() || run_threads_busy_.load() > 0;
}

// --- threads

void ImageRestore::start_run_thread(std::thread& slot, int (ImageRestore::*work)()) {
  if (slot.joinable()) slot.join();
  ++run_threads_busy_;
  try {
    slot = std::thread([this, work] {
      (this->*work)();
      --run_threads_busy_;
    });
  } catch (const std::system_error& e) {
    --run_threads_busy_;
    virel::log_error("Failed to start a restore page worker: {}", e.what());
  }
}

void ImageRestore::start_connection_watch() { start_run_thread(watch_thread_, &ImageRestore::watch_connection); }

void ImageRestore::join_run_threads() {
  for (std::thread* thread : {&destructive_thread_, &restoration_thread_, &resume_thread_}) {
    if (thread->joinable()) thread->join();
  }
  {
    // The watch ends with the run; a page that goes before waking it.
    std::lock_guard lock(watch_mutex_);
    run_finished.store(true);
  }
  watch_wake_.notify_all();
  if (watch_thread_.joinable()) watch_thread_.join();
  if (log_upload_.valid()) log_upload_.wait();
}

int ImageRestore::worker_message_box(const std::u16string& text, BoxIcon icon) {
  auto answer = std::make_shared<std::promise<int>>();
  std::future<int> future = answer->get_future();
  navigator().queue().post_task([this, answer, text, icon] { answer->set_value(message_box(text, icon)); });
  return future.get();
}

// --- the service's job

bool ImageRestore::init_resumable_job() {
  return job_.start(services_.stored_restore_token(), session_.choice().plan_id, session_.choice().job_id,
                    cloud_restore() ? vrk::STREAMING : vrk::LOCAL_OFFLINE);
}

void ImageRestore::submit_activity(const char* name) {
  if (!cloud_restore()) return;
  try {
    services_.repository().submit_activity(get_restore_token_utf8(), get_plan_id_utf8(), get_plan_name_utf8(),
                                           get_plan_destination_utf8(), name, "SUCCESS", true);
  } catch (const std::exception& e) {
    virel::log_error("The activity {} was not sent: {}", name, e.what());
  }
}

void ImageRestore::post_run_ended() {
  if (!run_end_posted_.exchange(true)) post_thread_message(kMsgRunEnded);
}

void ImageRestore::fail_run(const std::string& what) {
  // The plan's observer sent neither RestoreEnd nor RestoreAbort: the job
  // and the page would stay running for ever.
  job_.fail();
  {
    std::lock_guard lock(log_mutex);
    log_queue.push_back("<span style='color:#555;'>" + load_string_html(3004) + "</span> | " +
                        to_html_char_refs(virel::to_wstring(what)));
  }
  run_failed_.store(true);
  post_thread_message(kMsgRefreshProgress);
  post_run_ended();
}

// --- the phases

int ImageRestore::run_destructive_phase() {
  virel::log_debug("Running Destructive Phase of the restore plan");
  const bool registered = init_resumable_job();
  virel::log_info(
      "Status of resumable restore job initialization for destructive phase: [ {} ]. Restore job GUID [ {} ]",
      registered, job_.guid());
  bool ended_well = true;
  if (destructive_plan() && !destructive_plan()->is_empty()) {
    try {
      ended_well = destructive_plan()->run().succeeded;
    } catch (const std::exception& e) {
      virel::log_error("failed to execure delete plan, {}", e.what());
      fail_run(e.what());
      return 0;
    }
  }
  // A failed or stopped destructive plan has ended the run through its
  // observer: nothing may be restored onto what it left.
  if (stop_requested_.load()) {
    post_run_ended();
    return 0;
  }
  if (ended_well && restoration_plan() && !restoration_plan()->is_empty()) post_thread_message(kMsgRunRestorationPhase);
  return 0;
}

int ImageRestore::run_restoration_phase() {
  virel::log_debug("Running Restoration Phase of the restore plan");
  const bool registered = init_resumable_job();
  virel::log_info(
      "Status of resumable restore job initialization for restoration phase: [ {} ]. Restore job GUID [ {} ]",
      registered, job_.guid());
  if (cloud_restore()) {
    services_.set_credentials_job(get_restore_token_utf8(), get_plan_id_utf8(), get_job_id_utf8());
    submit_activity(kRestoreStarted);
  }
  ImageRestoreLib::ActionResult result;
  try {
    result = restoration_plan()->run();
  } catch (const std::exception& e) {
    virel::log_error("The restoration plan stopped: {}", e.what());
    fail_run(e.what());
    submit_activity(kRestoreFailed);
    return 0;
  }
  if (!result.succeeded && !stop_requested_.load() && restoration_plan()->nas_auth_failed) {
    virel::log_error("Failed to authenticate against specified NAS server.");
    worker_message_box(load_string(kStringNasSignInFailed), BoxIcon::error);
  }
  submit_activity(stop_requested_.load()                 ? kRestoreCanceled
                  : result.succeeded && result.code == 0 ? kRestoreCompleted
                                                         : kRestoreFailed);
  return 0;
}

int ImageRestore::run_resume_restore() {
  virel::log_debug("Running resume restore plan");
  if (cloud_restore()) {
    services_.set_credentials_job(get_restore_token_utf8(), get_plan_id_utf8(), get_job_id_utf8());
    submit_activity(kRestoreResumed);
  }
  ImageRestoreLib::ActionResult result;
  try {
    result = resume_plan->run();
  } catch (const std::exception& e) {
    virel::log_error("The resumed restore plan stopped: {}", e.what());
    fail_run(e.what());
    submit_activity(kRestoreFailed);
    return 0;
  }
  if (!result.succeeded && !stop_requested_.load() && resume_plan->nas_auth_failed) {
    virel::log_error("Failed to authenticate against specified NAS server.");
    worker_message_box(load_string(kStringNasSignInFailed), BoxIcon::error);
  }
  submit_activity(stop_requested_.load()                 ? kRestoreCanceled
                  : result.succeeded && result.code == 0 ? kRestoreCompleted
                                                         : kRestoreFailed);
  return 0;
}

int ImageRestore::watch_connection() {
  virel::Clock& clock = navigator().queue().clock();
  std::unique_lock lock(watch_mutex_);
  while (!run_finished.load() && !run_failed_.load()) {
    lock.unlock();
    if (!services_.network_connected()) post_window_message(kMsgNetworkDown);
    lock.lock();
    clock.wait_for(lock, watch_wake_, kWatchInterval, [this] { return run_finished.load() || run_failed_.load(); });
  }
  return 0;
}

// --- the observer, job-status half

void ImageRestore::update_resumable_job(ImageRestoreLib::ImageRestoreAction& action, const ImageRestoreStep& step,
                                        const ImageRestoreLib::ImageRestoreError& error, const std::string& document,
                                        std::atomic<bool>& stop,
                                        std::shared_ptr<const ImageRestoreLib::ImageRestorerState> state) {
  stop.store(stop_requested_.load());
  job_.keep_document(document);
  const bool save_due = state_config_->state_changed.exchange(false);
  if (save_due || step == ImageRestoreStep::RestoreBegin || step == ImageRestoreStep::RestoreEnd ||
      step == ImageRestoreStep::RestoreAbort) {
    JobStatus status = vrk::ImageRestoreJob::PROCESSING;
    switch (step) {
      case ImageRestoreStep::RestoreBegin:
      case ImageRestoreStep::ActionInProcess: status = vrk::ImageRestoreJob::RUNNING; break;
      case ImageRestoreStep::RestoreEnd:
        // Blocks restored with errors are no clean success.
        status = stop.load()       ? vrk::ImageRestoreJob::CANCELED
                 : error.code != 0 ? vrk::ImageRestoreJob::FAILED
                                   : vrk::ImageRestoreJob::COMPLETED;
        break;
      case ImageRestoreStep::RestoreAbort:
        status = stop.load() ? vrk::ImageRestoreJob::CANCELED : vrk::ImageRestoreJob::FAILED;
        break;
      default: break;
    }
    if (step == ImageRestoreStep::RestoreBegin) job_.count_resume(vrk::ImageRestoreJob::PROCESSING);
    // A resumed job's update without a document is not sent, and the save
    // timer then stays as it was.
    // A destructive plan that ended well hands its job over to the
    // restoration's: it stays resumable (its document holds the
    // restoration too) until the restoration's job holds a document.
    const bool hands_over = step == ImageRestoreStep::RestoreEnd && status == vrk::ImageRestoreJob::COMPLETED &&
                            destructive_plan() && state.get() == destructive_plan()->state.get() &&
                            restoration_plan() && !restoration_plan()->is_empty();
    if (hands_over) {
      job_.hand_over(status, document);
      state_config_->timer_start = navigator().queue().clock().steady_now();
      state_config_->timer_armed = true;
    } else if (!document.empty() || !job_.resumed()) {
      job_.update(status, document, step == ImageRestoreStep::RestoreEnd);
      state_config_->timer_start = navigator().queue().clock().steady_now();
      state_config_->timer_armed = true;
    }
  }
  run_observer_display(action, step, error, stop, state);
}

// --- the stop

int64_t ImageRestore::on_p4_abort() {
  if (stop_requested_.load()) return 0;
  const std::u16string question = load_string(kStringCancel) + u" " + load_string(kStringRestore) + u"?";
  if (message_box(question, BoxIcon::warning, BoxButtons::yes_no) == kIdYes) {
    stop_requested_.exchange(true);
    // The restorers read it where no event reaches them: a source waiting
    // for storage that is away.
    state_config_->stop_requested.store(true);
    call_script_text("setNotificationArea",
                     virel::to_wstring(to_html_char_refs(load_localized_string(
                         kStringUserCanceled, u"User Canceled Operation", navigator().ui_language()))));
    set_disabled("p4_abort", true);
    virel::log_info("User Canceled Operation");
    abort_requested.store(true);
    virel::log_info("Attempting to abort...");
  } else {
    stop_requested_.exchange(false);
  }
  return 0;
}

// --- the end of the run

void ImageRestore::on_run_ended() {
  if (painting_) {
    run_end_waiting_ = true;
    return;
  }
  refresh_progress();
  run_end_shown_ = true;
  session_.remove_unpacked_archive();
  services_.clear_resume_record(cloud_restore() ? 1 : 2);
  services_.reload_resume_records();
  {
    std::lock_guard lock(watch_mutex_);
    run_finished.store(true);
  }
  watch_wake_.notify_all();
  if (services_.network_connected()) {
    if (session_.choice().division_uid.empty() || session_.choice().node_id < 1) {
      virel::log_warning(
          "Not submitting restore logs for offline restore due to missing version 2 manifest files fields. "
          "[DivisionUUID: {} | NodeID: {}]",
          session_.choice().division_uid, session_.choice().node_id);
    } else {
      if (log_upload_.valid()) log_upload_.wait();
      log_upload_ =
          services_.upload_logs(session_.choice().division_uid, session_.choice().node_id, get_plan_name_utf8());
    }
  } else {
    virel::log_warning("Not submitting restore logs due to no internet.");
  }
  update_phase4_buttons();
  run_in_progress_.store(false);
}

// --- resume

bool ImageRestore::apply_resume_metadata() {
  // The log upload at the end of the run names the device's division and
  // node, the activities the plan's name and destination.
  session_.choice().division_uid = session_.choice().device.divisionUid;
  session_.choice().node_id = session_.choice().device.nodeId;
  for (const virel::BackupPlan& plan : session_.choice().device.plans) {
    if (plan.planId != session_.choice().plan_id) continue;
    session_.choice().plan_name = virel::to_wstring(plan_list_text(plan));
    session_.choice().plan_destination = virel::to_wstring(plan.destination);
    set_inner_text("p4_company_val", virel::to_wstring(session_.choice().device.companyName));
    set_inner_text("p4_org_val", virel::to_wstring(session_.choice().device.organizationName));
    set_inner_text("p4_device_val", virel::to_wstring(session_.choice().device.deviceName));
    set_inner_text("p4_plan_val", session_.choice().plan_name);
    return true;
  }
  return false;
}

void ImageRestore::resume_from_record() {
  resume_plan = make_run_plan();
  call_script("disableLogoNav");
  const int job_type = cloud_restore() ? 1 : 2;
  const std::optional<virel::ImageRestoreJobRecord> record = services_.resume_record(job_type);
  const std::string state_text = record ? record->state : std::string();
  const json state = job_.resume(record ? *record : virel::ImageRestoreJobRecord{});
  job_.set_type(cloud_restore() ? vrk::STREAMING : vrk::LOCAL_OFFLINE);
  if (state.is_object() && state.contains("actions") && state["actions"].is_array() && !state["actions"].empty()) {
    bool destructive_only = true;
    for (const json& action : state["actions"]) {
      const int32_t type = action.is_object() ? action.value("type", -1) : -1;
      if (type != static_cast<int32_t>(ImageRestoreActionType::DeleteVolume) &&
          type != static_cast<int32_t>(ImageRestoreActionType::FormatDisk)) {
        destructive_only = false;
        break;
      }
    }
    if (destructive_only) {
      // What the destructive phase left: its rest would only wipe disks,
      // and the restoration it came before is another job.
      const std::string message =
          fmt::format("resume record of job [ {} ] holds only volume deletions and disk formats", job_.guid());
      virel::log_error("{}", message);
      job_.abandon();
      throw virel::zuz_error(message);
    }
  }
  session_.choice().plan_id = state.value("plan_id", int64_t{0});
  session_.choice().plan_uid = virel::to_wstring(state.value("plan_guid", std::string()));
  session_.choice().job_guid = virel::to_wstring(state.value("job_guid", std::string()));
  session_.choice().plan_destination = virel::to_wstring(state.value("plan_dest", std::string("CLOUD")));
  if (session_.choice().plan_id == 0 || session_.choice().job_guid.empty()) {
    const std::string message = fmt::format("active_plan_id empty [ {} ] | active_job_guid empty [ {} ]",
                                            session_.choice().plan_id, session_.choice().job_guid.empty());
    virel::log_error("{}", message);
    throw virel::zuz_error(message);
  }
  restore_token_ = virel::to_wstring(services_.get_active_restore_token(services_.machine_identifier()));
  if (restore_token_.empty()) {
    virel::log_error("Token is empty");
    throw virel::zuz_error("Token is empty");
  }
  if (!get_backup_files(get_restore_token_utf8(), get_plan_id_utf8(), get_job_id_utf8())) {
    virel::log_error("Failed to fetch protobuf");
    throw virel::zuz_error("Failed to fetch protobuf");
  }
  if (!read_device_plans()) virel::log_warning("Non-Fatal: failed to get plans");
  if (!apply_resume_metadata()) virel::log_warning("Non-Fatal: failed to set resume metadata");
  resume_plan->load_state(state_text, session_.choice().backup_files.protobuf,
                          session_.choice().backup_files.backupNetworkStorage);
  actions_total_.store(resume_plan->action_count());
  int64_t begun = 0;
  for (const json& action : state.at("actions")) {
    const int32_t step = action.at("action_state").at("step").get<int32_t>();
    if (step != static_cast<int32_t>(ImageRestoreStep::ActionComplete)) break;
    if (action.at("type").get<int32_t>() != static_cast<int32_t>(ImageRestoreActionType::AuthorizeNAS)) ++begun;
  }
  actions_begun_.store(begun);
  update_total_ops();
  update_total_progress();
  update_item_progress();
  call_script("resumeRunningPhase");
  click_element("p3_move_to_phase_4");
  post_thread_message(kMsgResumeRun);
}

} // namespace vrui::pages
