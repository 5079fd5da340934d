/*
 * Switches the program between its main menu and the workflow pages and carries their requests to
 * the application through NavigatorApp. The constructor seeds pages_ with an empty entry per
 * workflow id, create_page fills entries, and show_page swaps the active page and moves the one
 * left into left_. A queue timer on timer_window_ then leads through pre_translate_message to
 * recreate_timer_proc, which fills the emptied entry again. The main menu must exist before any
 * workflow page, because it is their parent, and is deleted after them.
 */
#include "app/app_navigator.h"

#include <utility>

#include "app/log_upload.h"
#include "app/pemvo_dxq_app.h"
#include "ui/localized_strings.h"
#include "ui/machine_ui_language.h"
#include "common/app_environment.h"
#include "common/logging.h"
#include "common/service_registry.h"
#include "network/net_util.h"
#include "resources/resources.h"
#include "service/backup_repository.h"
#include "service/image_restore_replicator_manager.h"

namespace vrui::pages {

namespace {

constexpr uint32_t kRecreateTimer = 0;

// The constructor makes the keys of pages_ from these ids, and create_page refuses an id without a
// key. A new workflow page therefore needs an entry here as well as a factory.
constexpr int kWorkflowDialogs[] = {kBootMediaDialog, kRestoreDialog, kDownloadDialog, kDriverInstallDialog};

class ApplicationOfNavigator final : public NavigatorApp {
public:
  explicit ApplicationOfNavigator(virel::PemvoDxqApp& app) : app_(app) {}
  uint32_t ui_language() const override { return app_.get_ui_language(); }
  bool eulas_accepted() const override { return app_.eulas_accepted(); }
  void register_page_window(WindowId window) override { app_.register_page_window(window); }
  void forget_restore_key() override { app_.set_restore_key(""); }
  void clear_session_token() override {
    // After the services went (the exit path) there is no session to drop.
    if (!virel::has_service<virel::ImageRestoreReplicatorManager>()) return;
    if (auto* replicator = virel::get_service<virel::ImageRestoreReplicatorManager>()) replicator->reset_session();
  }
  void set_ui_language(uint32_t langid) override { app_.set_ui_language(langid); }
  std::vector<std::pair<uint32_t, uint32_t>> language_table() const override { return app_.language_table(); }
  bool network_connected() const override { return app_.net_util() && app_.net_util()->is_connected(); }
  void shutdown_services() override { app_.shutdown(); }
  bool check_for_update() override { return app_.seams().check_for_update(app_); }
  std::string log_file_path() const override { return app_.get_log_file_name(); }
  std::future<void> start_log_upload() override {
    return virel::start_log_upload(virel::on_demand_log_upload(app_.repository()));
  }

private:
  virel::PemvoDxqApp& app_;
};

} // namespace

std::unique_ptr<NavigatorApp> navigator_app_of(virel::PemvoDxqApp& app) {
  return std::make_unique<ApplicationOfNavigator>(app);
}

// Members initialise in the order the class declares them: machine_ and queue_ come before
// language_platform_, which uses both, and that comes before language_, which is built on it.
// Reordering the declarations would break this.
AppNavigator::AppNavigator(NavigatorApp& app, UiQueue& queue, PageHost& host, MainPageFactory main_page,
                           WorkflowPageFactories workflow, const platform::Machine* machine)
    : app_(app),
      queue_(queue),
      host_(host),
      machine_(machine ? *machine : *platform::current_machine()),
      language_platform_(std::make_unique<MachineUiLanguagePlatform>(
          machine_, queue_, [this](const std::u16string& text) { message_box(text, BoxIcon::error, BoxButtons::ok); })),
      language_(*language_platform_),
      main_factory_(std::move(main_page)),
      factories_(std::move(workflow)) {
  for (const int id : kWorkflowDialogs) pages_.emplace(id, nullptr);
  timer_window_ = queue_.add_window(*this);
  // The language is read back from language_ after the start, so the application and the page
  // strings both follow the one it holds, not the one asked for.
  language_.start(app_.ui_language());
  app_.set_ui_language(language_.get());
  set_current_language(language_.get());
  // Device notices come on the machine's thread; the page shown hears of
  // them on this one.
  device_watch_ = machine_.watch_device_changes([this] { queue_.post_task([this] { forward_device_change(); }); });
}

AppNavigator::~AppNavigator() {
  device_watch_.reset();
  destroy_pages();
  // Removed only after destroy_pages, which still kills a timer on this window.
  queue_.remove_window(timer_window_);
  // An upload still running is waited for here.
  if (log_upload_.valid()) log_upload_.wait();
}

int AppNavigator::run_main_page() {
  if (main_window_) return -1;
  create_page(kMainMenuDialog);
  if (!main_) return -1;
  current_ = kMainMenuDialog;
  active_ = main_.get();
  // This blocks until the main menu's loop ends, so current_ and active_ are set beforehand for
  // code that runs inside the loop.
  return main_->run_modal();
}

void AppNavigator::precreate_pages() {
  for (const int id : kWorkflowDialogs) create_page(id);
}

void AppNavigator::create_page(int id) {
  if (id == kMainMenuDialog) {
    if (main_) return;
    main_ = main_factory_(*this);
    main_window_ = main_ != nullptr;
    // The main menu's window is created by its modal loop.
    return;
  }
  auto entry = pages_.find(id);
  if (entry == pages_.end() || entry->second) return;
  auto factory = factories_.find(id);
  if (factory == factories_.end() || !factory->second.make || !main_) return;
  std::unique_ptr<PageBase> made = factory->second.make(*this, *main_);
  // The entry stays empty when the factory returns null, so a later call tries again.
  if (!made) return;
  // The map holds it before its set-up runs: a page's own set-up may ask
  // the navigator for it.
  PageBase& page = *made;
  entry->second = std::move(made);
  page.create(/*visible=*/false);
}

bool AppNavigator::resume_on_page(int id, const virel::ImageRestoreJobRecord& record) {
  PageBase* shown = page(id);
  auto factory = factories_.find(id);
  if (!shown || factory == factories_.end() || !factory->second.resume) return false;
  factory->second.resume(*shown, record);
  return true;
}

PageBase* AppNavigator::page(int id) const {
  if (id == kMainMenuDialog) return main_.get();
  auto entry = pages_.find(id);
  return entry == pages_.end() ? nullptr : entry->second.get();
}

void AppNavigator::show_page(int id) {
  // Cancels a re-creation still waiting. For example, leaving 107 for the main menu sets this to
  // 107; showing 108 within 250 ms sets it to 0, the timer then makes nothing, and 107 is made by
  // the next line on its next visit.
  pending_recreate_ = 0;
  if (!page(id)) create_page(id);
  PageBase* shown = page(id);
  if (!shown) return;

  // The page being left is found by comparing pointers with active_, so this has to happen before
  // active_ is overwritten. It stays -1 when no page was active.
  int previous = -1;
  if (active_ == main_.get() && active_) {
    previous = kMainMenuDialog;
  } else {
    for (const auto& [page_id, held] : pages_) {
      if (held && held.get() == active_) previous = page_id;
    }
  }

  active_ = shown;
  current_ = id;
  if (main_) main_->show(id == kMainMenuDialog);

  bool destroyed = false;
  // The main menu is only hidden, never destroyed here, and showing the page that is already
  // active keeps it.
  if (previous != -1 && previous != kMainMenuDialog && previous != id) {
    auto entry = pages_.find(previous);
    if (entry != pages_.end() && entry->second) {
      entry->second->destroy();
      // The move leaves the key in pages_ with a null pointer, which is the state create_page
      // needs to make a fresh page.
      left_.push_back(std::move(entry->second));
      pending_recreate_ = previous;
      destroyed = true;
    }
  }

  shown->show(true);
  shown->on_page_shown();
  if (destroyed) queue_.set_timer(timer_window_, kRecreateTimer, kPageRecreateDelay);
}

void AppNavigator::go_home() {
  if (main_window_ && current_ != kMainMenuDialog) show_page(kMainMenuDialog);
}

void AppNavigator::recreate_timer_proc() {
  // Killed first, so that one departure leads to one re-creation at most.
  queue_.kill_timer(timer_window_, kRecreateTimer);
  const int id = pending_recreate_;
  pending_recreate_ = 0;
  if (id != 0) create_page(id);
}

bool AppNavigator::pre_translate_message(const UiMessage& message) {
  if (message.window != timer_window_ || message.message != kTimerMessage || message.wparam != kRecreateTimer)
    return false;
  recreate_timer_proc();
  return true;
}

void AppNavigator::destroy_pages() {
  queue_.kill_timer(timer_window_, kRecreateTimer);
  pending_recreate_ = 0;
  active_ = nullptr;
  // Workflow pages go before the main menu, their parent. Those in left_ had their windows
  // destroyed in show_page, so only the objects remain to be deleted.
  for (auto& [id, held] : pages_) {
    if (held) held->destroy();
    held.reset();
  }
  left_.clear();
  if (main_) main_->destroy();
  main_.reset();
  main_window_ = false;
  current_ = -1;
}

uint32_t AppNavigator::ui_language() const { return app_.ui_language(); }
bool AppNavigator::eulas_accepted() const { return app_.eulas_accepted(); }
std::string AppNavigator::app_version() const { return std::string(resources::kAppVersion); }
void AppNavigator::register_page_window(WindowId window) {
  app_.register_page_window(window);
  language_.register_page_window(window);
}
void AppNavigator::forget_restore_key() { app_.forget_restore_key(); }
void AppNavigator::clear_session_token() { app_.clear_session_token(); }

std::vector<ExternalCommand> AppNavigator::shared_commands(PageBase& page) {
  return std::make_shared<SharedPageCommands>(page, *this)->entries();
}

bool AppNavigator::job_running() {
  if (main_ && main_->job_running()) return true;
  for (const auto& [id, held] : pages_) {
    if (held && held->job_running()) return true;
  }
  // A page that was left may still have a worker running, so it counts too. No null check is
  // needed, since show_page puts only existing pages in left_.
  for (const auto& held : left_) {
    if (held->job_running()) return true;
  }
  return false;
}

void AppNavigator::exit_application() {
  // The services stay while any worker may still use them: the user stops
  // the job on its page first.
  if (job_running()) {
    message_box(load_page_string(ui_language(), kStringAlreadyInProgress), BoxIcon::warning, BoxButtons::ok);
    return;
  }
  app_.shutdown_services();
  queue_.post_quit(0);
}

bool AppNavigator::check_for_update() {
  if (!app_.check_for_update()) return false;
  virel::log_info("an update was started: the process ends");
  virel::flush_log();
  if (process_exit_)
    process_exit_(0);
  else
    std::_Exit(0);
  return true;
}

void AppNavigator::change_ui_language(uint32_t langid) {
  language_.set(langid);
  app_.set_ui_language(language_.get());
  set_current_language(language_.get());
}

void AppNavigator::upload_logs() {
  // A wait of zero seconds only polls. No upload yet (an invalid future) or a finished one lets a
  // new upload start; a running one is kept and the user is told.
  if (log_upload_.valid() && log_upload_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    message_box(load_page_string(ui_language(), kStringAlreadyInProgress), BoxIcon::information, BoxButtons::ok);
    return;
  }
  log_upload_ = app_.start_log_upload();
}

void AppNavigator::run_network_dialog(PageBase& parent) {
  if (network_dialog_) network_dialog_(parent);
}

bool AppNavigator::winpe() { return virel::is_winpe(); }

// Runs as a queued task, so the active page may have changed since the notice arrived; the page is
// looked up now, and one without a window is skipped.
void AppNavigator::forward_device_change() {
  if (!active_ || active_ == main_.get() || active_->window() == 0) return;
  queue_.post_message(active_->window(), kDeviceChangeMessage, 0, 0);
}

int AppNavigator::message_box(const std::u16string& text, BoxIcon icon, BoxButtons buttons) {
  if (boxes_) return boxes_(text, icon, buttons);
  return host_.message_box(text, icon, buttons);
}

} // namespace vrui::pages
