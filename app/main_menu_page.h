#pragma once
// Index: the main menu page (dialog 102, document 103) and the program's
// main window. It offers the four jobs as tiles, gated behind the licence:
// before the user agreed, tile clicks do nothing. Its modal loop is the
// program's main loop (AppNavigator::run_main_page).
//
// Ownership: the navigator owns the page; the application outlives both.
// Threads: the user-interface thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_navigator.h"
#include "app/ui/page_base.h"

namespace virel {
class PemvoDxqApp;
}

namespace vrui::pages {

class Index;

// The licence dialog as the gate drives it: shown modelessly over the main
// menu; the user's Agree sets the application's licence flag.
class LicenceDialog {
public:
  virtual ~LicenceDialog() = default;
  // Creates the dialog's window and shows it.
  virtual void open() = 0;
  virtual bool declined() const = 0;
  virtual void close() = 0;
};
using LicenceDialogFactory = std::function<std::unique_ptr<LicenceDialog>(Index& parent)>;

class Index : public PageBase {
public:
  Index(AppNavigator& navigator, virel::PemvoDxqApp& app, LicenceDialogFactory licence);

  bool on_init_dialog() override;
  std::vector<DispatchEntry> dispatch_map() override;
  std::vector<EventEntry> event_map() override;

  // The licence gate: runs once; returns when the user agreed (the resume
  // records are then loaded), declined (the exit command runs) or a quit
  // came.
  void show_eula_window();
  void open_boot_media_page();
  void open_restore_page();
  void open_download_page();
  void open_driver_page();

  AppNavigator& app_navigator() const noexcept { return navigator_; }
  virel::PemvoDxqApp& app() const noexcept { return app_; }

private:
  AppNavigator& navigator_;
  virel::PemvoDxqApp& app_;
  LicenceDialogFactory licence_;
};

} // namespace vrui::pages
