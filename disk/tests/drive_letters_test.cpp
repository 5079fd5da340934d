#include "disk/drive_letters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk/tests/logged_lines.h"
#include "platform/machine.h"
#include "platform/testing/disk_image_tools.h"

namespace virel {
namespace {

constexpr const char* kData = "\\\\?\\Volume{6a5f3e2d-1c0b-4a98-8776-655443322110}";
constexpr const char* kOther = "\\\\?\\Volume{7b6f4e3d-2d1c-4b09-9887-766554433221}";

// A state.json volume on no disk, with its mount paths (JSON strings).
std::string volume(const std::string& id, const std::vector<std::string>& mounts) {
  std::string list;
  for (const auto& mount : mounts) list += (list.empty() ? "\"" : ", \"") + mount + "\"";
  std::string escaped;
  for (char c : id) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return "{\"name\": \"" + escaped + "\\\\\", \"total_bytes\": 1, \"free_bytes\": 1, \"mount_paths\": [" + list + "]}";
}

class DriveLettersTest : public platform::disk_testing::MachineFolderTest {
protected:
  void volumes(const std::vector<std::string>& entries, const std::string& extra = "") {
    std::string list;
    for (const auto& entry : entries) list += (list.empty() ? "" : ", ") + entry;
    write_state("{\"volumes\": [" + list + "]" + extra + "}");
  }
  std::vector<std::string> mounts(const std::string& id) {
    std::vector<std::string> paths;
    uint32_t needed = 0;
    EXPECT_EQ(platform::current_machine()->get_volume_path_names(id + "\\", 1023, paths, needed), 0);
    return paths;
  }
  StorageLayout layout_with(const std::string& id, const std::string& name) {
    StorageLayout layout;
    StorageDiskVolume record;
    record.id = id;
    record.name = name;
    layout.volumes.push_back(record);
    return layout;
  }
};

TEST_F(DriveLettersTest, FreeLetterIsTheFirstFromCThatNoDriveUses) {
  struct Case {
    std::vector<std::string> used;
    std::string free;
  };
  std::vector<std::string> all;
  for (char c = 'C'; c <= 'Z'; ++c) all.push_back(std::string(1, c) + ":\\\\");
  const std::vector<Case> cases = {
      {{"C:\\\\", "D:\\\\"}, "E"},
      {{"C:\\\\", "D:\\\\", "F:\\\\"}, "E"},
      {{"F:\\\\", "E:\\\\", "D:\\\\", "C:\\\\"}, "G"},
      {{"A:\\\\"}, "C"},
      {{"C:\\\\Mounts\\\\X\\\\"}, "C"}, // a folder mount takes no letter
      {all, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> entries;
    for (size_t i = 0; i < c.used.size(); ++i) {
      entries.push_back(
          volume("\\\\?\\Volume{00000000-0000-4000-8000-0000000000" + std::to_string(10 + i) + "}", {c.used[i]}));
    }
    volumes(entries);
    EXPECT_EQ(find_free_drive_letter(), c.free) << (c.used.empty() ? "" : c.used[0]);
  }
}

TEST_F(DriveLettersTest, AVolumeMovesToTheLetterAndLosesItsOtherMountPoints) {
  volumes({volume(kData, {"D:\\\\", "C:\\\\Mnt\\\\Data\\\\"}), volume(kOther, {"F:\\\\"})});
  EXPECT_TRUE(assign_drive_letter(layout_with(kData, "D:\\"), "E:\\", kData));
  EXPECT_EQ(mounts(kData), std::vector<std::string>{"E:\\"});
  EXPECT_EQ(mounts(kOther), std::vector<std::string>{"F:\\"});

  // Already there: nothing removed.
  testing::LogCapture log;
  EXPECT_TRUE(assign_drive_letter(layout_with(kData, "E:\\"), "E:\\", kData));
  EXPECT_EQ(testing::logged(log, 'I').at(0).message, std::string("letter E:\\ already assigned to volume ") + kData);
  EXPECT_EQ(mounts(kData), std::vector<std::string>{"E:\\"});

  // Not in the layout: nothing touched.
  EXPECT_FALSE(assign_drive_letter(layout_with(kOther, "F:\\"), "G:\\", kData));
  EXPECT_EQ(mounts(kData), std::vector<std::string>{"E:\\"});

  // A letter another volume holds is refused; the old letter is gone by then.
  EXPECT_FALSE(assign_drive_letter(layout_with(kData, "E:\\"), "F:\\", kData));
  EXPECT_TRUE(mounts(kData).empty());
}

TEST_F(DriveLettersTest, EveryMountPointGoesAndAFailedOneDoesNotStopTheOthers) {
  // Each round's fault is a new entry (another error), so its calls count afresh.
  for (const auto& [suffix, code] : std::vector<std::pair<std::string, int32_t>>{{"", 5}, {"\\", 19}}) {
    SCOPED_TRACE(suffix);
    volumes({volume(kData, {"D:\\\\", "C:\\\\Mnt\\\\A\\\\", "C:\\\\Mnt\\\\B\\\\"})},
            fmt::format(R"(, "faults": [{{"interface": "volume", "operation": "delete_mount_point", "call": 2,
                                          "error": {}}}])",
                        code));
    testing::LogCapture log;
    delete_volume_mount_points(kData + suffix);
    EXPECT_EQ(mounts(kData), std::vector<std::string>{"C:\\Mnt\\A\\"});
    const auto errors = testing::logged(log, 'E');
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, std::string("unable to delete mount point C:\\Mnt\\A\\ for ") + kData + "\\ " +
                                     testing::error_text(code));
  }
  testing::LogCapture log;
  delete_volume_mount_points("");
  EXPECT_EQ(testing::logged(log, 'E').at(0).message, "unable to delete volume mount for empty volume");
}

} // namespace
} // namespace virel
