// The driver page's decisions on a simulated machine whose volumes keep
// their files in host folders.

#include "bootmedia/driver_install.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "platform/sim_machine.h"
#include "platform/testing/temp_folder.h"

namespace bootmedia {
namespace {

namespace fs = std::filesystem;

virel::StorageDiskVolume volume(const std::string& name) {
  virel::StorageDiskVolume v;
  v.name = name;
  return v;
}

class DriverInstallTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::ofstream(temp_ / "state.json") << R"({"volumes": [
        {"folder": "c", "mount_paths": ["C:\\"]}, {"folder": "d", "mount_paths": ["D:\\"]},
        {"folder": "e", "mount_paths": ["E:\\"]}]})";
    for (const char* f : {"c", "d", "e"}) fs::create_directories(temp_ / f);
    fs::create_directories(temp_ / "d" / "Windows" / "System32" / "drivers");
    fs::create_directories(temp_ / "e" / "Windows" / "System32" / "drivers");
    platform::set_machine(platform::make_sim_machine(temp_.path()));
  }
  void TearDown() override { platform::set_machine(nullptr); }

  virel::testing::TempFolder temp_;
};

TEST_F(DriverInstallTest, TheFirstVolumeInLayoutOrderWithWindowsIsProposed) {
  struct Case {
    const char* name;
    std::vector<std::string> volumes;
    const char* proposed;
  } cases[] = {
      {"layout order", {"C:\\", "E:\\", "D:\\"}, "E:\\Windows\\System32\\drivers"},
      {"nameless and unknown volumes skipped", {"", "\\", "Q:\\", "D:\\"}, "D:\\Windows\\System32\\drivers"},
      {"none", {"C:\\", ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<virel::StorageDiskVolume> volumes;
    for (const auto& name : c.volumes) volumes.push_back(volume(name));
    EXPECT_EQ(find_windows_drivers_path(volumes), c.proposed);
  }
}

TEST_F(DriverInstallTest, OnlyADrivePathGivesTheToolItsImage) {
  struct Case {
    const char* path;
    std::optional<std::string> root;
  } cases[] = {
      {"D:\\Windows\\System32\\drivers", "D:"},
      {"d:\\", "d:"},
      {"E:", "E:"},
      {"C:/Windows", "C:"},
      {"\\\\server\\share\\Windows", std::nullopt},
      {"D:Windows", std::nullopt},
      {"\"D:\" & x", std::nullopt},
      {"", std::nullopt},
      {"1:\\", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(windows_root(c.path), c.root);
  }
  EXPECT_EQ(add_driver_command("D:", "E:\\a&b \"c\""),
            (std::vector<std::string>{"dism", "/image:D:", "/add-driver", "/driver:E:\\a&b \"c\"", "/forceunsigned",
                                      "/recurse"}));
  EXPECT_TRUE(is_existing_folder("D:\\Windows"));
  EXPECT_FALSE(is_existing_folder("D:\\Windows\\none"));
  EXPECT_FALSE(is_existing_folder(""));
}

} // namespace
} // namespace bootmedia
