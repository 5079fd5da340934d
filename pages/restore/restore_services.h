#pragma once
// RestoreServices: what the restore page reaches outside itself: the
// application object's restore key, division uid, machine identifier and
// download-thread override, the backup service (the repository client and
// the gRPC client's session), and this machine's disk layout. The
// application hands the page one; tests hand it a recording one.
//
// RegisteredRestoreServices gives the service and machine parts through the
// process's registered services (the replicator manager) and the platform
// machine, leaving the application object's parts to the one who holds it.
//
// Threads: the application parts are called on the user-interface thread,
// except machine_identifier, which the page's background tasks read too
// (it never changes once the page exists). The repository, session and
// layout calls come from the page's tasks and workers as well as from the
// user-interface thread; they block their caller.

#include <cstdint>
#include <string>

#include "disk/storage_layout.h"
#include "service/backup_repository.h"

namespace vrui::pages {

class RestoreServices {
public:
  virtual ~RestoreServices() = default;

  // --- the application object
  // The restore key the application keeps (UTF-8); "" when none.
  virtual std::string stored_restore_token() const = 0;
  virtual void store_restore_token(const std::string& token) = 0;
  virtual void store_division_uid(const std::string& uid) = 0;
  virtual std::string machine_identifier() const = 0;
  virtual uint32_t download_thread_override() const = 0;

  // --- the backup service
  virtual virel::IBackupRepository& repository() = 0;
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
};

class RegisteredRestoreServices : public RestoreServices {
public:
  void reset_session() override;
  bool has_session_credentials(const std::string& restore_token) override;
  int64_t job_id_by_guid(const std::string& job_guid, const std::string& machine_id,
                         const std::string& restore_token) override;
  void read_storage_layout(virel::StorageLayout& layout) override;
};

} // namespace vrui::pages
