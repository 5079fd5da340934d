#include "app/download_page_context.h"

#include <utility>

#include "app/log_upload.h"
#include "app/pemvo_dxq_app.h"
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
std::optional<virel::ImageRestoreJobRecord> AppDownloadContext::resume_record() const {
  return app_.get_resume_record(3);
}
void AppDownloadContext::clear_resume_record() {
  app_.clear_resume_record(3);
  app_.set_resume_chosen(false);
}
void AppDownloadContext::reload_resume_records() {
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
  return virel::start_log_upload({app_.repository(), virel::kDownloadSessionLogUpload, division_uid, node_id, plan_name});
}

} // namespace vrui::pages
