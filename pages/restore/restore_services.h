#pragma once
// RestoreServices: what the restore page reaches outside itself: the
// application object's restore key, division uid, machine identifier and
// download-thread override, the backup service (the repository client and
// the gRPC client's session), and this machine's disk layout. The
// application hands the page one; tests hand it a recording one.
//
// RegisteredRestoreServices gives the service and machine parts through the
// process's registered services (the replicator manager, the credentials
// cache, the installed executor) and the platform machine, leaving the
// application object's parts to the one who holds it.
//
// Threads: the application parts are called on the user-interface thread,
// except machine_identifier, which the page's background tasks read too
// (it never changes once the page exists). The run's parts (the resumable
// job calls, the credentials job, the connection state, the working-set
// trim and make_plan) are called from the run's threads as well. The repository, session and
// layout calls come from the page's tasks and workers as well as from the
// user-interface thread; they block their caller.

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "disk/storage_layout.h"
#include "plan/image_restore_observer.h"
#include "plan/image_restore_plan.h"
#include "plan/restore_state_management_config.h"
#include "service/backup_repository.h"
#include "service/image_restore_job_record.h"
#include "workflows/restore_session.h"

namespace vrui::pages {

class PageBase;

// The run's calls (the resumable job's on the service, the key, the machine
// identifier, the repository, the connection, the credentials job and the
// plans) come from workflows::RestoreRunServices.
class RestoreServices : public workflows::RestoreRunServices {
public:
  virtual ~RestoreServices() = default;

  // --- the application object
  virtual void store_restore_token(const std::string& token) = 0;
  virtual void store_division_uid(const std::string& uid) = 0;
  virtual uint32_t download_thread_override() const = 0;

  // --- the backup service
  // Drops the gRPC client's session, so that the next call signs in with
  // the key the page holds then.
  virtual void reset_session() = 0;
  // Whether the key still opens a session (signing in when none is held):
  // false when the sign-in gave a session without a token. Throws what the
  // sign-in throws when it is refused.
  virtual bool has_session_credentials(const std::string& restore_token) = 0;
  // The service's numeric id of the job; 0 when the call fails.
  virtual int64_t job_id_by_guid(const std::string& job_guid, const std::string& machine_id,
                                 const std::string& restore_token) = 0;

  // --- the machine
  // Every disk (removable ones kept) and every volume of this machine.
  virtual void read_storage_layout(virel::StorageLayout& layout) = 0;

  // --- the run
  // The application's resume record of a job type (1 cloud, 2 local files).
  virtual std::optional<virel::ImageRestoreJobRecord> resume_record(int job_type) const = 0;
  // Drops that record and the main menu's flag that a resume was chosen.
  virtual void clear_resume_record(int job_type) = 0;
  // Has the main menu read the machine's resume records again.
  virtual void reload_resume_records() = 0;
  // Sends the tool's logs as the restore session's on a thread of its own;
  // the future's destructor waits for it.
  [[nodiscard]] virtual std::future<void> upload_logs(const std::string& division_uid, int64_t node_id,
                                                      const std::string& plan_name) = 0;
  virtual std::string get_active_restore_token(const std::string& machine_id) = 0;
  // 0, or the system's error number.
  virtual int trim_working_set() = 0;
  // --- the application's dialogs (user-interface thread)
  // The size of an ad-hoc boot partition, asked modally over parent with
  // the partition style shown (0 MBR, 1 GPT): the whole MiB entered times
  // 1,048,576, or 0 when the user declined. The dialog takes no size above
  // free_bytes, the destination's free space.
  virtual uint64_t ask_adhoc_partition_size(int32_t style, uint64_t free_bytes, PageBase& parent) = 0;
};

class RegisteredRestoreServices : public RestoreServices {
public:
  void reset_session() override;
  bool has_session_credentials(const std::string& restore_token) override;
  int64_t job_id_by_guid(const std::string& job_guid, const std::string& machine_id,
                         const std::string& restore_token) override;
  void read_storage_layout(virel::StorageLayout& layout) override;
  virel::StartedImageRestoreJob start_image_restore_job(const std::string& token, int64_t plan_id, int64_t job_id,
                                                        const std::string& machine_id, const std::string& state,
                                                        vrk::ImageRestoreJobType restore_type) override;
  bool update_image_restore_state(const virel::ImageRestoreJobRecord& record) override;
  bool update_image_restore_job_state(virel::ImageRestoreJobRecord& record) override;
  bool update_image_restore_job_resume_count(const virel::ImageRestoreJobRecord& record) override;
  std::string get_active_restore_token(const std::string& machine_id) override;
  void set_credentials_job(const std::string& token, const std::string& plan_id, const std::string& job_guid) override;
  int trim_working_set() override;
  std::unique_ptr<ImageRestoreLib::ImageRestorePlan> make_plan(
      ImageRestoreLib::ImageRestoreObserver observer,
      std::shared_ptr<ImageRestoreLib::RestoreStateManagementConfig> config) override;
};

} // namespace vrui::pages
