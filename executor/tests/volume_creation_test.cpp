// What a created volume holds: the file system of an ad-hoc volume, found
// by blkid at the partition's offset, and the Windows folder of a Windows
// volume created without a restore, listed by ntfsls.
#include <gtest/gtest.h>

#include <string>

#include "common/testing/fake_clock.h"
#include "common/tests/log_capture.h"
#include "executor/windows_action_executor.h"
#include "platform/testing/disk_image_tools.h"

namespace ImageRestoreLib {
namespace {

namespace fs = std::filesystem;
using platform::disk_testing::quoted;
using platform::disk_testing::run;

constexpr uint64_t kMiB = 1024 * 1024;

class VolumeCreationTest : public platform::disk_testing::MachineFolderTest {
protected:
  void SetUp() override {
    MachineFolderTest::SetUp();
    clock_.set_auto_advance(true);
    write_state(R"({"disks": [{"number": 0}]})");
  }
  virel::FakeClock clock_;
};

TEST_F(VolumeCreationTest, AdHocVolumesAreFormattedAndWindowsVolumesGetTheirFolder) {
  struct Case {
    const char* name;
    bool gpt;
    std::string file_system;
    bool adhoc, windows, without_restore;
    std::string blkid_type; // "" for none
    bool windows_folder;
  };
  const std::vector<Case> cases = {
      {"GPT, ad-hoc FAT32", true, "FAT32", true, false, false, "vfat", false},
      {"MBR, ad-hoc FAT32", false, "FAT32", true, false, false, "vfat", false},
      {"GPT, ad-hoc NTFS Windows volume without a restore", true, "NTFS", true, true, true, "ntfs", true},
      {"GPT, Windows volume restored later", true, "NTFS", false, true, false, "", false},
      {"GPT, unformatted Windows volume without a restore", true, "NTFS", false, true, true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An MBR disk of 4 GB or more: a smaller one starts at 64 KiB, which
    // the simulated table writer does not take yet.
    make_image(0, c.gpt ? 100 * kMiB : 5ull * 1024 * kMiB);
    int status = 0;
    run((c.gpt ? std::string("sgdisk -o ") : std::string("printf 'label: dos\\n' | sfdisk -q ")) + quoted(image(0)),
        &status);
    ASSERT_EQ(status, 0);
    WindowsActionExecutor executor(clock_);
    virel::StorageDisk disk;
    disk.style = c.gpt ? 1 : 0;
    ASSERT_TRUE(executor.format_disk({}, FormatDiskAction(disk, c.gpt ? 1 : 0)).succeeded);
    AllocateVolumeAction allocate(0, 40 * kMiB, c.adhoc);
    ASSERT_TRUE(executor.allocate_volume({}, allocate).succeeded);
    const uint64_t offset =
        find_execution_info<AllocateVolumeActionExecutionInfo>(executor.execution_info(), allocate.id)->offset;
    virel::StorageDiskVolume source;
    source.file_system = c.file_system;
    source.is_adhoc_partition = c.adhoc;
    source.windows_disk = c.windows;
    // The partition is modelled on the backed-up one: a basic data or a
    // FAT32 (LBA) entry.
    virel::StoragePartition model;
    model.style = c.gpt ? 1 : 0;
    model.type = c.gpt ? "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}" : "12";
    if (c.gpt) model.guid = "{6a5f3e2d-1c0b-4a98-8776-655443322110}";
    CreateVolumeAction create(allocate.id, true, model, source, "");
    create.is_without_restore = c.without_restore;
    virel::testing::LogCapture log;
    const ActionResult result = executor.create_volume({}, create);
    ASSERT_TRUE(result.succeeded) << result.code << " " << result.message << "\n" << log.text();
    if (c.gpt) {
      EXPECT_NE(run("sgdisk -v " + quoted(image(0))).find("No problems found."), std::string::npos);
    } else {
      EXPECT_NE(run("sfdisk -V " + quoted(image(0))).find("No errors detected."), std::string::npos);
    }
    const std::string type = run(fmt::format("blkid -p -O {} -o value -s TYPE {}", offset, quoted(image(0))));
    EXPECT_EQ(type, c.blkid_type.empty() ? "" : c.blkid_type + "\n");
    if (c.file_system == "NTFS" && !c.blkid_type.empty()) {
      const fs::path cut = folder_ / "cut.ntfs";
      run(fmt::format("dd if={} of={} bs=1M skip={} count=40 status=none", quoted(image(0)), quoted(cut),
                      offset / kMiB));
      const std::string listing = run("ntfsls " + quoted(cut));
      EXPECT_EQ(listing.find("Windows") != std::string::npos, c.windows_folder) << listing;
    }
    EXPECT_EQ(log.count("failed to create windows directory"),
              c.windows && c.without_restore && !c.windows_folder ? 1u : 0u);
  }
}

} // namespace
} // namespace ImageRestoreLib
