/*
 * Checks the expansion of %NAME% texts against a lookup of its own, then the path names and the
 * environment that a simulated machine reports. The machine tests take the state from JSON, which
 * has to be written before current_machine() is asked for.
 */
#include "platform/volumes.h"

#include <gtest/gtest.h>

#include "platform/testing/disk_image_tools.h"
#include "platform/win_error.h"

namespace platform {
namespace {

TEST(EnvironmentExpansionTest, KnownNamesAreReplacedTheRestStays) {
  auto lookup = [](const std::string& name) -> std::optional<std::string> {
    if (name == "A") return "x";
    if (name == "Empty") return "";
    return std::nullopt;
  };
  struct Case {
    std::string text;
    std::string expanded;
  };
  // An unknown name gives back only its opening percent sign and text, so its closing one can
  // still open the next: in "a%B%A%", B is unknown, then "%A%" is found and the result is "a%Bx".
  const Case cases[] = {
      {"%A%\\b", "x\\b"}, {"%A%%A%", "xx"},  {"%B%\\%A%", "%B%\\x"}, {"100%", "100%"},
      {"%%A%", "%x"},     {"%Empty%y", "y"}, {"a%B%A%", "a%Bx"},     {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_environment_text(c.text, lookup), c.expanded) << c.text;
}

class VolumePathNamesTest : public disk_testing::MachineFolderTest {};

TEST_F(VolumePathNamesTest, MountPathsComeDriveLettersFirstWithWindowsBufferRules) {
  // The state lists a folder path first, a lower-case letter and a forward slash; the answer below
  // has the drives first in their listed order, upper-case, and each path ending in a backslash.
  write_state(R"({"volumes": [
      {"folder": "a"},
      {"name": "\\\\?\\Volume{b}\\", "folder": "b", "mount_paths": ["C:\\Mounts\\B", "e:\\", "D:/"]}],
      "environment": {"ProgramData": "C:\\ProgramData"}})");
  const auto machine = current_machine();
  std::vector<std::string> paths;
  uint32_t needed = 0;
  // "E:\" "D:\" "C:\Mounts\B\" each terminated, then one more: 4+4+13+1.
  EXPECT_EQ(machine->get_volume_path_names("\\\\?\\volume{B}\\", 21, paths, needed), kErrorMoreData);
  EXPECT_EQ(needed, 22u);
  EXPECT_TRUE(paths.empty());
  EXPECT_EQ(machine->get_volume_path_names("\\\\?\\Volume{b}\\", 22, paths, needed), kErrorSuccess);
  EXPECT_EQ(paths, (std::vector<std::string>{"E:\\", "D:\\", "C:\\Mounts\\B\\"}));
  EXPECT_EQ(machine->get_volume_path_names("\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", 260, paths, needed),
            kErrorSuccess);
  EXPECT_TRUE(paths.empty());
  // No entry carries this name, which is an error, unlike the success with an empty list just
  // above.
  EXPECT_EQ(machine->get_volume_path_names("\\\\?\\Volume{c}\\", 260, paths, needed), kErrorFileNotFound);
  EXPECT_EQ(machine->expand_environment_strings("%programdata%\\FSLogix"), "C:\\ProgramData\\FSLogix");
}

} // namespace
} // namespace platform
