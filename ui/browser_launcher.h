#pragma once
// BrowserLauncher: brings a browser to the page host. By default it starts
// Chromium in app mode with a fresh profile in a private folder (0700),
// handing it the launch URL through a 0600 file page in that folder, never
// on its command line (where every user's process list shows it). With
// `ui.browser: none`, or when Chromium cannot start or ends without ever
// connecting, it prints the URL on standard output and writes it to the
// 0600 file `ui.launch_url_file` (when set) for the user's own browser.
//
// A browser window closed for 3 s is opened again with a new launch code.
// The Chromium it started, with everything Chromium started (its process
// group), ends when the launcher goes; should this process die without
// its exit path, Chromium is killed with it.
//
// Threads: the user-interface thread of the host's queue. The launch URL is
// printed and written, never logged.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ui/page_host.h"
#include "ui/ui_queue.h"
#include "common/private_folder.h"
#include "common/settings.h"

namespace vrui::pages {

struct BrowserSettings {
  // "chromium" (found on PATH), a path to a Chromium program, or "none".
  std::string browser = virel::setting("ui.browser").text;
  // Where the launch URL is also written; "" for nowhere.
  std::filesystem::path launch_url_file;
  // Further arguments for Chromium (tests add --headless=new).
  std::vector<std::string> extra_arguments;
  // How long a closed window stays closed before it is opened again.
  std::chrono::milliseconds reopen_after{3000};

  // ui.browser and ui.launch_url_file of the configuration.
  static BrowserSettings from_config();
};

class BrowserLauncher : private UiWindow {
public:
  BrowserLauncher(PageHost& host, BrowserSettings settings, std::ostream& out);
  // Ends the Chromium it started (its process group).
  ~BrowserLauncher() override;
  BrowserLauncher(const BrowserLauncher&) = delete;
  BrowserLauncher& operator=(const BrowserLauncher&) = delete;

  // A new launch code, then Chromium (or the printed URL).
  void open();

  // The process group of the running Chromium, or none.
  std::optional<pid_t> browser_process_group() const noexcept;
  // How often a launch URL was handed out (launched or printed).
  int launches() const noexcept { return launches_; }
  bool printing() const noexcept { return printing_; }

private:
  bool pre_translate_message(const UiMessage& message) override;
  void browser_changed(bool connected);
  bool start_chromium(const std::string& url);
  void print_url(const std::string& url);
  // Reaps Chromium when it has ended; true while it runs.
  bool chromium_running();
  void end_chromium();
  std::filesystem::path program() const;

  PageHost& host_;
  BrowserSettings settings_;
  std::ostream& out_;
  WindowId window_ = 0;
  std::optional<virel::PrivateFolder> folder_;
  std::optional<pid_t> chromium_;
  bool connected_since_launch_ = false;
  bool printing_ = false;
  int launches_ = 0;
};

} // namespace vrui::pages
