// The driver installation page's own code under a browser that answers
// from a model of the page's elements: its volume search thread and its
// installation task on a simulated machine, with the servicing tool's
// stand-in.

#include "pages/media/driver_install_page.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ui/testing/fake_document_browser.h"
#include "ui/testing/test_navigator.h"
#include "common/text.h"
#include "platform/machine.h"
#include "platform/sim_machine.h"
#include "platform/testing/disk_image_tools.h"
#include "platform/testing/temp_folder.h"

namespace vrui::pages {
namespace {

namespace fs = std::filesystem;
using platform::disk_testing::quoted;
using platform::disk_testing::run;

class DriverInstallPageTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Disk 0 holds C: (no Windows) and disk 1 D: (an offline Windows).
    std::string disks, volumes;
    for (int n = 0; n < 2; ++n) {
      const fs::path image = temp_ / ("disk" + std::to_string(n) + ".img");
      int status = -1;
      run("truncate -s 64M " + quoted(image) + " && echo 'start=2048, size=100000, type=7' | sfdisk -q " +
              quoted(image),
          &status);
      ASSERT_EQ(status, 0);
    }
    std::ofstream(temp_ / "state.json") << R"({"disks": [{"number": 0, "bus_type": 11}, {"number": 1, "bus_type": 11}],
        "volumes": [{"disk": 0, "offset": 1048576, "folder": "c", "mount_paths": ["C:\\"]},
                    {"disk": 1, "offset": 1048576, "folder": "d", "mount_paths": ["D:\\"]}]})";
    fs::create_directories(temp_ / "c" / "drv");
    fs::create_directories(temp_ / "d" / "Windows" / "System32" / "drivers");
    std::ofstream(temp_ / "c" / "drv" / "net.inf") << "[Version]\r\n";
    platform::set_machine(platform::make_sim_machine(temp_.path()));
    browser_ = std::make_unique<testing::FakeDocumentBrowser>(navigator_.host().server());
    ASSERT_TRUE(queue_.run_until([&] { return navigator_.host().browser_connected(); }));
  }
  void TearDown() override {
    page_.reset();
    browser_.reset();
    platform::set_machine(nullptr);
  }
  void open() {
    page_ = std::make_unique<DriverInstall>(navigator_);
    ASSERT_TRUE(page_->create());
    frame_ = browser_->frame_of("/res/111");
    ASSERT_NE(frame_, 0u);
  }
  bool serve_until(const std::function<bool()>& done) {
    return queue_.run_until(done, queue_.clock().steady_now() + std::chrono::seconds(60));
  }
  std::u16string output() const {
    std::u16string text;
    for (const auto& line : page_->output_lines()) text += line + u"\n";
    return text;
  }

  virel::testing::TempFolder temp_;
  UiQueue queue_;
  testing::TestNavigator navigator_{queue_};
  std::unique_ptr<testing::FakeDocumentBrowser> browser_;
  std::unique_ptr<DriverInstall> page_;
  uint64_t frame_ = 0;
};

TEST_F(DriverInstallPageTest, ShownTwiceItSearchesOnceAndASecondInstallationListsBoth) {
  open();
  page_->on_page_shown();
  page_->on_page_shown();
  ASSERT_TRUE(serve_until([&] { return browser_->element(frame_, "windows_fp").value != ""; }));
  EXPECT_EQ(browser_->element(frame_, "windows_fp").value, "D:\\Windows\\System32\\drivers");
  EXPECT_EQ(browser_->script_calls("setNotificationAreaFade").size(), 1u);
  EXPECT_FALSE(browser_->has_attribute(frame_, "dip_select_drivers", "disabled"));

  const std::u16string one =
      u"Installing drivers to: D:\\Windows\\System32\\drivers\n"
      u"Searching for drivers in: C:\\drv\nFound driver: C:\\drv\nFound driver: C:\\drv\\net.inf\n"
      u"Installing drivers completed \n";
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) {
      // Shown again: a new window, the same lines.
      page_->destroy();
      ASSERT_TRUE(page_->create());
      frame_ = browser_->frame_of("/res/111");
      page_->on_page_shown();
      ASSERT_TRUE(serve_until([&] { return browser_->element(frame_, "windows_fp").value != ""; }));
      EXPECT_EQ(browser_->element(frame_, "dip_output_window").value, virel::to_utf8(one));
    }
    browser_->set_value(frame_, "drive_fp", "C:\\drv");
    ASSERT_TRUE(browser_->send_event(frame_, "dip_install"));
    const std::u16string expected = round == 1 ? one : one + one;
    ASSERT_TRUE(serve_until([&] {
      return browser_->element(frame_, "dip_output_window").value == virel::to_utf8(expected);
    })) << browser_->element(frame_, "dip_output_window").value;
    EXPECT_EQ(output(), expected);
    EXPECT_TRUE(navigator_.boxes.empty());
  }
  EXPECT_TRUE(fs::is_regular_file(temp_ / "d" / "Windows" / "System32" / "DriverStore" / "FileRepository" / "net.inf" /
                                  "net.inf"));
}

} // namespace
} // namespace vrui::pages
