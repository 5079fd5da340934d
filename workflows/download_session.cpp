#include "workflows/download_session.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/logging.h"
#include "common/text.h"
#include "disk/disk_free_space.h"
#include "executor/windows_action_executor.h"
#include "plan/action_state.h"
#include "plan/download_plan_builder.h"
#include "platform/machine.h"
#include "platform/win_error.h"
#include "restore/image_to_file_restorer.h"

namespace vrui::workflows {

using ImageRestoreLib::ImageRestoreActionType;
using ImageRestoreLib::ImageRestoreStep;
using nlohmann::json;
using JobStatus = vrk::ImageRestoreJob::ImageRestoreJobStatus;

std::string plan_destination_suffix(const std::string& destination) {
  if (destination == "LOCAL") return " (L)";
  if (destination == "CLOUD") return " (C)";
  return " (H)";
}

DownloadSession::DownloadSession(DownloadServices& services, DownloadListener& listener)
    : services_(services),
      listener_(listener),
      // The save timer and the task size follow the settings, as the
      // restore's do.
      state_config_(ImageRestoreLib::make_restore_state_management_config(
          static_cast<int32_t>(services.download_thread_override()), services.clock())),
      job_(services, services.machine_id()),
      transfer_(services.clock(), virel::Clock::SteadyTime{}) {}

DownloadSession::~DownloadSession() {
  join_workers();
  if (plans_task_.valid()) plans_task_.wait();
  if (jobs_task_.valid()) jobs_task_.wait();
}

void DownloadSession::join_workers() {
  for (std::thread* worker : {&collect_thread_, &download_thread_, &resume_thread_}) {
    if (worker->joinable()) worker->join();
  }
}

namespace {

// A task that has not ended after a short wait is busy; an ended one is
// forgotten.
bool has_archive(const ImageRestoreLib::ImageRestorePlan& plan) {
  for (const auto& action : plan.get_actions()) {
    if (action->type == ImageRestoreActionType::CompressFolder) return true;
  }
  return false;
}

bool task_busy(std::future<void>& task, virel::Clock& clock) {
  if (!task.valid()) return false;
  if (task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    clock.sleep_for(std::chrono::milliseconds(10));
  }
  if (task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return true;
  task = std::future<void>();
  return false;
}

} // namespace

bool DownloadSession::plans_busy() { return task_busy(plans_task_, services_.clock()); }
bool DownloadSession::jobs_busy() { return task_busy(jobs_task_, services_.clock()); }

std::u16string DownloadSession::destination() const {
  std::lock_guard lock(destination_mutex_);
  return destination_;
}

DownloadSession::Progress DownloadSession::progress() const {
  std::lock_guard lock(progress_mutex_);
  return progress_;
}

// --- the key and the plans

bool DownloadSession::fetch_plans(const std::string& key) {
  key_ = key;
  // The key the services get is the trimmed one: a blank around it would
  // make every later call of the run refuse it.
  services_.set_token_text(key_);
  services_.reset_session();
  if (key_.empty()) return false;
  plans_task_ = std::async(std::launch::async, [this] { read_plans(); });
  return true;
}

void DownloadSession::read_plans() {
  const virel::ServerCheckReply reply = services_.repository()->check_server_error(key_);
  std::optional<std::string> refusal;
  if (reply.status.code == 200 || reply.status.code == 201) {
    if (read_device_plans()) {
      node_id_ = device_.nodeId;
    } else {
      virel::log_error("Failed to get plans");
    }
  } else if (reply.message.empty() || reply.message == "Something went wrong") {
    refusal = std::string();
  } else {
    refusal = reply.message;
  }
  plans_refusal_ = std::move(refusal);
  listener_.on_download_event(DownloadEvent::plans_ready);
}

std::optional<std::string> DownloadSession::plans_refusal() const { return plans_refusal_; }

bool DownloadSession::read_device_plans() {
  virel::DeviceFetchResult result = services_.repository()->get_device_plans(key_);
  device_ = std::move(result.device);
  const bool ok = result.status.code == 200 || result.status.code == 201;
  if (ok) virel::log_info("Plans from server {}", result.body);
  return ok;
}

bool DownloadSession::choose_first_plan() {
  plan_id_ = 0;
  plan_uid_.clear();
  plan_name_.clear();
  plan_destination_.clear();
  division_uid_ = device_.divisionUid;
  node_id_ = device_.nodeId;
  services_.set_division_uid(division_uid_);
  if (device_.plans.empty()) return false;
  choose_plan(device_.plans.front().planId);
  return plan_id_ != 0;
}

void DownloadSession::choose_plan(int64_t plan_id) {
  plan_id_ = plan_id;
  for (const virel::BackupPlan& plan : device_.plans) {
    if (plan.planId != plan_id_) continue;
    plan_name_ = plan.name + plan_destination_suffix(plan.destination);
    plan_destination_ = plan.destination;
    plan_uid_ = plan.id;
    return;
  }
}

void DownloadSession::fetch_jobs() {
  job_guid_.clear();
  jobs_task_ = std::async(std::launch::async, [this] { read_jobs(); });
}

void DownloadSession::read_jobs() {
  try {
    jobs_ = services_.repository()->get_plan_jobs(plan_id_, services_.machine_id(), key_);
    json listed;
    virel::to_json(listed, jobs_);
    virel::log_info("Jobs from server {}", listed.dump());
    if (jobs_.empty() && !services_.can_open_session(key_)) {
      listener_.on_download_event(DownloadEvent::token_reused);
      return;
    }
    listener_.on_download_event(DownloadEvent::jobs_ready);
  } catch (const std::exception& e) {
    virel::log_error("Jobs of plan {} failed: {}", plan_id_, e.what());
    listener_.on_download_event(DownloadEvent::token_reused);
  }
}

void DownloadSession::choose_job(std::string job_guid) { job_guid_ = std::move(job_guid); }

const virel::PlanJob* DownloadSession::chosen_job() const {
  if (job_guid_.empty()) return nullptr;
  const auto job = std::find_if(jobs_.begin(), jobs_.end(), [&](const virel::PlanJob& j) { return j.id == job_guid_; });
  return job == jobs_.end() ? nullptr : &*job;
}

// --- phase 3

void DownloadSession::choose_volumes(std::vector<std::string> volume_guids) {
  if (const virel::PlanJob* job = chosen_job()) layout_ = job->layout;
  // A collection of an earlier visit of phase 3 ends before the next one
  // starts, so that only one writes the files.
  if (collect_thread_.joinable()) collect_thread_.join();
  selected_volumes_ = std::move(volume_guids);
  volume_count_ = static_cast<int32_t>(selected_volumes_.size());
  layout_.keep_partitions(selected_volumes_);
}

void DownloadSession::collect_files() {
  collect_running_ = true;
  start_thread(collect_thread_, &DownloadSession::collect);
}

void DownloadSession::start_thread(std::thread& slot, void (DownloadSession::*work)()) {
  if (slot.joinable()) slot.join();
  try {
    slot = std::thread([this, work] { (this->*work)(); });
  } catch (const std::system_error& e) {
    virel::log_error("Failed to start a download worker: {}", e.what());
    collect_running_ = false;
    download_running_ = false;
  }
}

void DownloadSession::collect() {
  get_backup_files();
  collect_running_ = false;
  listener_.on_download_event(DownloadEvent::files_collected);
}

bool DownloadSession::get_backup_files() {
  virel::log_info("Getting restore backup files from server for plan: {} job: {}", plan_uid_, job_guid_);
  virel::BackupFilesReply reply = services_.repository()->get_plan_files(key_, plan_uid_, job_guid_);
  files_ = std::move(reply.files);
  // The download folder stands where the restore passes the plan's
  // destination: a share record of the current folder's file can fill a
  // reply that has none.
  virel::read_network_storage_file(files_, virel::to_utf8(services_.download_folder()));
  bool result = false;
  if (reply.status.code == 200 || reply.status.code == 201) {
    virel::log_info("Got {} files for plan: {} job: {}", files_.files.size(), plan_uid_, job_guid_);
    std::erase_if(files_.files, [&](const virel::PlanRevision& file) {
      for (const std::string& volume : selected_volumes_) {
        if (volume.find(file.name) != std::string::npos) return false;
      }
      return true;
    });
    result = true;
  } else {
    files_.files.clear();
    virel::log_error("Error fetching backup files for Plan: {} | Job: {}", plan_uid_, job_guid_);
  }
  virel::log_info("Filtered to {} files for plan: {} job: {}", files_.files.size(), plan_uid_, job_guid_);
  return result;
}

ImageRestoreLib::ImageRestoreObserver DownloadSession::observer() {
  return [this](ImageRestoreLib::ImageRestoreAction& action, const ImageRestoreStep& step,
                const ImageRestoreLib::ImageRestoreError& /*error*/, const std::string& document,
                std::atomic<bool>& stop, std::shared_ptr<const ImageRestoreLib::ImageRestorerState> /*state*/) {
    observe(action, step, document, stop);
  };
}

ImageRestoreLib::ActionResult DownloadSession::build_plan() {
  if (collect_thread_.joinable()) collect_thread_.join();
  download_plan_ = services_.make_plan(observer(), state_config_);
  download_plan_->set_job_identity(plan_uid_, plan_id_, job_guid_, plan_destination_);
  uint64_t file_size = 0;
  const ImageRestoreLib::ActionResult built = ImageRestoreLib::build_download_plan(
      *download_plan_, virel::to_utf8(services_.download_folder()), device_, files_, file_size, services_.repository(),
      layout_, job_guid_, division_uid_, node_id_, create_archive_, validate_hashes_);
  if (!built.succeeded) {
    virel::log_error("Failed to create PVA download plan: [ {} ]", built.message);
    download_plan_.reset();
  }
  return built;
}

// --- the run

void DownloadSession::request_stop() {
  stop_requested_ = true;
  // The restorers read it where no event reaches them: a source waiting
  // for storage that is away.
  state_config_->stop_requested.store(true);
}

void DownloadSession::start_run() {
  download_running_ = true;
  start_thread(download_thread_, &DownloadSession::run_download_plan);
}

void DownloadSession::submit_activity(const char* name) {
  services_.repository()->submit_activity(key_, plan_uid_, plan_name_, plan_destination_, name, "SUCCESS", true);
}

void DownloadSession::run_download_plan() {
  virel::log_debug("Running Download Plan");
  // The service calls of the start run here, so that the user-interface
  // thread never waits for them; the activity comes before the job's events.
  job_id_ = services_.get_job_id_by_guid(services_.machine_id(), job_guid_, services_.token_text());
  submit_activity(kDownloadStarted);
  const bool registered = job_.start(services_.token_text(), plan_id_, job_id_, vrk::DOWNLOAD);
  virel::log_info(
      "Status of resumable download job initialization for restoration phase: [ {} ]. Restore job GUID [ {} ]",
      registered, job_.guid());
  if (!download_plan_ || download_plan_->is_empty()) {
    download_running_ = false;
    return;
  }
  services_.set_credentials_job(key_, plan_uid_, job_guid_);
  run_and_finish(*download_plan_, "download plan");
}

void DownloadSession::run_resume_download() {
  virel::log_debug("Running resume download plan");
  services_.set_credentials_job(key_, plan_uid_, job_guid_);
  submit_activity(kDownloadResumed);
  run_and_finish(*resume_plan_, "resumed download plan");
}

// The one place the outcome is decided, after the run returned, for a new
// and a resumed run alike; a plan that throws has failed.
void DownloadSession::run_and_finish(ImageRestoreLib::ImageRestorePlan& plan, const char* plan_name) {
  ImageRestoreLib::ActionResult result;
  tally_plan(plan);
  try {
    result = plan.run();
  } catch (const std::exception& e) {
    virel::log_error("The {} stopped: {}", plan_name, e.what());
    result = ImageRestoreLib::ActionResult(false, ImageRestoreLib::ImageRestoreError(1359, e.what()));
  }
  {
    // Nothing moves any more: the last rate and time left would say that
    // it still does and is nearly done.
    std::lock_guard lock(progress_mutex_);
    progress_.rate = 0;
    progress_.seconds_left = 0;
  }
  DownloadOutcome outcome = DownloadOutcome::completed;
  if (stop_requested_.load()) {
    outcome = DownloadOutcome::canceled;
  } else if (!result.succeeded) {
    outcome = DownloadOutcome::failed;
  }
  if (outcome == DownloadOutcome::completed) clear_incomplete(plan);
  if (outcome == DownloadOutcome::failed) {
    failure_text_ = result.message;
    error_value_ = result.code;
    if (result.code == platform::kErrorDiskFull) shortage_ = shortage(plan);
    if (result.code == kNasSignInFailed || plan.nas_auth_failed) {
      error_value_ = kNasSignInFailed;
      virel::log_error("Failed to authenticate against specified NAS server.");
      listener_.on_download_warning(DownloadWarning::nas_sign_in_failed);
    }
    listener_.on_download_event(DownloadEvent::run_failed);
  } else if (outcome == DownloadOutcome::completed && (plan.download_invalid || plan.compress_failed)) {
    const bool invalid = plan.download_invalid;
    virel::log_warning("{}",
                       invalid ? "post hash verification failed for one or more files." : "archive compression failed");
    check_ = invalid ? DownloadCheck::verification_failed : DownloadCheck::archive_failed;
    error_value_ = kVerificationFailed;
    listener_.on_download_warning(invalid ? DownloadWarning::verification_failed : DownloadWarning::archive_failed);
    listener_.on_download_event(DownloadEvent::check_failed);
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
  listener_.on_download_event(DownloadEvent::finished);
  download_running_ = false;
}

// --- the folders

void DownloadSession::mark_incomplete(const std::u16string& folder) {
  const std::string path = virel::to_utf8(folder) + kIncompleteSuffix;
  const std::shared_ptr<const platform::Machine> machine = platform::current_machine();
  platform::FileKind kind = platform::FileKind::missing;
  if (machine->volume_file_status(path, kind) == 0 && kind != platform::FileKind::missing) return;
  // Only where the download goes: a destination that is not there gets none.
  const size_t parent = path.find_last_of("\\/");
  if (parent == std::string::npos || machine->volume_file_status(path.substr(0, parent), kind) != 0 ||
      kind != platform::FileKind::folder) {
    return;
  }
  const std::string text = fmt::format(
      "This download has not finished: the files in {} are incomplete and cannot be restored from.\r\n"
      "If the tool was interrupted (it ended or the machine went down), its main menu offers to resume the\r\n"
      "download; a download that failed or was stopped is started again from the download page. Once the\r\n"
      "download completes, this file goes.\r\n",
      virel::to_utf8(folder));
  if (const int32_t error = machine->write_volume_file(path, text); error != 0) {
    virel::log_warning("Could not write {}: {}", path, virel::win_error_text(error));
  }
}

void DownloadSession::clear_incomplete(const ImageRestoreLib::ImageRestorePlan& plan) {
  const std::shared_ptr<const platform::Machine> machine = platform::current_machine();
  std::set<std::u16string> folders;
  for (const auto& action : plan.get_actions()) {
    if (const auto* download = dynamic_cast<const ImageRestoreLib::DownloadFileAction*>(action.get())) {
      folders.insert(download->working_directory);
    }
  }
  for (const std::u16string& folder : folders) {
    const std::string path = virel::to_utf8(folder) + kIncompleteSuffix;
    if (const int32_t error = machine->remove_volume_file(path);
        error != 0 && error != platform::kErrorFileNotFound && error != platform::kErrorPathNotFound) {
      virel::log_warning("Could not remove {}: {}", path, virel::win_error_text(error));
    }
  }
}

SpaceShortage DownloadSession::shortage(const ImageRestoreLib::ImageRestorePlan& plan) {
  SpaceShortage shortage;
  shortage.folder = services_.download_folder();
  uint64_t total = 0;
  uint64_t code = 0;
  if (!virel::disk_free_space(virel::to_utf8(shortage.folder), total, shortage.free, code)) shortage.free = 0;
  std::lock_guard lock(progress_mutex_);
  // The images as the destination's check measured them, where it did.
  for (const auto& action : plan.get_actions()) {
    const auto* download = dynamic_cast<const ImageRestoreLib::DownloadFileAction*>(action.get());
    if (download == nullptr) continue;
    tally_.at_least(download, download->checked_size.load());
    if (download->file_restorer) tally_.at_least(download, download->file_restorer->image_size());
  }
  // The files' bytes not yet written, and the archive packed from all of
  // them.
  const uint64_t size = tally_.size();
  shortage.needed = size - std::min(size, tally_.copied());
  if (tally_.archive()) shortage.needed += ImageRestoreLib::free_space_needed(size, true) - size;
  return shortage;
}

// --- the observer

void DownloadSession::tally_plan(const ImageRestoreLib::ImageRestorePlan& plan) {
  std::lock_guard lock(progress_mutex_);
  tally_.reset(create_archive_ || has_archive(plan));
  for (const auto& action : plan.get_actions()) {
    const auto* download = dynamic_cast<const ImageRestoreLib::DownloadFileAction*>(action.get());
    if (download == nullptr) continue;
    const uint64_t size = std::max(download->filesize, download->state.total_bytes.load());
    const bool done = download->state.step == ImageRestoreStep::ActionComplete;
    tally_.add_file(download, size, download->validate, done);
  }
  progress_ = Progress();
  progress_.fraction = tally_.fraction();
  progress_.bytes_written = tally_.copied();
}

void DownloadSession::take_progress() {
  std::lock_guard lock(progress_mutex_);
  transfer_.add(tally_.work_done(), tally_.work_total());
  progress_.fraction = tally_.fraction();
  progress_.bytes_written = tally_.copied();
  progress_.rate = transfer_.rate();
  progress_.seconds_left = progress_.rate == 0 ? 0 : transfer_.seconds_left();
}

void DownloadSession::observe(ImageRestoreLib::ImageRestoreAction& action, const ImageRestoreStep& step,
                              const std::string& document, std::atomic<bool>& stop) {
  stop = stop_requested_.load();
  job_.keep_document(document);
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
    state_config_->timer_start = services_.clock().steady_now();
    state_config_->timer_armed = true;
  }

  switch (step) {
    case ImageRestoreStep::RestoreBegin: listener_.on_download_event(DownloadEvent::running); break;
    case ImageRestoreStep::ActionBegin:
      if (action.type == ImageRestoreActionType::CompressFolder) {
        listener_.on_download_event(DownloadEvent::compressing);
      }
      break;
    case ImageRestoreStep::ActionValidate: listener_.on_download_event(DownloadEvent::validating); break;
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
          listener_.on_download_event(DownloadEvent::file_begins);
          if (const auto* download = dynamic_cast<const ImageRestoreLib::DownloadFileAction*>(&action)) {
            mark_incomplete(download->working_directory);
          }
          if (counters->resumed) {
            const uint64_t staked = counters->staked_offset.load();
            counters->bytes_written = staked;
            {
              std::lock_guard lock(progress_mutex_);
              tally_.written(&action, staked, counters->total_bytes.load());
            }
            const auto* download = dynamic_cast<const ImageRestoreLib::DownloadFileAction*>(&action);
            std::u16string folder = download ? download->working_directory : std::u16string();
            for (char16_t& c : folder) {
              if (c == u'/') c = u'\\';
            }
            if (const size_t last = folder.rfind(u'\\'); last != std::u16string::npos) folder.resize(last);
            {
              std::lock_guard lock(destination_mutex_);
              destination_ = folder;
            }
            listener_.on_download_event(DownloadEvent::resumed_destination);
          }
        } else if (step == ImageRestoreStep::ActionValidate) {
          std::lock_guard lock(progress_mutex_);
          tally_.validated(&action, counters->bytes_validated.load());
        } else if (step == ImageRestoreStep::ActionComplete) {
          // A check counts less than the whole file (or reports nothing, as
          // a digest of the whole file does): a file written to its end
          // shows as whole.
          const uint64_t total = counters->total_bytes.load();
          std::lock_guard lock(progress_mutex_);
          if (total != 0 && counters->bytes_written.load() >= total) tally_.completed(&action);
        } else {
          {
            std::lock_guard lock(progress_mutex_);
            tally_.written(&action, counters->bytes_written.load(), counters->total_bytes.load());
          }
          transfer_.trim_when_due(
              trim_interval_, [this] { return services_.trim_working_set(); },
              "Successfully performed cleanup of working set memory while download.",
              "failed to cleanup working set during download");
        }
        take_progress();
        break;
      }
      case ImageRestoreActionType::AuthorizeNAS:
      case ImageRestoreActionType::None: break;
      case ImageRestoreActionType::CompressFolder:
        if (step == ImageRestoreStep::ActionInProcess) {
          // The packing reports its progress in percent.
          auto* counters = dynamic_cast<ImageRestoreLib::ImageRestoreActionState*>(action.get_state());
          if (counters != nullptr) {
            std::lock_guard lock(progress_mutex_);
            tally_.packed(counters->bytes_written.load());
          }
          take_progress();
        }
        break;
      default: virel::log_error("UI: No need to process {}", static_cast<int32_t>(action.type)); return;
    }
  }
  listener_.on_download_event(DownloadEvent::progress);
}

void DownloadSession::conclude() {
  services_.clear_resume_record();
  services_.reload_resume_records();
  if (outcome_.load() != DownloadOutcome::canceled) {
    log_upload_ = services_.upload_logs(division_uid_, node_id_, plan_name_);
  }
}

// --- resume

void DownloadSession::start_resume() {
  download_running_ = true;
  start_thread(resume_thread_, &DownloadSession::run_resume_download);
}

void DownloadSession::resume_from_record() {
  resume_plan_ = services_.make_plan(observer(), state_config_);
  const std::optional<virel::ImageRestoreJobRecord> record = services_.resume_record();
  const std::string state_text = record ? record->state : std::string();
  const json state = job_.resume(record ? *record : virel::ImageRestoreJobRecord{});
  job_.set_type(vrk::DOWNLOAD);
  plan_id_ = state.value("plan_id", int64_t{0});
  plan_uid_ = state.value("plan_guid", std::string());
  job_guid_ = state.value("job_guid", std::string());
  plan_destination_ = state.value("plan_dest", std::string("CLOUD"));
  if (plan_uid_.empty() || job_guid_.empty()) {
    const std::string message =
        fmt::format("active_plan_id empty [ {} ] | active_job_guid empty [ {} ]", plan_id_, job_guid_.empty());
    virel::log_error("{}", message);
    throw virel::zuz_error(message);
  }
  key_ = services_.get_active_restore_token(services_.machine_id());
  if (key_.empty()) {
    virel::log_error("Token is empty");
    throw virel::zuz_error("Token is empty");
  }
  if (!get_backup_files()) {
    virel::log_error("Failed to fetch protobuf");
    throw virel::zuz_error("Failed to fetch protobuf");
  }
  if (read_device_plans()) {
    node_id_ = device_.nodeId;
    choose_plan(plan_id_);
  } else {
    virel::log_warning("Non-Fatal: failed to get plans");
  }
  resume_plan_->load_state(state_text, files_.protobuf, files_.backupNetworkStorage);
  for (const json& action : state.at("actions")) {
    const int32_t step = action.at("action_state").at("step").get<int32_t>();
    if (step != static_cast<int32_t>(ImageRestoreStep::ActionComplete) &&
        action.value("desc", std::string()) == "DownloadFile") {
      ++volume_count_;
    }
  }
  tally_plan(*resume_plan_);
}

} // namespace vrui::workflows
