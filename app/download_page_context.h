#pragma once
// AppDownloadContext: the download page's context in the program. The
// application object holds the state the page shares (restore key,
// download folder, machine identifier, resume record of the download job
// type); the registered services do the rest (pages/download); the log
// upload is the application's. The main menu's reload of the resume
// records, the folder picker and the shell's folder display belong to the
// navigator, which hands them in; empty ones do nothing (the picker then
// offers no folder).
//
// Threads: as DownloadContext says. The object must outlive its page.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pages/download/download_context.h"

namespace virel {
class PemvoDxqApp;
}

namespace vrui::pages {

class AppDownloadContext : public RegisteredServicesContext {
public:
  struct NavigatorParts {
    std::function<void()> reload_resume_records;
    std::function<void(const std::u16string&)> show_folder;
    std::function<std::optional<std::u16string>(PageBase&)> pick_folder;
  };
  AppDownloadContext(virel::PemvoDxqApp& app, NavigatorParts parts);

  std::string token_text() const override;
  void set_token_text(std::string key) override;
  std::u16string download_folder() const override;
  void set_download_folder(std::u16string folder) override;
  std::string machine_id() const override;
  uint32_t download_thread_override() const override;
  void set_division_uid(std::string uid) override;
  std::optional<virel::ImageRestoreJobRecord> resume_record() const override;
  void clear_resume_record() override;
  void reload_resume_records() override;
  std::shared_ptr<virel::IBackupRepository> repository() override;
  std::optional<std::u16string> pick_folder(PageBase& parent) override;
  void show_folder(const std::u16string& folder) override;
  std::future<void> upload_logs(const std::string& division_uid, int64_t node_id,
                                const std::string& plan_name) override;

private:
  virel::PemvoDxqApp& app_;
  NavigatorParts parts_;
};

class AppNavigator;

// The navigator's factory of the download page (dialog 108): the page with
// its own AppDownloadContext over the application that the main menu page
// (parent, an Index) holds, the machine's folder picker, the main menu's
// reload of the resume records.
std::unique_ptr<PageBase> make_download_page(AppNavigator& navigator, PageBase& parent);

} // namespace vrui::pages
