#pragma once
// ResumableJob: the image-restore job that a restore or a download keeps on
// the backup service, so that a run cut short can be resumed from the main
// menu. A run registers it as it begins, or takes it over from the resume
// record the main menu read; the plan's observer updates it with the plan's
// newest document whenever the plan saves; the run ends it with its status,
// or fails it when the plan's run threw, so that the service never keeps a
// job running that nothing runs any more.
//
// Every call to the service is made on the caller's thread and blocks it;
// an error it raises is logged and goes no further: the job is the service's
// record of the run, and the run goes on without it.
//
// Threads: any. The job's state is under mutex_; a run thread and the plan's
// observer (on the same or another thread) may call at the same time.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "service/image_restore_job_record.h"

namespace vrui::workflows {

// The backup service's calls on a job. Each throws what the service client
// throws; ResumableJob catches it.
class JobService {
public:
  virtual ~JobService() = default;
  virtual virel::StartedImageRestoreJob start_image_restore_job(const std::string& token, int64_t plan_id,
                                                                int64_t job_id, const std::string& machine_id,
                                                                const std::string& state,
                                                                vrk::ImageRestoreJobType restore_type) = 0;
  virtual bool update_image_restore_state(const virel::ImageRestoreJobRecord& record) = 0;
  // The final update: the service stamps a COMPLETED job's end time.
  virtual bool update_image_restore_job_state(virel::ImageRestoreJobRecord& record) = 0;
  virtual bool update_image_restore_job_resume_count(const virel::ImageRestoreJobRecord& record) = 0;
};

class ResumableJob {
public:
  using Status = vrk::ImageRestoreJob::ImageRestoreJobStatus;

  // service outlives the job. machine_id is this machine's identifier, which
  // every record carries.
  ResumableJob(JobService& service, std::string machine_id);

  // A new run's job: registered with an empty document ("{}"). False when
  // the service refused or the call failed; the guid is empty then, and
  // the updates that follow still go out under it.
  bool start(const std::string& token, int64_t plan_id, int64_t job_id, vrk::ImageRestoreJobType type);
  // A resumed run's job: the record's guid, its type and one resume more
  // than its count; the plan id from the record's document. The document,
  // parsed; throws virel::zuz_error (nothing changed) when it is no JSON.
  nlohmann::json resume(const virel::ImageRestoreJobRecord& record);
  bool resumed() const;
  std::string guid() const;
  void set_plan_id(int64_t plan_id);
  void set_type(vrk::ImageRestoreJobType type);

  // The record as the next update sends it (state empty).
  virel::ImageRestoreJobRecord record(Status status) const;

  // The plan observer's newest document; an empty text leaves the last one.
  void keep_document(const std::string& document);
  std::string last_document() const;

  // status with document: the final update (update_image_restore_job_state)
  // or a state update. An empty document goes as "{}", except for a resumed
  // job, whose update is then not sent: the service keeps the document the
  // job resumed from.
  void update(Status status, const std::string& document, bool final_update);
  // Ends this job as a phase that the next job (registered with start)
  // goes on with: document goes now as a PROCESSING state update, so the job
  // stays resumable; the final update with status and that document follows
  // once the next job has sent a document of its own (or its final update,
  // or fail). A crash between the two phases thus leaves a job to resume.
  void hand_over(Status status, const std::string& document);
  // The count of a resumed run, as its plan begins: the record with status
  // and no document. Nothing for a new run.
  void count_resume(Status status);
  // The run ended without the plan's last update (its run threw): a final
  // FAILED with the last document, or, before the plan sent one, the
  // document the job resumed from ("{}" for a new run).
  void fail();
  // The resume record as it was, final with status ABANDONED (a record that
  // is not to be run). Nothing before resume.
  void abandon();

private:
  // The final update of the job handed over, once.
  void end_handed_over();

  JobService& service_;
  const std::string machine_id_;
  mutable std::mutex mutex_;
  std::string guid_;                                           // guarded by mutex_
  int64_t plan_id_ = 0;                                        // guarded by mutex_
  vrk::ImageRestoreJobType type_ = vrk::RESTORE_JOB_TYPE_NONE; // guarded by mutex_
  std::optional<virel::ImageRestoreJobRecord> resumed_from_;   // guarded by mutex_
  std::string last_document_;                                  // guarded by mutex_
  std::optional<virel::ImageRestoreJobRecord> handed_over_;    // guarded by mutex_
};

} // namespace vrui::workflows
