#include "disk/volume_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/process.h"
#include "platform/testing/disk_image_tools.h"

namespace virel {
namespace {

using platform::disk_testing::quoted;
using platform::disk_testing::run;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr const char* kFirst = "\\\\?\\Volume{6a5f3e2d-1c0b-4a98-8776-655443322110}";
constexpr const char* kSecond = "\\\\?\\Volume{7b6f4e3d-2d1c-4b09-9887-766554433221}";

// Records every command and hands it on to the machine's tools.
class RecordingRunner {
public:
  RecordingRunner() : saved_(command_runner) {
    command_runner = [this](const std::vector<std::string>& command, uint32_t& exit_code) {
      commands.push_back(command);
      return saved_(command, exit_code);
    };
  }
  ~RecordingRunner() { command_runner = saved_; }
  RecordingRunner(const RecordingRunner&) = delete;
  RecordingRunner& operator=(const RecordingRunner&) = delete;

  std::vector<std::vector<std::string>> commands;

private:
  CommandRunner saved_;
};

class VolumeFormatTest : public platform::disk_testing::MachineFolderTest {
protected:
  void SetUp() override {
    MachineFolderTest::SetUp();
    write_state(R"({"disks": [{"number": 0}]})");
    const auto path = make_image(0, 256 * kMiB);
    int status = 0;
    run("sgdisk -o -n 1:2048:+100M -u 1:6A5F3E2D-1C0B-4A98-8776-655443322110 -t 1:0700 -n 2:0:+100M -t 2:0700"
        " -u 2:7B6F4E3D-2D1C-4B09-9887-766554433221 " +
            quoted(path),
        &status);
    ASSERT_EQ(status, 0);
  }
  // The partition's bytes cut out of the image, as a file of their own.
  std::string cut(int number) {
    const auto out = folder_ / fmt::format("cut{}.img", number);
    const uint64_t skip = number == 1 ? 1 : 101;
    run(fmt::format("dd if={} of={} bs=1M skip={} count=100", quoted(image(0)), quoted(out), skip));
    return quoted(out);
  }
};

TEST_F(VolumeFormatTest, Fat32AndNtfsLandInThePartitionAndCheckClean) {
  RecordingRunner runner;
  ASSERT_TRUE(format_volume("FAT32", std::string(kFirst) + "\\"));
  ASSERT_TRUE(format_volume("NTFS", kSecond));
  const std::vector<std::vector<std::string>> wanted = {{"format", kFirst, "/FS:FAT32", "/X", "/Q", "/y"},
                                                        {"format", kSecond, "/FS:NTFS", "/X", "/Q", "/y"}};
  EXPECT_EQ(runner.commands, wanted);

  const std::string fat = cut(1);
  const std::string probed_fat = run("blkid -p " + fat);
  EXPECT_NE(probed_fat.find("TYPE=\"vfat\""), std::string::npos) << probed_fat;
  EXPECT_NE(probed_fat.find("VERSION=\"FAT32\""), std::string::npos) << probed_fat;
  int status = -1;
  run("fsck.fat -n " + fat, &status);
  EXPECT_EQ(status, 0);

  const std::string ntfs = cut(2);
  const std::string probed_ntfs = run("blkid -p " + ntfs);
  EXPECT_NE(probed_ntfs.find("TYPE=\"ntfs\""), std::string::npos) << probed_ntfs;
  run("ntfsfix -n " + ntfs, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(run("sgdisk -v " + quoted(image(0))).find("No problems found."), std::string::npos);

  // And back: the first partition from FAT32 to NTFS, no FAT left showing.
  ASSERT_TRUE(format_volume("NTFS", kFirst));
  const std::string again = run("blkid -p " + cut(1));
  EXPECT_NE(again.find("TYPE=\"ntfs\""), std::string::npos) << again;
}

TEST_F(VolumeFormatTest, RefusedNamesAndPathsRunNothing) {
  RecordingRunner runner;
  for (const char* name : {"fat32", "Ntfs", "exFAT", "FAT32 ", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(format_volume(name, kFirst));
  }
  EXPECT_FALSE(format_volume("FAT32", ""));
  EXPECT_TRUE(runner.commands.empty());
}

TEST_F(VolumeFormatTest, OnlyOneTrailingBackslashGoesAndOnlyTheExitCodeCounts) {
  RecordingRunner runner;
  EXPECT_TRUE(format_volume("FAT32", std::string(kFirst) + "\\\\")); // format takes the path with its backslash
  ASSERT_EQ(runner.commands.size(), 1u);
  EXPECT_EQ(runner.commands[0][1], std::string(kFirst) + "\\");

  write_state(R"({"disks": [{"number": 0}], "faults": [{"interface": "tool", "operation": "format", "error": 4}]})");
  EXPECT_FALSE(format_volume("NTFS", kFirst));
  EXPECT_EQ(run("blkid -p " + cut(1)).find("ntfs"), std::string::npos);
}

} // namespace
} // namespace virel
