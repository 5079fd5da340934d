/*
 * Connects the application's start-up hooks to the pages, the self-update and the crash tools. The
 * page session and the navigator are made late: whichever call first needs the splash or a box
 * creates the session, and the first run of the main page builds the navigator on that session's
 * queue and host. The navigator therefore has to go before the session, an order that
 * destroy_pages and the destructor keep between them. The update and crash methods fill a settings
 * object with callbacks into the application and hand it on.
 */
#include "app/dxq_seams.h"

#include <iostream>

#include "app/app_functions.h"
#include "app/main_menu_page.h"
#include "pages/dialogs/network_settings_page.h"
#include "app/single_instance.h"
#include "pages/dialogs/small_dialog_pages.h"
#include "ui/localized_strings.h"
#include "network/net_util.h"
#include "resources/resources.h"
#include "service/network_request.h"
#include "tools/self_update.h"
#include "app/pemvo_dxq_app.h"
#include "ui/machine_ui_language.h"
#include "ui/shell_setup.h"
#include "ui/ui_language.h"
#include "app/user_state_folder.h"
#include "common/logging.h"
#include "platform/machine.h"
#include "service/backup_repository.h"
#include "restore/image_restorer.h"
#include "tools/crash_handler.h"
#include "tools/crash_report.h"
#include "tools/crash_upload.h"

namespace virel {

DxqSeams::DxqSeams(vrui::pages::WorkflowPageFactories workflow_pages) : workflow_pages_(std::move(workflow_pages)) {}

// The pages go first because the navigator was built on the session's queue and host.
DxqSeams::~DxqSeams() {
  destroy_pages();
  session_.reset();
}

// The reference stays valid until the destructor, the one place that resets the session;
// destroy_pages leaves it alone.
PageSession& DxqSeams::pages() {
  if (!session_) session_ = std::make_unique<PageSession>(std::cout);
  return *session_;
}

void DxqSeams::show_splash(uint32_t timeout_ms, uint32_t bitmap_id) {
  pages().splash().show(std::chrono::milliseconds(timeout_ms), bitmap_id);
}

void DxqSeams::close_splash() {
  // Asks session_ directly instead of pages(), so that closing a splash that was never shown does
  // not bring up a session.
  if (session_) session_->splash().close();
}

void DxqSeams::show_start_up_box(const std::u16string& text) {
  pages().host().message_box(text, vrui::pages::BoxIcon::none, vrui::pages::BoxButtons::ok);
}

void DxqSeams::run_main_page(PemvoDxqApp& app) {
  PageSession& session = pages();
  // A later call reuses the navigator, unless destroy_pages has run in between. The callbacks
  // below keep app by reference, so the application must outlive the navigator.
  if (!navigator_) {
    navigator_app_ = vrui::pages::navigator_app_of(app);
    navigator_ = std::make_unique<vrui::pages::AppNavigator>(
        *navigator_app_, session.queue(), session.host(),
        [&app](vrui::pages::AppNavigator& navigator) -> std::unique_ptr<vrui::pages::PageBase> {
          // The null licence factory makes Index fall back on eula_licence_dialog.
          return std::make_unique<vrui::pages::Index>(navigator, app, nullptr);
        },
        workflow_pages_);
    // The network settings over the page that asked, on the application's
    // network utility.
    navigator_->set_network_dialog([this, &app](vrui::pages::PageBase& parent) {
      vrui::pages::NetworkManager dialog(app.net_util(), *navigator_, &parent);
      dialog.run_modal();
    });
  }
  navigator_->run_main_page();
}

namespace {

// The agent's division, read once and then kept by the application.
const std::string& division_uid_of(PemvoDxqApp& app) {
  // An empty identifier counts as not yet read, so if the agent yields none, the next call asks
  // again.
  if (app.division_uid().empty()) app.set_division_uid(get_agent_division_uid());
  return app.division_uid();
}

// The update's questions and errors as the page host's boxes, in the
// language the pages use.
class HostUpdatePrompts final : public UpdatePrompts {
public:
  explicit HostUpdatePrompts(vrui::pages::PageHost& host) : host_(host) {}
  bool ask_yes_no(const std::u16string& text) override {
    // Only an explicit yes counts; every other result of the box is a no.
    return host_.message_box(text, vrui::pages::BoxIcon::warning, vrui::pages::BoxButtons::yes_no) ==
           vrui::pages::kIdYes;
  }
  void show_error_string(uint32_t string_id) override {
    show_error(vrui::pages::load_localized_string(string_id, u""));
  }
  void show_error(const std::u16string& text) override {
    host_.message_box(text, vrui::pages::BoxIcon::error, vrui::pages::BoxButtons::ok);
  }

private:
  vrui::pages::PageHost& host_;
};

} // namespace

bool DxqSeams::check_for_update(PemvoDxqApp& app) {
  HostUpdatePrompts prompts(pages().host());
  UpdateContext context;
  // Without a network utility the machine counts as offline.
  context.is_connected = [&app] { return app.net_util() && app.net_util()->is_connected(); };
  context.agent_host = app.agent_host();
  context.running_version = std::string(resources::kAppVersion);
  context.make_client = []() -> std::shared_ptr<PemvoRMM::Common::IInternetAccess> {
    return std::make_shared<NetworkRequest>();
  };
  context.prompts = &prompts;
  context.repository = app.repository().get();
  // A callback, so the agent's division is looked up only if the update asks for it.
  context.division_uid = [&app] { return division_uid_of(app); };
  context.close_splash = [this] { close_splash(); };
  context.release_single_instance = [] { release_single_instance_event(); };
  context.executable = get_module_file_name();
  // The qualification is needed: the bare name would find this member function, not the free one.
  return virel::check_for_update(context);
}

// The navigator was given a reference to navigator_app_, so it is released first. A second call,
// such as the destructor's, finds null pointers and does nothing.
void DxqSeams::destroy_pages() {
  if (navigator_) navigator_->destroy_pages();
  navigator_.reset();
  navigator_app_.reset();
}

void DxqSeams::install_open_sans_font() { vrui::pages::install_open_sans_font(*platform::current_machine()); }

void DxqSeams::fix_display_resolution() { vrui::pages::fix_display_resolution(*platform::current_machine()); }

uint32_t DxqSeams::default_ui_language() { return vrui::pages::user_default_langid(*platform::current_machine()); }

std::vector<std::pair<uint32_t, uint32_t>> DxqSeams::language_table() {
  const auto& table = vrui::pages::language_table();
  return {table.begin(), table.end()};
}

void DxqSeams::install_crash_filter() {
  CrashHandlerSettings settings;
  settings.crash_folder = crash_folder();
  settings.uploader = get_module_file_name();
  settings.uploader_arguments = {"/submitcrashdumps"};
  // Returning here also skips the read-failure dumps below, which need the same folder.
  if (settings.crash_folder.empty() || settings.uploader.empty()) {
    log_error("no crash handler: the crash folder or the program's own path is unknown");
    return;
  }
  settings.executable_name = settings.uploader.filename().string();
  // A failed installation is only logged; the read-failure dumps are still set up afterwards.
  if (const std::error_code error = install_crash_handler(settings))
    log_error("no crash handler: {} ({})", error.message(), settings.crash_folder.string());
  // A restore's failing image read leaves a report too: on the boot
  // medium's log folder when there is one, else in this crash folder.
  ImageRestoreLib::ReadFailureDumps dumps;
  dumps.write = [](const std::string& path) { return write_minidump(path, true, nullptr); };
  // The folder is captured by value because settings ends with this method, while the callback is
  // kept for later restores.
  dumps.fallback_folder = [folder = settings.crash_folder] { return folder.string(); };
  ImageRestoreLib::set_read_failure_dumps(std::move(dumps));
}

void DxqSeams::submit_crash_dumps(PemvoDxqApp& app, const std::string& dump_path) {
  if (!app.repository()) return;
  // The executable name is formed as in install_crash_filter, so both sides use the same one.
  CrashUploader uploader(*app.repository(), crash_folder(), get_module_file_name().filename().string(),
                         [&app] { return division_uid_of(app); });
  uploader.submit_crash_dumps(dump_path);
}

} // namespace virel
