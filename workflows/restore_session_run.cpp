// The restore session's run: the run threads, the resumable job on the
// service, the plans' observer, the stop, the connection watch and the
// resume of an interrupted job.
#include <exception>
#include <system_error>
#include <utility>

#include "common/logging.h"
#include "common/text.h"
#include "workflows/restore_session.h"

namespace vrui::workflows {

using ImageRestoreLib::ImageRestoreStep;
using JobStatus = vrk::ImageRestoreJob::ImageRestoreJobStatus;

namespace {

constexpr auto kWatchInterval = std::chrono::milliseconds(6000);

std::string utf8(const std::u16string& text) { return virel::to_utf8(text); }

} // namespace

std::unique_ptr<ImageRestoreLib::ImageRestorePlan> RestoreSession::make_run_plan() {
  return services_.make_plan(
      [this](ImageRestoreLib::ImageRestoreAction& action, const ImageRestoreStep& step,
             const ImageRestoreLib::ImageRestoreError& error, const std::string& document, std::atomic<bool>& stop,
             std::shared_ptr<const ImageRestoreLib::ImageRestorerState> state) {
        observe(action, step, error, document, stop, state);
      },
      state_config_);
}

void RestoreSession::set_run_source(std::string token, bool cloud) {
  run_token_ = std::move(token);
  cloud_ = cloud;
}

// --- threads

void RestoreSession::start_run_thread(std::thread& slot, void (RestoreSession::*work)()) {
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

void RestoreSession::start_destructive_phase() {
  run_end_posted_.store(false);
  start_run_thread(destructive_thread_, &RestoreSession::run_destructive_phase);
}

void RestoreSession::start_restoration_phase() {
  run_finished_.store(false);
  start_run_thread(restoration_thread_, &RestoreSession::run_restoration_phase);
  start_run_thread(watch_thread_, &RestoreSession::watch_connection);
}

void RestoreSession::start_resume() {
  run_end_posted_.store(false);
  run_finished_.store(false);
  start_run_thread(resume_thread_, &RestoreSession::run_resume_restore);
  start_run_thread(watch_thread_, &RestoreSession::watch_connection);
}

void RestoreSession::end_watch() {
  {
    std::lock_guard lock(watch_mutex_);
    run_finished_.store(true);
  }
  watch_wake_.notify_all();
}

void RestoreSession::join_run_threads() {
  for (std::thread* thread : {&destructive_thread_, &restoration_thread_, &resume_thread_}) {
    if (thread->joinable()) thread->join();
  }
  // The watch ends with the run; a session that goes before wakes it.
  end_watch();
  if (watch_thread_.joinable()) watch_thread_.join();
}

// --- the service's job

void RestoreSession::register_job(const char* phase) {
  const bool registered = job_.start(services_.stored_restore_token(), restore_choice_.plan_id, restore_choice_.job_id,
                                     cloud_ ? vrk::STREAMING : vrk::LOCAL_OFFLINE);
  virel::log_info("Status of resumable restore job initialization for {} phase: [ {} ]. Restore job GUID [ {} ]", phase,
                  registered, job_.guid());
}

void RestoreSession::submit_activity(const char* name) {
  if (!cloud_) return;
  try {
    services_.repository().submit_activity(run_token_, utf8(restore_choice_.plan_uid), utf8(restore_choice_.plan_name),
                                           utf8(restore_choice_.plan_destination), name, "SUCCESS", true);
  } catch (const std::exception& e) {
    virel::log_error("The activity {} was not sent: {}", name, e.what());
  }
}

void RestoreSession::post_run_ended() {
  if (!run_end_posted_.exchange(true)) run_listener_.on_run_event(RestoreRunEvent::ended);
}

void RestoreSession::fail_run(const std::string& what) {
  // The plan's observer sent neither RestoreEnd nor RestoreAbort: the job
  // and the page would stay running for ever.
  job_.fail();
  run_listener_.on_run_threw(what);
  run_failed_.store(true);
  run_listener_.on_run_event(RestoreRunEvent::progress);
  post_run_ended();
}

nlohmann::json RestoreSession::resume_job(const virel::ImageRestoreJobRecord& record, vrk::ImageRestoreJobType type) {
  nlohmann::json state = job_.resume(record);
  job_.set_type(type);
  return state;
}

void RestoreSession::abandon_job() { job_.abandon(); }

ImageRestoreLib::ImageRestorePlan& RestoreSession::make_resume_plan() {
  resume_plan_ = make_run_plan();
  return *resume_plan_;
}

// --- the phases

void RestoreSession::run_destructive_phase() {
  virel::log_debug("Running Destructive Phase of the restore plan");
  register_job("destructive");
  bool ended_well = true;
  if (destructive_plan_ && !destructive_plan_->is_empty()) {
    try {
      ended_well = destructive_plan_->run().succeeded;
    } catch (const std::exception& e) {
      virel::log_error("failed to execure delete plan, {}", e.what());
      fail_run(e.what());
      return;
    }
  }
  // A failed or stopped destructive plan has ended the run through its
  // observer: nothing may be restored onto what it left.
  if (stop_requested_.load()) {
    post_run_ended();
    return;
  }
  if (ended_well && restoration_plan_ && !restoration_plan_->is_empty()) {
    run_listener_.on_run_event(RestoreRunEvent::restoration_due);
  }
}

void RestoreSession::run_restoration_phase() {
  virel::log_debug("Running Restoration Phase of the restore plan");
  register_job("restoration");
  run_restoring_plan(*restoration_plan_, kRestoreStarted, "The restoration plan stopped");
}

void RestoreSession::run_resume_restore() {
  virel::log_debug("Running resume restore plan");
  run_restoring_plan(*resume_plan_, kRestoreResumed, "The resumed restore plan stopped");
}

void RestoreSession::run_restoring_plan(ImageRestoreLib::ImageRestorePlan& plan, const char* begun, const char* what) {
  if (cloud_) {
    services_.set_credentials_job(run_token_, utf8(restore_choice_.plan_uid), utf8(restore_choice_.job_guid));
    submit_activity(begun);
  }
  ImageRestoreLib::ActionResult result;
  try {
    result = plan.run();
  } catch (const std::exception& e) {
    virel::log_error("{}: {}", what, e.what());
    fail_run(e.what());
    submit_activity(kRestoreFailed);
    return;
  }
  if (!result.succeeded && !stop_requested_.load() && plan.nas_auth_failed) {
    virel::log_error("Failed to authenticate against specified NAS server.");
    run_listener_.on_share_refused();
  }
  submit_activity(stop_requested_.load()                 ? kRestoreCanceled
                  : result.succeeded && result.code == 0 ? kRestoreCompleted
                                                         : kRestoreFailed);
}

void RestoreSession::watch_connection() {
  bool lost = false;
  std::unique_lock lock(watch_mutex_);
  while (!run_finished_.load() && !run_failed_.load()) {
    lock.unlock();
    // A lost connection is reported at every check, one found again once.
    const bool connected = services_.network_connected();
    if (!connected) {
      run_listener_.on_run_event(RestoreRunEvent::network_down);
    } else if (lost) {
      run_listener_.on_run_event(RestoreRunEvent::network_back);
    }
    lost = !connected;
    lock.lock();
    clock_.wait_for(lock, watch_wake_, kWatchInterval, [this] { return run_finished_.load() || run_failed_.load(); });
  }
}

// --- the observer

void RestoreSession::observe(ImageRestoreLib::ImageRestoreAction& action, const ImageRestoreStep& step,
                             const ImageRestoreLib::ImageRestoreError& error, const std::string& document,
                             std::atomic<bool>& stop,
                             const std::shared_ptr<const ImageRestoreLib::ImageRestorerState>& state) {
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
                            destructive_plan_ && state.get() == destructive_plan_->state.get() && restoration_plan_ &&
                            !restoration_plan_->is_empty();
    if (hands_over) {
      job_.hand_over(status, document);
      state_config_->timer_start = clock_.steady_now();
      state_config_->timer_armed = true;
    } else if (!document.empty() || !job_.resumed()) {
      job_.update(status, document, step == ImageRestoreStep::RestoreEnd);
      state_config_->timer_start = clock_.steady_now();
      state_config_->timer_armed = true;
    }
  }
  // An aborted plan ends the run failed, whatever the page makes of it.
  if (step == ImageRestoreStep::RestoreAbort) run_failed_.store(true);
  if (run_listener_.on_run_step(action, step, error, stop, state)) post_run_ended();
}

// --- the stop

void RestoreSession::request_stop() {
  stop_requested_.store(true);
  // The restorers read it where no event reaches them: a source waiting
  // for storage that is away.
  state_config_->stop_requested.store(true);
}

} // namespace vrui::workflows
