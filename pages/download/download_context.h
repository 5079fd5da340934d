#pragma once
// DownloadContext: everything the download page reaches outside itself: the
// application's shared state (restore key, download folder, machine
// identifier, resume record of the download job type), the backup service's
// REST repository and resumable-job calls, the credentials cache, the shell's
// folder display, the working-set trim, the log upload, the plans it runs
// and the clock its waits and trims read. The program's context is
// AppDownloadContext (app/download_page_context.h); tests give recording ones.
//
// Threads: the application state is read and written on the user-interface
// thread, except token_text and machine_id, which the workers read while no
// page changes them. The service calls, set_credentials_job, trim_working_set
// and make_plan may be called from any thread (the workers and the plan
// observer call them); each blocks its caller for the service's answer.

#include <cstdint>
#include <functional>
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

namespace vrui::pages {

class PageBase;

// The resumable job's calls on the service come from workflows::JobService.
class DownloadContext : public workflows::JobService {
public:
  virtual ~DownloadContext() = default;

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
  // The folder picker shown modally over parent; the chosen folder, or none
  // after Cancel.
  virtual std::optional<std::u16string> pick_folder(PageBase& parent) = 0;
  // The folder in the shell's file browser.
  virtual void show_folder(const std::u16string& folder) = 0;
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

// The service, machine and plan parts as the program has them: the
// registered replicator manager and credentials cache, the replicator calls,
// glibc's malloc_trim and the installed executor. The application's state,
// the folder picker and display, and the log upload are left to the
// application's context (app/download_page_context.h) and to tests.
class RegisteredServicesContext : public DownloadContext {
public:
  void reset_session() override;
  bool can_open_session(const std::string& key) override;
  std::string get_active_restore_token(const std::string& machine_id) override;
  int64_t get_job_id_by_guid(const std::string& machine_id, const std::string& job_guid,
                             const std::string& token) override;
  virel::StartedImageRestoreJob start_image_restore_job(const std::string& token, int64_t plan_id, int64_t job_id,
                                                        const std::string& machine_id, const std::string& state,
                                                        vrk::ImageRestoreJobType restore_type) override;
  bool update_image_restore_state(const virel::ImageRestoreJobRecord& record) override;
  bool update_image_restore_job_state(virel::ImageRestoreJobRecord& record) override;
  bool update_image_restore_job_resume_count(const virel::ImageRestoreJobRecord& record) override;
  void set_credentials_job(const std::string& token, const std::string& plan_id, const std::string& job_id) override;
  int trim_working_set() override;
  std::unique_ptr<ImageRestoreLib::ImageRestorePlan> make_plan(
      ImageRestoreLib::ImageRestoreObserver observer,
      std::shared_ptr<ImageRestoreLib::RestoreStateManagementConfig> config) override;
  virel::Clock& clock() override;
};

} // namespace vrui::pages
