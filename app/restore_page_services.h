#pragma once
// AppRestoreServices: the restore page's outside world in the program. The
// application object holds what the page shares (restore key, division
// uid, machine identifier, download-thread override, repository); the
// registered services and the machine do the rest (pages/restore).
//
// The reload of the resume records goes through the main menu, so that
// its resume button follows them.
//
// Threads: as RestoreServices says. The object must outlive its page.

#include <functional>
#include <memory>
#include <string>

#include "pages/restore/restore_services.h"

namespace virel {
class PemvoDxqApp;
}

namespace vrui::pages {

class AppRestoreServices : public RegisteredRestoreServices {
public:
  // reload: the main menu's reload of the resume records.
  AppRestoreServices(virel::PemvoDxqApp& app, std::function<void()> reload);

  std::string stored_restore_token() const override;
  void store_restore_token(const std::string& token) override;
  void store_division_uid(const std::string& uid) override;
  std::string machine_identifier() const override;
  uint32_t download_thread_override() const override;
  virel::IBackupRepository& repository() override;
  std::optional<virel::ImageRestoreJobRecord> resume_record(int job_type) const override;
  void clear_resume_record(int job_type) override;
  void reload_resume_records() override;
  std::future<void> upload_logs(const std::string& division_uid, int64_t node_id,
                                const std::string& plan_name) override;
  bool network_connected() override;
  uint64_t ask_adhoc_partition_size(int32_t style, uint64_t free_bytes, PageBase& parent) override;

private:
  virel::PemvoDxqApp& app_;
  std::function<void()> reload_;
};

class AppNavigator;
class PageBase;

// The navigator's factory of the restore page (dialog 107): the page with
// its own AppRestoreServices over the application that the main menu page
// (parent, an Index) holds.
std::unique_ptr<PageBase> make_restore_page(AppNavigator& navigator, PageBase& parent);

} // namespace vrui::pages
