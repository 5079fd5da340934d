#pragma once
// DownloadServices: everything a download reaches outside itself: the
// application's shared state (restore key, download folder, machine
// identifier, resume record of the download job type), the backup service's
// REST repository and resumable-job calls, the credentials cache, the
// working-set trim, the log upload, the plans it runs and the clock its
// waits and trims read. The page's context (pages/download/download_context.h)
// adds what only a screen has; tests give recording ones.
//
// Threads: the application state is read and written on the user-interface
// thread, except token_text and machine_id, which the workers read while no
// page changes them. The service calls, set_credentials_job, trim_working_set
// and make_plan may be called from any thread (the workers and the plan
// observer call them); each blocks its caller for the service's answer.

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "plan/image_restore_observer.h"
#include "plan/image_restore_plan.h"
#include "plan/restore_state_management_config.h"
#include "service/backup_repository.h"
#include "service/image_restore_job_record.h"
#include "workflows/resumable_job.h"

namespace vrui::workflows {

// The resumable job's calls on the service come from JobService.
class DownloadServices : public JobService {
public:
  ~DownloadServices() override = default;

  // --- the application's state
  virtual std::string token_text() const = 0;
  virtual void set_token_text(std::string key) = 0;
  virtual std::u16string download_folder() const = 0;
  virtual void set_download_folder(std::u16string folder) = 0;
  virtual std::string machine_id() const = 0;
  // The "/t" setting of the command line; 0 when none was given.
  virtual uint32_t download_thread_override() const = 0;
  virtual void set_division_uid(std::string uid) = 0;
  virtual std::optional<virel::ImageRestoreJobRecord> resume_record() const = 0;
  // Drops the record of the download job type and the resume flag.
  virtual void clear_resume_record() = 0;
  // Has the main menu read the resume records from the service again.
  virtual void reload_resume_records() = 0;

  // --- the backup service
  virtual std::shared_ptr<virel::IBackupRepository> repository() = 0;
  virtual void reset_session() = 0;
  // Whether the key can open a session on this machine.
  virtual bool can_open_session(const std::string& key) = 0;
  virtual std::string get_active_restore_token(const std::string& machine_id) = 0;
  virtual int64_t get_job_id_by_guid(const std::string& machine_id, const std::string& job_guid,
                                     const std::string& token) = 0;
  // Names the job whose restore plan the object-storage credentials come from.
  virtual void set_credentials_job(const std::string& token, const std::string& plan_id, const std::string& job_id) = 0;

  // --- the machine
  // 0, or the system's error number.
  virtual int trim_working_set() = 0;
  // Sends the tool's logs as the download session's, on a thread of its own;
  // the future's destructor waits for it.
  [[nodiscard]] virtual std::future<void> upload_logs(const std::string& division_uid, int64_t node_id,
                                                      const std::string& plan_name) = 0;

  // A plan of the executor the program installed.
  virtual std::unique_ptr<ImageRestoreLib::ImageRestorePlan> make_plan(
      ImageRestoreLib::ImageRestoreObserver observer,
      std::shared_ptr<ImageRestoreLib::RestoreStateManagementConfig> config) = 0;
  virtual virel::Clock& clock() = 0;
};

} // namespace vrui::workflows
