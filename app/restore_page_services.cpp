/*
 * Connects the restore page to the rest of the program. The service calls are passed on to the
 * application object, its repository and network utility, the log upload or a size dialog.
 * make_restore_page builds the page and its services as one object over the main menu, whose
 * reload of the resume records goes in as a callback.
 */
#include "app/restore_page_services.h"

#include <stdexcept>
#include <utility>

#include "app/app_navigator.h"
#include "app/log_upload.h"
#include "app/main_menu_page.h"
#include "app/pemvo_dxq_app.h"
#include "app/resume_records.h"
#include "network/net_util.h"
#include "pages/dialogs/small_dialog_pages.h"
#include "pages/restore/image_restore.h"
#include "service/backup_repository.h"

namespace vrui::pages {

AppRestoreServices::AppRestoreServices(virel::PemvoDxqApp& app, std::function<void()> reload)
    : app_(app), reload_(std::move(reload)) {}

std::string AppRestoreServices::stored_restore_token() const { return app_.restore_key(); }
void AppRestoreServices::store_restore_token(const std::string& token) { app_.set_restore_key(token); }
void AppRestoreServices::store_division_uid(const std::string& uid) { app_.set_division_uid(uid); }
std::string AppRestoreServices::machine_identifier() const { return app_.machine_uuid(); }
uint32_t AppRestoreServices::download_thread_override() const { return app_.download_thread_override(); }

virel::IBackupRepository& AppRestoreServices::repository() {
  // Made at start-up, before any page exists.
  if (!app_.repository()) throw std::logic_error("the application has no repository client");
  return *app_.repository();
}

std::optional<virel::ImageRestoreJobRecord> AppRestoreServices::resume_record(int job_type) const {
  return app_.get_resume_record(job_type);
}

// The resume choice is dropped whatever the type: with type 0 no record changes, yet the flag is
// still reset.
void AppRestoreServices::clear_resume_record(int job_type) {
  app_.clear_resume_record(job_type);
  app_.set_resume_chosen(false);
}

// An empty callback is allowed and makes this do nothing.
void AppRestoreServices::reload_resume_records() {
  if (reload_) reload_();
}

std::future<void> AppRestoreServices::upload_logs(const std::string& division_uid, int64_t node_id,
                                                  const std::string& plan_name) {
  return virel::start_log_upload(
      {app_.repository(), virel::kRestoreSessionLogUpload, division_uid, node_id, plan_name});
}

// Without a network utility the answer is false, the same as for a lost connection.
bool AppRestoreServices::network_connected() { return app_.net_util() && app_.net_util()->is_connected(); }

// Blocks until the dialog ends. The size is read afterwards from the dialog object, which is still
// alive in this frame.
uint64_t AppRestoreServices::ask_adhoc_partition_size(int32_t style, uint64_t free_bytes, PageBase& parent) {
  // The dialog's return code says nothing more than its size does.
  PartitionManager dialog(style, parent.navigator(), &parent, free_bytes);
  dialog.run_modal();
  return dialog.size_bytes();
}

namespace {

// The page owns the services it is handed: the holder is the first base,
// so they exist before the page is built on them and go after it.
struct RestoreServicesHolder {
  // The callback holds the menu by reference, so the menu must outlive the page that owns this
  // holder.
  explicit RestoreServicesHolder(Index& menu) : services(menu.app(), [&menu] { menu.load_resume_records(); }) {}
  AppRestoreServices services;
};

class ProgramImageRestore : private RestoreServicesHolder, public ImageRestore {
public:
  ProgramImageRestore(AppNavigator& navigator, Index& menu)
      : RestoreServicesHolder(menu), ImageRestore(navigator, &menu, services) {}
};

} // namespace

// The services need the menu's application and its record loading, so a parent of another type
// throws before anything is built.
std::unique_ptr<PageBase> make_restore_page(AppNavigator& navigator, PageBase& parent) {
  auto* index = dynamic_cast<Index*>(&parent);
  if (index == nullptr) throw std::logic_error("the restore page's parent is not the main menu");
  return std::make_unique<ProgramImageRestore>(navigator, *index);
}

} // namespace vrui::pages
