#include "common/app_environment.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/media_log_folder.h"
#include "platform/machine.h"
#include "platform/testing/temp_folder.h"

namespace virel {
namespace {

namespace fs = std::filesystem;

class AppEnvironmentTest : public ::testing::Test {
protected:
  void SetUp() override {
    platform::set_machine_folder(machine_.string());
    testing_hooks::reset_is_winpe();
  }
  void TearDown() override {
    platform::set_machine_folder("");
    testing_hooks::reset_is_winpe();
  }
  void write_state(const std::string& json) {
    std::ofstream(machine_ / "state.json", std::ios::binary | std::ios::trunc) << json;
  }

  testing::TempFolder temp_{"dxq-appenv-"};
  const fs::path machine_ = temp_.path();
};

TEST_F(AppEnvironmentTest, WinpeIsTheWritableMiniNtKey) {
  struct Case {
    const char* name;
    const char* state;
    bool expected;
  } cases[] = {
      {"no key", R"({"registry": {"HKLM\\System\\ControlSet001\\Control": {}}})", false},
      {"key", R"({"registry": {"HKEY_LOCAL_MACHINE\\System\\ControlSet001\\Control\\MiniNT": {}}})", true},
      {"key under another root", R"({"registry": {"HKCU\\System\\ControlSet001\\Control\\MiniNT": {}}})", false},
      {"read-only key",
       R"({"registry": {"HKLM\\System\\ControlSet001\\Control\\MiniNT": {}},
           "registry_read_only": ["HKLM\\System\\ControlSet001\\Control\\MiniNT"]})",
       false},
      {"unreadable state", "{", false},
  };
  for (const auto& c : cases) {
    write_state(c.state);
    testing_hooks::reset_is_winpe();
    EXPECT_EQ(is_winpe(), c.expected) << c.name;
  }
  platform::set_machine_folder("");
  testing_hooks::reset_is_winpe();
  EXPECT_FALSE(is_winpe()) << "host";
}

TEST_F(AppEnvironmentTest, WinpeAnswerIsKeptForTheProcess) {
  write_state(R"({"registry": {"HKLM\\System\\ControlSet001\\Control\\MiniNT": {}}})");
  EXPECT_TRUE(is_winpe());
  write_state("{}");
  EXPECT_TRUE(is_winpe());
  testing_hooks::reset_is_winpe();
  EXPECT_FALSE(is_winpe());
}

TEST_F(AppEnvironmentTest, MediaLogFolder) {
  struct Volume {
    const char* folder;
    const char* label;
    bool exists;
    bool has_logs;
    bool usb = true;   // on disk 1 (USB bus), else on disk 0 (SATA)
    bool named = true; // has a drive letter
  };
  struct Case {
    const char* name;
    std::vector<Volume> volumes;
    const char* expected; // the volume folder whose pemvo_logs is returned; "" for none
  } cases[] = {
      {"no volumes", {}, ""},
      {"no medium", {{"c", "Windows", true, false}, {"d", "zuvirer-lower", true, false}}, ""},
      {"existing folder", {{"c", "DATA", true, true}, {"d", "ZUVIRER-BOOT", true, false}}, "c"},
      {"medium by label", {{"c", "DATA", true, false}, {"d", "ZUVIRER-BOOT", true, false}}, "d"},
      {"label inside", {{"c", "MY ZUVIRER-2", true, false}}, "c"},
      {"first in order wins", {{"c", "ZUVIRER-A", true, false}, {"d", "", true, true}}, "c"},
      {"unwritable medium skipped", {{"gone", "ZUVIRER-A", false, false}, {"d", "ZUVIRER-B", true, false}}, "d"},
      {"fixed disk ignored", {{"c", "ZUVIRER-X", true, false, false}, {"d", "DATA", true, false}}, ""},
      {"fixed disk's folder ignored", {{"c", "DATA", true, true, false}, {"d", "ZUVIRER-B", true, false}}, "d"},
      {"nameless volume skipped", {{"c", "ZUVIRER-X", true, true, true, false}, {"d", "ZUVIRER-B", true, false}}, "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string volumes;
    char letter = 'E';
    for (const auto& v : c.volumes) {
      const fs::path root = machine_ / "case" / v.folder;
      fs::remove_all(root);
      if (v.exists) fs::create_directories(root);
      if (v.has_logs) fs::create_directories(root / "pemvo_logs");
      if (!volumes.empty()) volumes += ",";
      volumes += std::string(R"({"folder": "case/)") + v.folder + R"(", "label": ")" + v.label + R"(", )" +
                 R"("extents": [{"disk": )" + (v.usb ? "1" : "0") + R"(, "offset": 1048576, "length": 1048576}])";
      if (v.named) volumes += std::string(R"(, "mount_paths": [")") + letter++ + R"(:\\"])";
      volumes += "}";
    }
    // Blank images: the disks the volumes' extents name, with no partitions.
    for (const char* image : {"disk0.img", "disk1.img"}) {
      std::ofstream(machine_ / image, std::ios::binary | std::ios::trunc).close();
      fs::resize_file(machine_ / image, 4 << 20);
    }
    write_state(R"({"disks": [{"number": 0}, {"number": 1, "bus_type": 7, "removable_media": true}], )"
                R"("volumes": [)" +
                volumes + "]}");

    const std::string found = find_media_log_folder();
    if (*c.expected == '\0') {
      EXPECT_EQ(found, "");
    } else {
      const fs::path expected = machine_ / "case" / c.expected / "pemvo_logs";
      EXPECT_EQ(found, expected.string());
      EXPECT_TRUE(fs::is_directory(expected));
    }
    fs::remove_all(machine_ / "case");
  }
}

TEST_F(AppEnvironmentTest, MediaLogFolderWithUnreadableVolumes) {
  write_state(R"({"volumes": [{"label": "ZUVIRER-X"}]})");
  EXPECT_EQ(find_media_log_folder(), "");
}

} // namespace
} // namespace virel
