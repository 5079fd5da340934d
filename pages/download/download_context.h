#pragma once
// DownloadContext: what the download page reaches outside itself: the
// download's services (workflows/download_services.h) and what only a
// screen has, the folder picker and the shell's folder display. The
// program's context is AppDownloadContext (app/download_page_context.h);
// tests give recording ones.
//
// Threads: as DownloadServices says; the picker and the display are called
// on the user-interface thread.

#include <memory>
#include <optional>
#include <string>

#include "workflows/download_services.h"

namespace vrui::pages {

class PageBase;

class DownloadContext : public workflows::DownloadServices {
public:
  // The folder picker shown modally over parent; the chosen folder, or none
  // after Cancel.
  virtual std::optional<std::u16string> pick_folder(PageBase& parent) = 0;
  // The folder in the shell's file browser.
  virtual void show_folder(const std::u16string& folder) = 0;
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
