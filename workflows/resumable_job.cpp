/*
 * Holds the job's identity and documents under one mutex and turns them into records for the
 * service. Each service call works on copies, with the lock released, so a slow call does not hold
 * up readers such as guid(). start or resume sets the guid that later updates carry, and
 * resumed_from_ tells the two kinds of job apart. A job parked by hand_over stays aside until
 * update or fail ends it through end_handed_over.
 */
#include "workflows/resumable_job.h"

#include <exception>
#include <utility>

#include "common/errors.h"
#include "common/logging.h"
#include "plan/job_status_text.h"

namespace vrui::workflows {

ResumableJob::ResumableJob(JobService& service, std::string machine_id)
    : service_(service), machine_id_(std::move(machine_id)) {}

bool ResumableJob::start(const std::string& token, int64_t plan_id, int64_t job_id, vrk::ImageRestoreJobType type) {
  {
    std::lock_guard lock(mutex_);
    plan_id_ = plan_id;
    type_ = type;
    // From here the job counts as new, so its records carry a resume count of 0. handed_over_ is
    // left alone: the job parked there is ended only after this one has reported.
    resumed_from_.reset();
  }
  virel::StartedImageRestoreJob started;
  try {
    started = service_.start_image_restore_job(token, plan_id, job_id, machine_id_, "{}", type);
  } catch (const std::exception& e) {
    virel::log_error("Registering the resumable job failed: {}", e.what());
    started = {};
  }
  std::lock_guard lock(mutex_);
  guid_ = started.job_guid;
  return started.status;
}

nlohmann::json ResumableJob::resume(const virel::ImageRestoreJobRecord& record) {
  nlohmann::json document;
  try {
    // Parsed before any member is assigned, so text that is no JSON leaves the previous job's
    // state intact.
    document = nlohmann::json::parse(record.state);
  } catch (const nlohmann::json::exception& e) {
    virel::log_error("Failed to parse state json: [ {} ]", e.what());
    throw virel::zuz_error(e.what());
  }
  std::lock_guard lock(mutex_);
  guid_ = record.guid;
  type_ = record.restore_type;
  // JSON that is no object, such as [], gives plan id 0, where value() would throw; an object
  // without the key gives 0 too.
  plan_id_ = document.is_object() ? document.value("plan_id", int64_t{0}) : 0;
  resumed_from_ = record;
  return document;
}

bool ResumableJob::resumed() const {
  std::lock_guard lock(mutex_);
  return resumed_from_.has_value();
}

std::string ResumableJob::guid() const {
  std::lock_guard lock(mutex_);
  return guid_;
}

void ResumableJob::set_plan_id(int64_t plan_id) {
  std::lock_guard lock(mutex_);
  plan_id_ = plan_id;
}

void ResumableJob::set_type(vrk::ImageRestoreJobType type) {
  std::lock_guard lock(mutex_);
  type_ = type;
}

// Takes mutex_ itself, so a caller must not hold it. resumed_from_ is not altered by updates: a
// job resumed at count 2 sends 3 each time, not 3, 4, 5.
virel::ImageRestoreJobRecord ResumableJob::record(Status status) const {
  std::lock_guard lock(mutex_);
  virel::ImageRestoreJobRecord record;
  record.guid = guid_;
  record.plan_id = plan_id_;
  record.machine_uuid = machine_id_;
  record.job_id = 0;
  record.status = status;
  // The service replaces its record with each update: every update of a
  // resumed job carries the count its resume raised.
  record.resume_count = resumed_from_ ? resumed_from_->resume_count + 1 : 0;
  record.restore_type = type_;
  return record;
}

void ResumableJob::keep_document(const std::string& document) {
  if (document.empty()) return;
  std::lock_guard lock(mutex_);
  last_document_ = document;
}

std::string ResumableJob::last_document() const {
  std::lock_guard lock(mutex_);
  return last_document_;
}

void ResumableJob::update(Status status, const std::string& document, bool final_update) {
  if (document.empty() && resumed()) return;
  virel::ImageRestoreJobRecord sent = record(status);
  sent.state = document.empty() ? "{}" : document;
  virel::log_info("Updating resumable job: {} with status: {}", sent.guid, sent.status);
  try {
    if (final_update) {
      service_.update_image_restore_job_state(sent);
    } else {
      service_.update_image_restore_state(sent);
    }
  } catch (const std::exception& e) {
    virel::log_error("{}", e.what());
  }
  // Reached even when the call above threw. A non-final update without a document ends nothing,
  // because the parked job still holds the only document to resume from.
  if (final_update || !document.empty()) end_handed_over();
}

void ResumableJob::hand_over(Status status, const std::string& document) {
  // Must come before handed_over_ is set: with a document, update calls end_handed_over and would
  // end this very job at once.
  update(vrk::ImageRestoreJob::PROCESSING, document, false);
  // Captured now because the next start replaces guid_.
  virel::ImageRestoreJobRecord ended = record(status);
  ended.state = document.empty() ? "{}" : document;
  std::lock_guard lock(mutex_);
  handed_over_ = std::move(ended);
}

void ResumableJob::end_handed_over() {
  std::optional<virel::ImageRestoreJobRecord> ended;
  {
    std::lock_guard lock(mutex_);
    // The swap empties the member under the lock, so of two concurrent callers only one sends the
    // record; a failed send is not repeated.
    ended.swap(handed_over_);
  }
  if (!ended) return;
  virel::log_info("Updating resumable job: {} with status: {}", ended->guid, ended->status);
  try {
    service_.update_image_restore_job_state(*ended);
  } catch (const std::exception& e) {
    virel::log_error("{}", e.what());
  }
}

void ResumableJob::count_resume(Status status) {
  if (!resumed()) return;
  try {
    service_.update_image_restore_job_resume_count(record(status));
  } catch (const std::exception& e) {
    virel::log_error("{}", e.what());
  }
}

void ResumableJob::fail() {
  virel::ImageRestoreJobRecord sent = record(vrk::ImageRestoreJob::FAILED);
  {
    // Locked only after record() has returned, as that takes the same mutex.
    std::lock_guard lock(mutex_);
    if (!last_document_.empty()) {
      sent.state = last_document_;
    } else if (resumed_from_ && !resumed_from_->state.empty()) {
      sent.state = resumed_from_->state;
    } else {
      sent.state = "{}";
    }
  }
  virel::log_info("Updating resumable job: {} with status: {}", sent.guid, sent.status);
  try {
    service_.update_image_restore_job_state(sent);
  } catch (const std::exception& e) {
    virel::log_error("{}", e.what());
  }
  // A parked job is ended with its own stored status, not with FAILED.
  end_handed_over();
}

void ResumableJob::abandon() {
  std::optional<virel::ImageRestoreJobRecord> abandoned;
  {
    std::lock_guard lock(mutex_);
    // Copied directly instead of built by record(), so the resume count goes out without the extra
    // one.
    abandoned = resumed_from_;
  }
  if (!abandoned) return;
  abandoned->status = vrk::ImageRestoreJob::ABANDONED;
  try {
    service_.update_image_restore_job_state(*abandoned);
  } catch (const std::exception& e) {
    virel::log_error("{}", e.what());
  }
}

} // namespace vrui::workflows
