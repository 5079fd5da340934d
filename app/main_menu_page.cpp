#include "app/main_menu_page.h"

#include "app/pemvo_dxq_app.h"
#include "common/logging.h"

namespace vrui::pages {

using nlohmann::json;

Index::Index(AppNavigator& navigator, virel::PemvoDxqApp& app, LicenceDialogFactory licence)
    : PageBase(navigator, kMainMenuDialog, 103, nullptr, Placement{}),
      navigator_(navigator),
      app_(app),
      licence_(std::move(licence)) {}

bool Index::on_init_dialog() {
  if (initialised()) return true;
  const bool result = PageBase::on_init_dialog();
  navigator_.precreate_pages();
  return result;
}

std::vector<PageBase::DispatchEntry> Index::dispatch_map() {
  std::vector<DispatchEntry> entries = PageBase::dispatch_map();
  entries.push_back({"showEulaWIndow", [this](const json&) {
                       show_eula_window();
                       return json();
                     }});
  entries.push_back({"show_resume_dialog", [](const json&) { return json(); }});
  return entries;
}

std::vector<PageBase::EventEntry> Index::event_map() {
  std::vector<EventEntry> entries = PageBase::event_map();
  auto on = [&entries](std::string id, std::function<void()> action) {
    entries.push_back({{std::move(id), false, "onclick"}, [action = std::move(action)](const std::string&) { action(); }});
  };
  on("dxq_create_bootable_med_surface", [this] { open_boot_media_page(); });
  on("restore_image_btn_surface", [this] { open_restore_page(); });
  on("restore_image_btn_surface_pe", [this] { open_restore_page(); });
  on("download_image_link", [this] { open_download_page(); });
  on("install_drivers_btn_surface", [this] { open_driver_page(); });
  on("install_drivers_btn_surface_pe", [this] { open_driver_page(); });
  on("install_drivers_link", [this] { open_driver_page(); });
  on("header_icon_left_img", [this] { cancel_page(); });
  entries.push_back({{std::string(kGlobalStringTable), true, "onclick"},
                     [this](const std::string&) { load_global_string_table(); }});
  entries.push_back({{std::string(kPageStringTable), true, "onclick"},
                     [this](const std::string&) { load_string_table(); }});
  return entries;
}

void Index::show_eula_window() {
  if (app_.eulas_accepted() || !licence_) return;
  std::unique_ptr<LicenceDialog> dialog = licence_(*this);
  if (!dialog) return;
  dialog->open();
  // Waits on the queue for the user's answer; a quit ends the wait.
  navigator_.queue().run_until([&] { return app_.eulas_accepted() || dialog->declined(); });
  dialog->close();
}

void Index::open_boot_media_page() {
  if (app_.eulas_accepted()) navigator_.show_make_bootable();
}

void Index::open_driver_page() {
  if (app_.eulas_accepted()) navigator_.show_driver_install();
}

void Index::open_restore_page() {
  if (app_.eulas_accepted()) navigator_.show_image_restore();
}

void Index::open_download_page() {
  if (app_.eulas_accepted()) navigator_.show_download_image();
}

} // namespace vrui::pages
