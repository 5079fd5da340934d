#pragma once
// PageSession: the running program's user interface: the user-interface
// queue of the start-up thread, the page host serving the program's pages,
// the browser brought to it (ui.browser, ui.launch_url_file), the splash,
// and the termination watch that ends the main loop on SIGTERM or SIGINT.
// Made once, when start-up first shows something; the browser is asked for
// at once, so that boxes of the start-up have a place.
//
// Ownership: the seams own it; it ends the browser it started when it goes.
// Threads: the thread that made it (the start-up thread).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string_view>

#include "app/termination_signals.h"
#include "ui/browser_launcher.h"
#include "ui/page_host.h"
#include "ui/page_server.h"
#include "ui/splash.h"
#include "ui/ui_queue.h"

namespace virel {

class PageSession {
public:
  // The browser settings of the configuration; the launch URL is printed on
  // `out` when no browser is started.
  explicit PageSession(std::ostream& out);
  ~PageSession();
  PageSession(const PageSession&) = delete;
  PageSession& operator=(const PageSession&) = delete;

  vrui::pages::UiQueue& queue() noexcept { return queue_; }
  vrui::pages::PageHost& host() noexcept { return *host_; }
  vrui::pages::Splash& splash() noexcept { return *splash_; }

private:
  vrui::pages::UiQueue queue_;
  std::unique_ptr<vrui::pages::PageHost> host_;
  std::unique_ptr<vrui::pages::BrowserLauncher> launcher_;
  std::unique_ptr<vrui::pages::Splash> splash_;
  std::unique_ptr<TerminationSignals> termination_;
};

} // namespace virel
