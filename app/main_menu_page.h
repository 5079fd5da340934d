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
#include "app/pemvo_dxq_app.h"
#include "ui/page_base.h"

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

// The licence dialog of the tool (Eula), the gate's default.
LicenceDialogFactory eula_licence_dialog();

// The resume dialog over a copy of the records: the job type of the record
// shown last and whether the user chose to continue it.
struct ResumeChoice {
  int restore_type = 0;
  bool continue_chosen = false;
};
using ResumeDialog = std::function<ResumeChoice(Index& parent, virel::PemvoDxqApp::ResumeRecords& records)>;
// ResumeManager, the default.
ResumeDialog resume_manager_dialog();

inline constexpr uint32_t kStringLoseResumePoint = 3363;
// The last restore (3460) or download (3461) stopped before it stored a
// resume point.
inline constexpr uint32_t kStringRestoreNotResumable = 3460;
inline constexpr uint32_t kStringDownloadNotResumable = 3461;

class Index : public PageBase {
public:
  // Empty functions: the tool's own dialogs.
  Index(AppNavigator& navigator, virel::PemvoDxqApp& app, LicenceDialogFactory licence = {}, ResumeDialog resume = {});

  bool on_init_dialog() override;
  std::vector<DispatchEntry> dispatch_map() override;
  std::vector<EventEntry> event_map() override;
  bool job_running() override { return false; }
  // A device notice reaching the main menu goes to the page shown in its
  // place (none while the main menu itself is shown).
  void on_device_change() override { navigator_.forward_device_change(); }

  // The licence gate: runs once; returns when the user agreed (the resume
  // records are then loaded), declined (the exit command runs) or a quit
  // came.
  void show_eula_window();
  // Each does nothing before the licence was accepted; the restore and
  // download pages first ask (3363) when a resume point of their kind
  // would be lost.
  void open_boot_media_page();
  void open_restore_page();
  void open_download_page();
  void open_driver_page();
  // The records of the machine's unfinished jobs from the service; the
  // resume button follows them. At start-up, when none can be resumed but
  // the last job of the machine stopped before it stored a resume point,
  // a line beside the button's place says so (3460, 3461); any later load
  // (after a job ran) takes the line away, as the last job is then another.
  void load_resume_records(bool at_start_up = false);
  void show_resume_button(bool show);
  // The resume dialog, then the chosen job on its page.
  void show_resume_dialog();
  // Shows or hides the main menu's own document while another page is
  // shown in its place.
  void show_browser(bool show) { this->show(show); }

  AppNavigator& app_navigator() const noexcept { return navigator_; }
  virel::PemvoDxqApp& app() const noexcept { return app_; }

protected:
  // A reloaded document shows the resume button and line again.
  void on_document_recreated() override;

private:
  void show_unresumable_line(uint32_t string_id);

  AppNavigator& navigator_;
  virel::PemvoDxqApp& app_;
  LicenceDialogFactory licence_;
  ResumeDialog resume_;
  bool gate_open_ = false; // a reloaded document asks for the gate again
  bool resume_button_shown_ = false;
  uint32_t unresumable_string_ = 0; // the line's string; 0: no line
};

} // namespace vrui::pages
