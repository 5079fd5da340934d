#include "app/workflow_pages.h"

#include <optional>

#include "app/download_page_context.h"
#include "app/env_resource.h"
#include "app/restore_page_services.h"
#include "pages/dialogs/small_dialog_pages.h"
#include "pages/media/boot_media_page.h"
#include "pages/media/driver_install_page.h"
#include "bootmedia/media_volumes.h"
#include "pages/download/download_image.h"
#include "common/logging.h"
#include "pages/restore/image_restore.h"
#include "common/text.h"

namespace vrui::pages {

std::optional<std::u16string> pick_folder(PageNavigator& navigator, PageBase& parent,
                                          const std::vector<virel::StorageDiskVolume>& volumes) {
  DirectoryPicker picker(volumes, navigator, &parent);
  if (picker.run_modal() != kIdOk || picker.selected_path().empty()) return std::nullopt;
  return virel::to_wstring(picker.selected_path());
}

// A page that resumes jobs carries its resume beside its factory:
//   {kRestoreDialog, {make_restore_page, [](PageBase& page, const virel::ImageRestoreJobRecord& record) {...}}},
WorkflowPageFactories program_workflow_pages() {
  return {
      {kRestoreDialog,
       {make_restore_page,
        // The page resumes the application's record of its kind.
        [](PageBase& page, const virel::ImageRestoreJobRecord&) {
          static_cast<ImageRestore&>(page).resume_from_record();
        }}},
      {kDownloadDialog,
       {make_download_page,
        // The page resumes the application's record of its kind.
        [](PageBase& page, const virel::ImageRestoreJobRecord&) {
          static_cast<DownloadImage&>(page).resume_from_record();
        }}},
      {kBootMediaDialog,
       [](AppNavigator& navigator, PageBase& parent) -> std::unique_ptr<PageBase> {
         MediaJobContext context;
         // The backend host the application's repository client was made with.
         context.server_host = [] { return virel::get_agent_server_url(); };
         // The deployment kit's page goes to the machine's default handler,
         // as a shell open of the address does on Windows.
         context.open_url = [&navigator](const std::string& url) {
           if (const int32_t error = navigator.machine().shell_open(url)) {
             virel::log_error("Could not open {}: error {}", url, error);
           }
         };
         auto page = std::make_unique<MakeBootable>(navigator, std::move(context), &parent);
         page->set_folder_picker([&navigator](PageBase& owner) {
           return pick_folder(navigator, owner, bootmedia::list_media_volumes(false));
         });
         return page;
       }},
      {kDriverInstallDialog,
       [](AppNavigator& navigator, PageBase& parent) -> std::unique_ptr<PageBase> {
         auto page = std::make_unique<DriverInstall>(navigator, &parent);
         page->set_folder_picker([&navigator](PageBase& owner, const std::vector<virel::StorageDiskVolume>& volumes) {
           return pick_folder(navigator, owner, volumes);
         });
         return page;
       }},
  };
}

} // namespace vrui::pages
