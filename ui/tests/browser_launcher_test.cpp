// The browser launcher: the printed and written URL when there is no
// browser to start, and Debian's chromium started from a private file page,
// opened again with a new code once its window went, and ended with its
// whole process group.
#include "ui/browser_launcher.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/tests/log_capture.h"
#include "platform/testing/temp_folder.h"

namespace vrui::pages {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 0777) : 0;
}

class BrowserLauncherTest : public ::testing::Test {
protected:
  BrowserLauncherTest() : host(queue, {}) {}

  virel::testing::LogCapture log;
  virel::testing::TempFolder temp;
  UiQueue queue;
  PageHost host;
  std::ostringstream out;
};

TEST_F(BrowserLauncherTest, WithoutABrowserToStartTheUrlIsPrintedAndWrittenToAPrivateFile) {
  for (const std::string browser : {"none", "/nonexistent/chromium"}) {
    SCOPED_TRACE(browser);
    BrowserSettings settings;
    settings.browser = browser;
    settings.launch_url_file = temp.path() / ("launch-" + std::to_string(browser.size()) + ".txt");
    BrowserLauncher launcher(host, settings, out);
    launcher.open();
    EXPECT_TRUE(launcher.printing());
    EXPECT_FALSE(launcher.browser_process_group());
    const std::string url = read_file(settings.launch_url_file);
    ASSERT_EQ(url.rfind(host.server().origin() + "/launch?code=", 0), 0u) << url;
    EXPECT_NE(out.str().find(url.substr(0, url.size() - 1)), std::string::npos);
    EXPECT_EQ(mode_of(settings.launch_url_file), 0600u);
    // The code is for the user's eyes and the file only.
    const std::string code = url.substr(url.find("code=") + 5, 64);
    EXPECT_EQ(log.text().find(code), std::string::npos);
  }
}

// The processes of a process group that still run: a member that ended but
// whose parent went before reaping it stays as a zombie of the system's
// first process, which is not running.
int live_members(pid_t group) {
  int live = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    // pid (comm) state ppid pgrp ...; comm may hold blanks and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    long parent = 0, process_group = 0;
    fields >> state >> parent >> process_group;
    if (process_group == group && state != 'Z' && state != 'X') ++live;
  }
  return live;
}

// Serves the queue until the browser is there (true) or a minute passed.
bool wait_for_browser(UiQueue& queue, PageHost& host, bool connected) {
  const auto deadline = queue.clock().steady_now() + std::chrono::seconds(60);
  queue.run_until([&] { return host.browser_connected() == connected; }, deadline);
  return host.browser_connected() == connected;
}

TEST_F(BrowserLauncherTest, ChromiumOpensThePagesIsOpenedAgainAfterItsWindowWentAndEndsWithTheLauncher) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "Debian's chromium is not installed";
  BrowserSettings settings;
  settings.browser = "/usr/bin/chromium";
  settings.extra_arguments = {"--headless=new"};
  settings.reopen_after = std::chrono::milliseconds(200);
  pid_t first = 0;
  pid_t second = 0;
  {
    BrowserLauncher launcher(host, settings, out);
    launcher.open();
    ASSERT_TRUE(launcher.browser_process_group());
    first = *launcher.browser_process_group();
    ASSERT_TRUE(wait_for_browser(queue, host, true)) << "chromium did not reach the page host";
    EXPECT_GT(live_members(first), 0);
    // The launch code is in no process's command line.
    const std::string command_line = read_file("/proc/" + std::to_string(first) + "/cmdline");
    EXPECT_NE(command_line.find("--app=file://"), std::string::npos);
    EXPECT_EQ(command_line.find("code="), std::string::npos);
    EXPECT_FALSE(launcher.printing());
    EXPECT_TRUE(out.str().empty());

    // The window goes (its processes with it): after the pause a new
    // Chromium comes with a new code.
    ASSERT_EQ(::kill(-first, SIGKILL), 0);
    ASSERT_TRUE(wait_for_browser(queue, host, false));
    const auto deadline = queue.clock().steady_now() + std::chrono::seconds(60);
    queue.run_until([&] { return launcher.launches() == 2 && host.browser_connected(); }, deadline);
    ASSERT_EQ(launcher.launches(), 2);
    ASSERT_TRUE(host.browser_connected());
    second = *launcher.browser_process_group();
    EXPECT_NE(second, first);
  }
  // Nothing the launcher started outlives it.
  EXPECT_EQ(live_members(first), 0);
  EXPECT_EQ(live_members(second), 0);
}

} // namespace
} // namespace vrui::pages
