/*
 * Runs the main menu: it holds the tasks back until the licence is accepted, offers to resume an
 * interrupted job and tells the user when the last one cannot be resumed. Clicks arrive through
 * event_map, calls from the page's script through dispatch_map. The licence gate comes first; its
 * acceptance loads the resume records, which decide whether the resume button shows, and
 * show_resume_dialog then opens the page for the chosen job. The state of the button and of the
 * notice is kept in members, so that a recreated document can be given it again.
 */
#include "app/main_menu_page.h"

#include <exception>

#include "app/resume_dialog.h"
#include "app/resume_records.h"
#include "pages/dialogs/small_dialog_pages.h"
#include "ui/localized_strings.h"
#include "common/logging.h"
#include "common/text.h"

namespace vrui::pages {

using nlohmann::json;

namespace {

constexpr const char* kResumeButton = "resume_dialog_open_btn";
constexpr const char* kUnresumableLine = "resume_unavailable_txt";

// Adapts the Eula page to the LicenceDialog interface. The page object is made with the gate, but
// nothing is created on screen before open().
class EulaGate final : public LicenceDialog {
public:
  explicit EulaGate(Index& parent) : eula_(parent.app(), parent.navigator(), &parent) {}
  void open() override { eula_.create(true); }
  bool declined() const override { return eula_.declined(); }
  void close() override { eula_.destroy(); }

private:
  Eula eula_;
};

} // namespace

LicenceDialogFactory eula_licence_dialog() {
  return [](Index& parent) -> std::unique_ptr<LicenceDialog> { return std::make_unique<EulaGate>(parent); };
}

// The dialog lives for this one call, so its result is copied out before it ends. It works
// directly on the records map of its caller.
ResumeDialog resume_manager_dialog() {
  return [](Index& parent, virel::PemvoDxqApp::ResumeRecords& records) {
    ResumeManager dialog(records, parent.app(), parent.navigator(), &parent);
    dialog.run_modal();
    const ResumeManager::Result result = dialog.result();
    return ResumeChoice{result.restore_type, result.continue_chosen};
  };
}

// Empty factories are replaced here, because calling an empty std::function later would throw.
Index::Index(AppNavigator& navigator, virel::PemvoDxqApp& app, LicenceDialogFactory licence, ResumeDialog resume)
    : PageBase(navigator, kMainMenuDialog, 103, nullptr, Placement{}),
      navigator_(navigator),
      app_(app),
      licence_(licence ? std::move(licence) : eula_licence_dialog()),
      resume_(resume ? std::move(resume) : resume_manager_dialog()) {}

bool Index::on_init_dialog() {
  // A repeated call stops here, so the other pages are not created a second time.
  if (initialised()) return true;
  const bool result = PageBase::on_init_dialog();
  navigator_.precreate_pages();
  return result;
}

std::vector<PageBase::DispatchEntry> Index::dispatch_map() {
  std::vector<DispatchEntry> entries = PageBase::dispatch_map();
  // The gate runs after the script's call returned: while a call of a
  // frame runs, that frame's own events wait, and a tile clicked before
  // the licence must reach the page while the licence is still open, to be
  // ignored then rather than acted on after Agree.
  entries.push_back({"showEulaWIndow", [this](const json&) {
                       navigator_.queue().post_task([this] { show_eula_window(); });
                       return json();
                     }});
  entries.push_back({"show_resume_dialog", [this](const json&) {
                       // Runs inside the script's call, which does not return before the dialog is
                       // answered and the chosen page has been handed the job.
                       show_resume_dialog();
                       return json();
                     }});
  return entries;
}

std::vector<PageBase::EventEntry> Index::event_map() {
  std::vector<EventEntry> entries = PageBase::event_map();
  // Binds a plain action to the click of one element; the event's text argument is dropped.
  auto on = [&entries](std::string id, std::function<void()> action) {
    entries.push_back(
        {{std::move(id), false, "onclick"}, [action = std::move(action)](const std::string&) { action(); }});
  };
  on("dxq_create_bootable_med_surface", [this] { open_boot_media_page(); });
  on("restore_image_btn_surface", [this] { open_restore_page(); });
  // Both ids lead to one method, so the licence and resume checks in it hold for either element.
  on("restore_image_btn_surface_pe", [this] { open_restore_page(); });
  on("download_image_link", [this] { open_download_page(); });
  on("install_drivers_btn_surface", [this] { open_driver_page(); });
  on("install_drivers_btn_surface_pe", [this] { open_driver_page(); });
  on("install_drivers_link", [this] { open_driver_page(); });
  on("header_icon_left_img", [this] { cancel_page(); });
  on("launch_cmd_link", [this] { SharedPageCommands(*this, navigator_).open_cli(); });
  entries.push_back(
      {{std::string(kGlobalStringTable), true, "onclick"}, [this](const std::string&) { load_global_string_table(); }});
  entries.push_back(string_table_event(*this));
  return entries;
}

void Index::show_eula_window() {
  // The wait below keeps running queued tasks, among them a second request for this window.
  // gate_open_ makes such a request return instead of opening another dialog over the first.
  if (app_.eulas_accepted() || gate_open_) return;
  gate_open_ = true;
  std::unique_ptr<LicenceDialog> dialog = licence_(*this);
  if (!dialog) return;
  dialog->open();
  // Waits on the queue for the user's answer; a quit ends the wait (and
  // every loop around it).
  navigator_.queue().run_until([&] { return app_.eulas_accepted() || dialog->declined(); });
  gate_open_ = false;
  // A quit can end the wait with no answer given. Then neither this branch nor the exit below
  // applies, and the dialog is merely closed.
  if (app_.eulas_accepted() && !dialog->declined()) {
    dialog->close();
    // Done only after acceptance, with true so that a job that cannot be resumed is mentioned.
    load_resume_records(true);
    return;
  }
  dialog->close();
  // Declining ends the program, even if the licence counts as accepted in the application.
  if (dialog->declined()) navigator_.exit_application();
}

void Index::open_boot_media_page() {
  // A click before acceptance is ignored without a message, as in the other open methods.
  if (app_.eulas_accepted()) navigator_.show_make_bootable();
}

void Index::open_driver_page() {
  if (app_.eulas_accepted()) navigator_.show_driver_install();
}

void Index::open_restore_page() {
  if (!app_.eulas_accepted()) return;
  // A record of type 1 or type 2 is enough to ask first. Any answer but yes leaves the user on the
  // menu with nothing changed.
  if (app_.get_resume_record(1) || app_.get_resume_record(2)) {
    if (message_box(load_string(kStringLoseResumePoint), BoxIcon::warning, BoxButtons::yes_no) != kIdYes) return;
  }
  navigator_.show_image_restore();
}

void Index::open_download_page() {
  if (!app_.eulas_accepted()) return;
  // Only type 3 matters here: a stored record of type 1 or 2 raises no question, just as type 3
  // raises none in open_restore_page.
  if (app_.get_resume_record(3)) {
    if (message_box(load_string(kStringLoseResumePoint), BoxIcon::warning, BoxButtons::yes_no) != kIdYes) return;
  }
  navigator_.show_download_image();
}

void Index::load_resume_records(bool at_start_up) {
  const virel::ResumeOffer offer = virel::load_resume_records(app_, app_.machine_uuid());
  show_resume_button(offer.resumable);
  // Zero stands for no notice. A reload with at_start_up false keeps it at zero and so hides a
  // notice shown earlier.
  uint32_t line = 0;
  if (at_start_up && offer.unresumable_type) {
    // Type 3 gets the download text, every other type the restore text.
    line = *offer.unresumable_type == 3 ? kStringDownloadNotResumable : kStringRestoreNotResumable;
    virel::log_info("The last job ({}) cannot be resumed: it stopped before it stored a resume point",
                    virel::resume_type_name(*offer.unresumable_type));
  }
  show_unresumable_line(line);
}

// Repeats the last known state without reading the records again.
void Index::on_document_recreated() {
  show_resume_button(resume_button_shown_);
  show_unresumable_line(unresumable_string_);
}

void Index::show_unresumable_line(uint32_t string_id) {
  // Stored before the document is touched, so a failure below does not lose it. Keeping the id
  // rather than the text means the string is loaded afresh for a new document.
  unresumable_string_ = string_id;
  if (string_id != 0 && !set_inner_text(kUnresumableLine, load_string(string_id))) {
    virel::log_error("Failed to set the text of: [ {} ]", kUnresumableLine);
  }
  // Hiding only changes the display style; the old text stays in the element.
  if (!set_style(kUnresumableLine, "display", string_id != 0 ? u"block" : u"none")) {
    virel::log_error("Failed to set display value for: [ {} ]", kUnresumableLine);
  }
}

void Index::show_resume_button(bool show) {
  // Remembered even when the element is missing, so on_document_recreated can still apply it.
  resume_button_shown_ = show;
  if (!get_element(kResumeButton)) {
    virel::log_error("Failed to attach to element: [ {} ]", kResumeButton);
    return;
  }
  if (!set_style(kResumeButton, "display", show ? u"block" : u"none")) {
    virel::log_error("Failed to set dsiplay value for: [ {} ]", kResumeButton);
  }
}

void Index::show_resume_dialog() {
  if (!app_.has_resume_records()) return;
  // The dialog gets a map of its own, so the lookup below does not depend on what happens to the
  // application's map meanwhile.
  virel::PemvoDxqApp::ResumeRecords records = virel::copy_resume_records(app_);
  const ResumeChoice choice = resume_(*this, records);
  // Stored for either answer, so a refusal also overwrites an earlier choice to continue.
  app_.set_resume_chosen(choice.continue_chosen);
  if (!choice.continue_chosen) return;
  virel::log_info("Resume previous job selected by user");
  // Zero means that no page can take the job. Type 2, for example, matches neither line, so it is
  // logged and the menu stays.
  int page = 0;
  if (choice.restore_type == 1) page = kRestoreDialog;
  if (choice.restore_type == 3) page = kDownloadDialog;
  if (page == 0) {
    virel::log_warning("ImageRestoreJobType:{}, is not currently resume supported ",
                       virel::resume_type_name(choice.restore_type));
    return;
  }
  const auto found = records.find(choice.restore_type);
  // Tested before the page changes, so a choice without a record leaves the menu in place.
  if (found == records.end() || !found->second) return;
  // The page is shown before it receives the job, so an error box from the handler below appears
  // with that page already open.
  navigator_.show_page(page);
  try {
    navigator_.resume_on_page(page, *found->second);
  } catch (const std::exception& e) {
    // The page shown stays shown; the script's call must not fail.
    virel::log_error("Unable to resume the job: {}", e.what());
    message_box(virel::to_wstring(e.what()), BoxIcon::error, BoxButtons::ok);
  }
}

} // namespace vrui::pages
