/*
 * Starts Chromium as a child process on a one-time page that forwards to the launch URL, or prints
 * that URL when no browser is wanted or one fails. open() picks between the two, and a timer on
 * the host's queue checks later whether a page has connected. Connection changes from the host
 * stop or restart that timer, and its message in pre_translate_message() decides whether to wait,
 * launch again or switch to printing. The switch to printing lasts for the launcher's lifetime.
 */
#include "ui/browser_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <span>
#include <thread>
#include <utility>

#include "common/config.h"
#include "common/logging.h"
#include "platform/child_process.h"

namespace vrui::pages {

namespace {

constexpr uint32_t kReopenTimer = 1;

// The result is a view into text, so the string must outlive it. A temporary argument lasts until
// the end of the full call expression, long enough for the writes below.
std::span<const std::byte> bytes_of(const std::string& text) {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

// The page Chromium opens first: it only moves on to the launch URL. The
// file is the user's alone, so the code is not in any process list.
std::string launch_page(const std::string& url) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=" + url +
         "\"><title>dxq</title></head><body></body></html>\n";
}

} // namespace

BrowserSettings BrowserSettings::from_config() {
  virel::Config config(false);
  BrowserSettings settings;
  settings.browser = virel::setting_text(config, virel::setting("ui.browser"));
  settings.launch_url_file = virel::setting_text(config, virel::setting("ui.launch_url_file"));
  return settings;
}

// Registers for timer messages and connection changes but launches nothing; that waits for open().
// The callback holds this, so the destructor has to withdraw it.
BrowserLauncher::BrowserLauncher(PageHost& host, BrowserSettings settings, std::ostream& out)
    : host_(host), settings_(std::move(settings)), out_(out) {
  window_ = host_.queue().add_window(*this);
  host_.on_browser_change([this](bool connected) { browser_changed(connected); });
}

BrowserLauncher::~BrowserLauncher() {
  host_.on_browser_change(nullptr);
  host_.queue().remove_window(window_);
  end_chromium();
}

std::optional<pid_t> BrowserLauncher::browser_process_group() const noexcept { return chromium_; }

// Each call asks the server for a new launch URL and raises launches_, which also names the
// profile, so the first launch uses profile-1.
void BrowserLauncher::open() {
  const std::string url = host_.server().new_launch_url();
  ++launches_;
  if (!printing_ && settings_.browser != "none") {
    if (start_chromium(url)) {
      // A started process has not necessarily loaded the page. If no connection cancels this
      // timer, its message checks on the browser.
      host_.queue().set_timer(window_, kReopenTimer, settings_.reopen_after);
      return;
    }
    printing_ = true;
  }
  printing_ = true;
  print_url(url);
}

void BrowserLauncher::print_url(const std::string& url) {
  out_ << "Open " << url << " in a browser to use dxq." << std::endl;
  if (settings_.launch_url_file.empty()) return;
  // A failed write is just logged, since the URL has already been printed.
  if (const std::error_code error =
          virel::write_file_atomically(settings_.launch_url_file, bytes_of(url + "\n"), 0600)) {
    virel::log_error("unable to write the launch URL file {}: {}", settings_.launch_url_file.string(), error.message());
  }
}

std::filesystem::path BrowserLauncher::program() const {
  return settings_.browser.empty() ? std::filesystem::path("chromium") : std::filesystem::path(settings_.browser);
}

// True means that the process was started, not that it reached the pages. Any earlier browser is
// ended first.
bool BrowserLauncher::start_chromium(const std::string& url) {
  end_chromium();
  std::error_code error;
  // The folder is made once and kept for later launches, while launch.html in it is replaced each
  // time.
  if (!folder_) folder_ = virel::PrivateFolder::create("dxq-browser-", error);
  if (!folder_) {
    virel::log_error("unable to make a private folder for the browser: {}", error.message());
    return false;
  }
  // A fresh profile each time: nothing of an earlier session (cookies,
  // cached pages) comes along.
  const std::filesystem::path profile = folder_->path() / ("profile-" + std::to_string(launches_));
  const std::filesystem::path page = folder_->path() / "launch.html";
  if (const std::error_code written = virel::write_file_atomically(page, bytes_of(launch_page(url)), 0600)) {
    virel::log_error("unable to write the browser's launch page: {}", written.message());
    return false;
  }
  std::vector<std::string> arguments = {program().string(),
                                        "--app=file://" + page.string(),
                                        "--user-data-dir=" + profile.string(),
                                        "--no-first-run",
                                        "--no-default-browser-check",
                                        "--disable-default-apps",
                                        "--disable-extensions",
                                        "--disable-sync",
                                        "--disable-background-networking",
                                        "--disable-component-update",
                                        "--password-store=basic",
                                        "--window-size=1024,576"};
  // Chromium refuses to run as root with its sandbox.
  if (::geteuid() == 0) arguments.push_back("--no-sandbox");
  arguments.insert(arguments.end(), settings_.extra_arguments.begin(), settings_.extra_arguments.end());
  // A process group of its own: ending it reaches every process Chromium
  // starts. Should this process die without its exit path, Chromium ends
  // with it rather than stay on a page nobody serves.
  platform::ChildOptions options;
  // A bare name such as "chromium" is searched for; one with a slash, such as "/opt/chromium", is
  // taken as a path.
  options.search_path = program().string().find('/') == std::string::npos;
  options.stdin_fd = platform::kNullStream;
  options.stdout_fd = platform::kNullStream;
  options.stderr_fd = platform::kNullStream;
  options.group = platform::ChildOptions::Group::new_group;
  pid_t pid = -1;
  if (const int error = platform::start_child(arguments, options, pid)) {
    virel::log_error("unable to start the browser {}: {}", program().string(), std::strerror(error));
    return false;
  }
  chromium_ = pid;
  // Cleared per launch, so that a browser ending before it ever connects can be told from one that
  // was closed after use.
  connected_since_launch_ = false;
  virel::log_info("started the browser {} (process {})", program().string(), pid);
  return true;
}

bool BrowserLauncher::chromium_running() {
  if (!chromium_) return false;
  int status = 0;
  // With WNOHANG, 0 means the child is still running. Once it has ended, this call also reaps it.
  const pid_t done = ::waitpid(*chromium_, &status, WNOHANG);
  if (done == 0) return true;
  // The leader went; whatever it left in its group goes too.
  ::kill(-*chromium_, SIGKILL);
  // A reaped pid can be reused by the system, so it must not be kept for later signals.
  chromium_.reset();
  return false;
}

void BrowserLauncher::end_chromium() {
  if (!chromium_) return;
  // The child leads its own group, so its pid is also the group id, and the negated value signals
  // the whole group.
  const pid_t group = *chromium_;
  ::kill(-group, SIGTERM);
  // Chromium closes its profile on SIGTERM; one that does not is killed.
  for (int i = 0; i < 50; ++i) {
    int status = 0;
    if (::waitpid(group, &status, WNOHANG) != 0) break;
    // 50 rounds of 100 ms let the caller block for about 5 seconds before SIGKILL.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(-group, SIGKILL);
  int status = 0;
  ::waitpid(group, &status, 0);
  chromium_.reset();
}

void BrowserLauncher::browser_changed(bool connected) {
  if (connected) {
    connected_since_launch_ = true;
    host_.queue().kill_timer(window_, kReopenTimer);
    return;
  }
  // A disconnect gets a grace period: a page that reconnects within reopen_after cancels the timer
  // and no new browser is opened.
  host_.queue().set_timer(window_, kReopenTimer, settings_.reopen_after);
}

bool BrowserLauncher::pre_translate_message(const UiMessage& message) {
  if (message.window != window_ || message.message != kTimerMessage || message.wparam != kReopenTimer) return false;
  // Stopped first so that the timer fires once per setting; the paths that need another wait set
  // it again.
  host_.queue().kill_timer(window_, kReopenTimer);
  if (host_.browser_connected()) return true;
  if (chromium_ || !printing_) {
    const bool running = chromium_running();
    // If it had connected before, the pages have been gone for reopen_after, so open() replaces
    // the browser even if its process still runs.
    if (!connected_since_launch_) {
      if (running) {
        // Still starting.
        host_.queue().set_timer(window_, kReopenTimer, settings_.reopen_after);
        return true;
      }
      virel::log_error("the browser ended without opening the pages");
      // Relaunching a browser that ends before connecting could repeat forever, so open() below
      // prints the URL instead.
      printing_ = true;
    }
  }
  open();
  return true;
}

} // namespace vrui::pages
