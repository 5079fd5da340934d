/*
 * Connects the download page to the program. AppDownloadContext passes the page's reads and writes
 * of shared state, such as the restore key, folder and resume record, straight to the application
 * object, and sends what needs the user interface through the callbacks in NavigatorParts.
 * make_download_page fills those callbacks from the main menu and the navigator, then builds one
 * object that holds both the context and the page using it.
 */
#include "app/download_page_context.h"

#include <utility>

#include "app/app_navigator.h"
#include "app/log_upload.h"
#include "app/main_menu_page.h"
#include "app/pemvo_dxq_app.h"
#include "app/resume_records.h"
#include "app/workflow_pages.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/text.h"
#include "disk/layout_discovery.h"
#include "pages/download/download_image.h"
#include "platform/machine.h"
#include "service/backup_repository.h"

namespace vrui::pages {

AppDownloadContext::AppDownloadContext(virel::PemvoDxqApp& app, NavigatorParts parts)
    : app_(app), parts_(std::move(parts)) {}

std::string AppDownloadContext::token_text() const { return app_.restore_key(); }
void AppDownloadContext::set_token_text(std::string key) { app_.set_restore_key(std::move(key)); }
std::u16string AppDownloadContext::download_folder() const { return app_.download_folder(); }
void AppDownloadContext::set_download_folder(std::u16string folder) { app_.set_download_folder(std::move(folder)); }
std::string AppDownloadContext::machine_id() const { return app_.machine_uuid(); }
uint32_t AppDownloadContext::download_thread_override() const { return app_.download_thread_override(); }
void AppDownloadContext::set_division_uid(std::string uid) { app_.set_division_uid(std::move(uid)); }
// Reads record number 3, the same one clear_resume_record drops; the two numbers must stay equal,
// or a cleared job would still be offered.
std::optional<virel::ImageRestoreJobRecord> AppDownloadContext::resume_record() const {
  return app_.get_resume_record(3);
}
void AppDownloadContext::clear_resume_record() {
  app_.clear_resume_record(3);
  app_.set_resume_chosen(false);
}
void AppDownloadContext::reload_resume_records() {
  // The callbacks are optional; calling an empty std::function would throw, so each is tested
  // first.
  if (parts_.reload_resume_records) parts_.reload_resume_records();
}

std::shared_ptr<virel::IBackupRepository> AppDownloadContext::repository() { return app_.repository(); }

std::optional<std::u16string> AppDownloadContext::pick_folder(PageBase& parent) {
  if (!parts_.pick_folder) return std::nullopt;
  return parts_.pick_folder(parent);
}

void AppDownloadContext::show_folder(const std::u16string& folder) {
  if (parts_.show_folder) parts_.show_folder(folder);
}

std::future<void> AppDownloadContext::upload_logs(const std::string& division_uid, int64_t node_id,
                                                  const std::string& plan_name) {
  return virel::start_log_upload(
      {app_.repository(), virel::kDownloadSessionLogUpload, division_uid, node_id, plan_name});
}

namespace {

// The page owns the context it is handed: the holder is the first base, so
// the context exists before the page is built on it and goes after it.
struct DownloadContextHolder {
  explicit DownloadContextHolder(virel::PemvoDxqApp& app, AppDownloadContext::NavigatorParts parts)
      : context(app, std::move(parts)) {}
  AppDownloadContext context;
};

class ProgramDownloadImage : private DownloadContextHolder, public DownloadImage {
public:
  ProgramDownloadImage(AppNavigator& navigator, virel::PemvoDxqApp& app, AppDownloadContext::NavigatorParts parts,
                       PageBase& parent)
      : DownloadContextHolder(app, std::move(parts)), DownloadImage(navigator, context, &parent) {}
};

std::optional<std::u16string> pick_machine_folder(PageBase& parent) {
  virel::StorageLayout layout;
  // A failed read is logged and the picker still opens, with whatever volumes the layout holds by
  // then.
  try {
    virel::read_storage_layout(layout, {}, true, false);
  } catch (const std::exception& e) {
    virel::log_error("The folder picker found no volumes: {}", e.what());
  }
  return pick_folder(parent.navigator(), parent, layout.volumes);
}

} // namespace

// The parent must be the main menu page, because the application object is reached through it; any
// other parent throws std::logic_error.
std::unique_ptr<PageBase> make_download_page(AppNavigator& navigator, PageBase& parent) {
  auto* index = dynamic_cast<Index*>(&parent);
  if (index == nullptr) throw std::logic_error("the download page's parent is not the main menu");
  virel::PemvoDxqApp& app = index->app();
  AppDownloadContext::NavigatorParts parts;
  // Through the main menu, so that its resume button follows the records.
  parts.reload_resume_records = [index] { index->load_resume_records(); };
  parts.pick_folder = pick_machine_folder;
  parts.show_folder = [&navigator](const std::u16string& folder) {
    // Zero means success. Any other value is taken as a Windows error number and only logged, so
    // the page does not learn of the failure.
    if (const int32_t error = navigator.machine().show_file_in_folder(virel::to_utf8(folder))) {
      virel::log_error("Failed to show the download folder {}", virel::win_error_text(error));
    }
  };
  return std::make_unique<ProgramDownloadImage>(navigator, app, std::move(parts), parent);
}

} // namespace vrui::pages
