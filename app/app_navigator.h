#pragma once
// AppNavigator: the program's page navigator. It owns the main menu page
// (dialog 102), the program's main window, and the four workflow pages
// (boot media 104, restore 107, download 108, driver installation 110),
// which are windows of the main menu shown in its place one at a time.
// The main menu's modal loop is the program's main loop.
//
// Leaving a workflow page destroys its window; 250 ms later (on the queue's
// clock) a fresh hidden page object of that id exists, so the next visit
// starts from the page's initial values. The page object that was left is
// kept (not deleted) until destroy_pages: a page may still be running code
// on the stack that left it (a cancel inside its own event handler).
//
// The workflow page classes come from a factory per id (WorkflowPageFactories);
// the program's executable hands in its pages, tests their own.
//
// Ownership: the application, the queue and the host outlive the navigator;
// the navigator owns every page it made. Threads: the user-interface thread
// of the queue only.

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/shared_page_commands.h"
#include "ui/page_base.h"
#include "ui/page_host.h"
#include "ui/page_navigator.h"
#include "ui/ui_language.h"
#include "ui/ui_queue.h"
#include "platform/machine.h"

namespace virel {
class PemvoDxqApp;
struct ImageRestoreJobRecord;
}

namespace vrui::pages {

inline constexpr int kMainMenuDialog = 102;
inline constexpr int kBootMediaDialog = 104;
inline constexpr int kRestoreDialog = 107;
inline constexpr int kDownloadDialog = 108;
inline constexpr int kDriverInstallDialog = 110;
inline constexpr std::chrono::milliseconds kPageRecreateDelay{250};

class AppNavigator;

// Makes the (not yet created) page object of one workflow dialog id, with
// the main menu page as its parent.
using WorkflowPageFactory = std::function<std::unique_ptr<PageBase>(AppNavigator& navigator, PageBase& parent)>;
// Resumes the job of a record on the page the factory made (the restore
// and download pages); throws when the record cannot be resumed.
using WorkflowPageResume = std::function<void(PageBase& page, const virel::ImageRestoreJobRecord& record)>;
struct WorkflowPage {
  WorkflowPage() = default;
  // A factory alone (a function, a lambda) is a page without resume.
  template <typename Make, typename = std::enable_if_t<std::is_constructible_v<WorkflowPageFactory, Make>>>
  WorkflowPage(Make make_page, WorkflowPageResume resume_job = {}) // NOLINT: implicit on purpose
      : make(std::move(make_page)), resume(std::move(resume_job)) {}

  WorkflowPageFactory make;
  WorkflowPageResume resume;
};
using WorkflowPageFactories = std::map<int, WorkflowPage>;
// The main menu page (not yet created) of a navigator.
using MainPageFactory = std::function<std::unique_ptr<PageBase>(AppNavigator& navigator)>;

// What the navigator asks of the application; PemvoDxqApp by default, tests
// give their own.
class NavigatorApp {
public:
  virtual ~NavigatorApp() = default;
  virtual uint32_t ui_language() const = 0;
  virtual bool eulas_accepted() const = 0;
  virtual void register_page_window(WindowId window) = 0;
  virtual void forget_restore_key() = 0;
  virtual void clear_session_token() = 0;

  // The shared page commands' side.
  virtual void set_ui_language(uint32_t langid) = 0;
  virtual std::vector<std::pair<uint32_t, uint32_t>> language_table() const = 0;
  virtual bool network_connected() const = 0;
  // PemvoDxqApp::shutdown: the repository's keep-alive stopped, the
  // services shut down and destroyed.
  virtual void shutdown_services() = 0;
  // True when an update was started in a new process.
  virtual bool check_for_update() = 0;
  virtual std::string log_file_path() const = 0;
  // The on-demand log upload, on a thread of its own.
  virtual std::future<void> start_log_upload() = 0;
};

// NavigatorApp over the application object.
std::unique_ptr<NavigatorApp> navigator_app_of(virel::PemvoDxqApp& app);

class AppNavigator : public PageNavigator, public SharedCommandHost, private UiWindow {
public:
  // A factory left out of `workflow` makes no page for that id. The UI
  // language starts from the application's; machine: the current one.
  AppNavigator(NavigatorApp& app, UiQueue& queue, PageHost& host, MainPageFactory main_page,
               WorkflowPageFactories workflow, const platform::Machine* machine = nullptr);
  ~AppNavigator() override;
  AppNavigator(const AppNavigator&) = delete;
  AppNavigator& operator=(const AppNavigator&) = delete;

  // -1 when a main window exists already; else creates the main menu page
  // (unless it exists), makes it the main window and runs it modally:
  // the modal loop's result.
  int run_main_page();
  // The four workflow pages that do not exist yet, hidden, in the order
  // 104, 107, 108, 110. The main menu calls it when it initialises.
  void precreate_pages();
  // Nothing when a page of that id exists or the id is none of the five.
  void create_page(int id);
  void show_page(int id);
  void show_make_bootable() { show_page(kBootMediaDialog); }
  void show_image_restore() { show_page(kRestoreDialog); }
  void show_download_image() { show_page(kDownloadDialog); }
  void show_driver_install() { show_page(kDriverInstallDialog); }
  // Every page's window destroyed and object deleted; current() is -1.
  void destroy_pages();

  // The page shown (the application's active window), or none.
  PageBase* active_page() const noexcept { return active_; }
  PageBase* main_page() const noexcept { return main_.get(); }
  // The page the map holds for the id, or none.
  PageBase* page(int id) const;
  int current() const noexcept { return current_; }
  // The job of the record resumed on the page of the id (which must be
  // shown); false when the page has no resume. Throws what the page throws.
  bool resume_on_page(int id, const virel::ImageRestoreJobRecord& record);
  // A workflow page's re-creation waits for its timer.
  bool recreation_pending() const noexcept { return pending_recreate_ != 0; }

  // PageNavigator
  PageHost& host() override { return host_; }
  UiQueue& queue() override { return queue_; }
  uint32_t ui_language() const override;
  bool eulas_accepted() const override;
  std::string app_version() const override;
  void register_page_window(WindowId window) override;
  void go_home() override;
  void forget_restore_key() override;
  void clear_session_token() override;
  int message_box(const std::u16string& text, BoxIcon icon, BoxButtons buttons) override;
  std::vector<ExternalCommand> shared_commands(PageBase& page) override;

  // SharedCommandHost
  bool network_connected() override { return app_.network_connected(); }
  void exit_application() override;
  bool check_for_update() override;
  void change_ui_language(uint32_t langid) override;
  std::vector<std::pair<uint32_t, uint32_t>> language_table() override { return app_.language_table(); }
  std::string log_file_path() override { return app_.log_file_path(); }
  void upload_logs() override;
  void run_network_dialog(PageBase& parent) override;
  bool eulas_accepted() override { return app_.eulas_accepted(); }
  bool winpe() override;
  const platform::Machine& machine() override { return machine_; }

  // Any page (the main menu, a workflow page, one that was left) runs a job.
  bool job_running();
  // A device change for the page shown, when it is not the main menu.
  void forward_device_change();
  // The network settings dialog; none until it exists.
  void set_network_dialog(std::function<void(PageBase& parent)> dialog) { network_dialog_ = std::move(dialog); }
  // How the process ends after an update started (tests: recorded). By
  // default the log is flushed and the process ends at once, running no
  // destructors under live workers.
  void set_process_exit(std::function<void(int code)> exit) { process_exit_ = std::move(exit); }

  // Where the pages' boxes go instead of the host (tests answer them).
  using BoxAnswerer = std::function<int(const std::u16string& text, BoxIcon icon, BoxButtons buttons)>;
  void answer_boxes_with(BoxAnswerer answerer) { boxes_ = std::move(answerer); }

private:
  bool pre_translate_message(const UiMessage& message) override;
  void recreate_timer_proc();

  NavigatorApp& app_;
  UiQueue& queue_;
  PageHost& host_;
  const platform::Machine& machine_;
  std::unique_ptr<UiLanguagePlatform> language_platform_;
  UiLanguage language_;
  std::function<void(PageBase&)> network_dialog_;
  std::function<void(int)> process_exit_;
  std::future<void> log_upload_;
  std::unique_ptr<platform::Machine::DeviceWatch> device_watch_;
  MainPageFactory main_factory_;
  WorkflowPageFactories factories_;
  WindowId timer_window_ = 0;
  BoxAnswerer boxes_;

  std::unique_ptr<PageBase> main_;
  bool main_window_ = false;
  PageBase* active_ = nullptr;
  int current_ = -1;
  std::map<int, std::unique_ptr<PageBase>> pages_;
  // The pages that were left: kept until destroy_pages.
  std::vector<std::unique_ptr<PageBase>> left_;
  int pending_recreate_ = 0;
};

} // namespace vrui::pages
