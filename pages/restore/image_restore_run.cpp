// Phase 4 of the restore page while it runs: the session's run listener
// (its events as messages, a run thread's message boxes), the stop, the end
// of the run and the resume of an interrupted job. The steps' lines and
// figures and the painters are in image_restore_progress.cpp; the run
// itself is the session's.
#include <algorithm>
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

namespace {

constexpr uint32_t kStringCancel = 3015;
constexpr uint32_t kStringRestore = 3016;
constexpr uint32_t kStringUserCanceled = 3301;
constexpr uint32_t kStringNasSignInFailed = 3380;

} // namespace

void ImageRestore::set_run_plans(std::unique_ptr<ImageRestoreLib::ImageRestorePlan> destructive,
                                 std::unique_ptr<ImageRestoreLib::ImageRestorePlan> restoration) {
  session_.set_plans(std::move(destructive), std::move(restoration));
}

bool ImageRestore::job_running() {
  return collection_running() || session_.preparing() || run_in_progress_.load() || session_.run_threads_busy();
}

// --- the session's run listener

void ImageRestore::on_run_threw(const std::string& what) {
  std::lock_guard lock(log_mutex);
  log_queue.push_back("<span style='color:#555;'>" + load_string_html(3004) + "</span> | " +
                      to_html_char_refs(virel::to_wstring(what)));
}

void ImageRestore::on_run_event(workflows::RestoreRunEvent event) {
  switch (event) {
    case workflows::RestoreRunEvent::restoration_due: post_thread_message(kMsgRunRestorationPhase); break;
    case workflows::RestoreRunEvent::progress: post_thread_message(kMsgRefreshProgress); break;
    case workflows::RestoreRunEvent::ended: post_thread_message(kMsgRunEnded); break;
    case workflows::RestoreRunEvent::network_down: post_window_message(kMsgNetworkDown); break;
    case workflows::RestoreRunEvent::network_back: post_window_message(kMsgNetworkBack); break;
  }
}

void ImageRestore::on_share_refused() { worker_message_box(load_string(kStringNasSignInFailed), BoxIcon::error); }

int ImageRestore::worker_message_box(const std::u16string& text, BoxIcon icon) {
  auto answer = std::make_shared<std::promise<int>>();
  std::future<int> future = answer->get_future();
  {
    std::lock_guard lock(box_gate_->mutex);
    if (box_gate_->gone || box_gate_->answering) return 0;
    box_gate_->waiting.push_back(answer);
  }
  navigator().queue().post_task([this, gate = box_gate_, answer, text, icon] {
    {
      // A page that went answered the box (and may be gone itself).
      std::lock_guard lock(gate->mutex);
      const auto waiting = std::find(gate->waiting.begin(), gate->waiting.end(), answer);
      if (gate->gone || waiting == gate->waiting.end()) return;
      gate->waiting.erase(waiting);
    }
    answer->set_value(message_box(text, icon));
  });
  return future.get();
}

void ImageRestore::answer_waiting_boxes(bool gone) {
  std::lock_guard lock(box_gate_->mutex);
  box_gate_->gone = box_gate_->gone || gone;
  box_gate_->answering = true;
  for (const auto& answer : box_gate_->waiting) answer->set_value(0);
  box_gate_->waiting.clear();
}

void ImageRestore::join_run_threads() {
  answer_waiting_boxes(false);
  session_.join_run_threads();
  {
    std::lock_guard lock(box_gate_->mutex);
    box_gate_->answering = false;
  }
  if (log_upload_.valid()) log_upload_.wait();
}

// --- the stop

int64_t ImageRestore::on_p4_abort() {
  if (session_.stop_requested()) return 0;
  const std::u16string question = load_string(kStringCancel) + u" " + load_string(kStringRestore) + u"?";
  if (message_box(question, BoxIcon::warning, BoxButtons::yes_no) == kIdYes) {
    session_.request_stop();
    call_script_text("setNotificationArea",
                     virel::to_wstring(to_html_char_refs(load_localized_string(
                         kStringUserCanceled, u"User Canceled Operation", navigator().ui_language()))));
    set_disabled("p4_abort", true);
    virel::log_info("User Canceled Operation");
    virel::log_info("Attempting to abort...");
  }
  return 0;
}

// --- the end of the run

void ImageRestore::on_run_ended() {
  if (painting_) {
    run_end_waiting_ = true;
    return;
  }
  // Nothing moves any more: the last rate and time left would say that the
  // volume still does and is nearly whole.
  transfer.stop();
  refresh_progress();
  run_end_shown_ = true;
  kill_timer();
  // The watch ends with the run: a lost connection it reported is no
  // longer checked, so the page stops saying so.
  on_network_back();
  session_.remove_unpacked_archive();
  services_.clear_resume_record(cloud_restore() ? 1 : 2);
  services_.reload_resume_records();
  session_.end_watch();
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
  ImageRestoreLib::ImageRestorePlan& resume_plan = session_.make_resume_plan();
  call_script("disableLogoNav");
  const int job_type = cloud_restore() ? 1 : 2;
  const std::optional<virel::ImageRestoreJobRecord> record = services_.resume_record(job_type);
  const std::string state_text = record ? record->state : std::string();
  const json state = session_.resume_job(record ? *record : virel::ImageRestoreJobRecord{},
                                         cloud_restore() ? vrk::STREAMING : vrk::LOCAL_OFFLINE);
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
          fmt::format("resume record of job [ {} ] holds only volume deletions and disk formats", session_.job_guid());
      virel::log_error("{}", message);
      session_.abandon_job();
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
  resume_plan.load_state(state_text, session_.choice().backup_files.protobuf,
                         session_.choice().backup_files.backupNetworkStorage);
  actions_total_.store(resume_plan.action_count());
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
