#pragma once
// The seams of the real program (main.cpp hands them to the application):
// the page host, the self-update, the crash reports and the main page that
// start-up calls. The network utility is AppSeams' default, the real one.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/app_navigator.h"
#include "app/app_seams.h"
#include "app/page_session.h"

namespace virel {

class DxqSeams : public AppSeams {
public:
  // The workflow pages the navigator makes (the executable's page classes).
  explicit DxqSeams(vrui::pages::WorkflowPageFactories workflow_pages);
  ~DxqSeams() override;

  // The page host comes up with the splash: the browser is asked for then,
  // so that start-up's boxes have a place.
  void show_splash(uint32_t timeout_ms, uint32_t bitmap_id) override;
  void close_splash() override;
  void show_start_up_box(const std::u16string& text) override;
  // The navigator over the application, and the main menu's modal loop.
  void run_main_page(PemvoDxqApp& app) override;
  void destroy_pages() override;
  // The self-update with its questions and errors in the page host's boxes.
  bool check_for_update(PemvoDxqApp& app) override;

  // The pages' font and the display size, on the current machine.
  void install_open_sans_font() override;
  void fix_display_resolution() override;
  // The machine's default language and the language table of the pages.
  uint32_t default_ui_language() override;
  std::vector<std::pair<uint32_t, uint32_t>> language_table() override;

  // The crash handler, with this program as the uploader of its reports;
  // a failure is logged and the program runs without it.
  void install_crash_filter() override;
  // The uploader's work for one report of the crash folder.
  void submit_crash_dumps(PemvoDxqApp& app, const std::string& dump_path) override;

  // The page host of the running program, made on first use.
  PageSession& pages();
  vrui::pages::AppNavigator* navigator() const noexcept { return navigator_.get(); }

private:
  vrui::pages::WorkflowPageFactories workflow_pages_;
  std::unique_ptr<PageSession> session_;
  std::unique_ptr<vrui::pages::NavigatorApp> navigator_app_;
  std::unique_ptr<vrui::pages::AppNavigator> navigator_;
};

} // namespace virel
