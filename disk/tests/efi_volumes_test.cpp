#include "disk/efi_volumes.h"

#include <gtest/gtest.h>

#include "disk/tests/logged_lines.h"
#include "platform/testing/disk_image_tools.h"

namespace virel {
namespace {

using testing::logged;
using testing::LogLine;

StoragePartition esp(const std::string& guid, uint64_t start) {
  StoragePartition p;
  p.style = static_cast<int32_t>(kPartitionStyleGpt);
  p.type = kEfiSystemPartitionType;
  p.guid = guid;
  p.start_offset = start;
  p.length = 100 << 20;
  return p;
}

StorageDisk disk(uint32_t number, std::vector<StoragePartition> partitions) {
  StorageDisk d;
  d.disk_number = number;
  d.partitions = std::move(partitions);
  return d;
}

// A machine that lists no volume: every EFI volume must come from its
// partition.
class EfiVolumesTest : public platform::disk_testing::MachineFolderTest {};

TEST_F(EfiVolumesTest, FallbackRecordsGoFirstOnlyForTheFirstEspOfGptDisks) {
  write_state("{}");
  StoragePartition mbr_system;
  mbr_system.style = static_cast<int32_t>(kPartitionStyleMbr);
  mbr_system.type = "7";
  mbr_system.boot = true;
  StorageLayout layout;
  layout.physical_disks = {disk(0, {esp("{aaaaaaaa-0000-0000-0000-000000000001}", 1 << 20),
                                    esp("{aaaaaaaa-0000-0000-0000-000000000002}", 200 << 20)}),
                           disk(1, {mbr_system}), disk(2, {esp("{cccccccc-0000-0000-0000-000000000003}", 2 << 20)}),
                           disk(3, {esp("{dddddddd-0000-0000-0000-000000000004}", 1 << 20)})};
  StorageDiskVolume listed;
  listed.id = "\\\\?\\Volume{dddddddd-0000-0000-0000-000000000004}";
  layout.volumes = {listed};
  testing::LogCapture log;
  add_missing_efi_volumes({}, {}, layout);

  ASSERT_EQ(layout.volumes.size(), 3u);
  const auto& later = layout.volumes[0];
  EXPECT_EQ(later.id, "\\\\?\\Volume{cccccccc-0000-0000-0000-000000000003}");
  EXPECT_EQ(later.disk_extents, (std::vector<StorageDiskVolumeExtent>{{2, 2u << 20, 100u << 20}}));
  EXPECT_EQ(later.location, "Disk 2");
  EXPECT_EQ(later.file_system, "FAT32");
  EXPECT_EQ(later.size, 100u << 20);
  EXPECT_TRUE(later.added_using_partition);
  EXPECT_FALSE(later.multipart);
  EXPECT_EQ(layout.volumes[1].id, "\\\\?\\Volume{aaaaaaaa-0000-0000-0000-000000000001}");
  EXPECT_EQ(layout.volumes[2], listed);

  std::vector<LogLine> info = logged(log, 'I');
  EXPECT_EQ(info, (std::vector<LogLine>{
                      {'I',
                       "EFI partition volume was not added in gather_volumes_information for disk: 0. So adding "
                       "\\\\?\\Volume{aaaaaaaa-0000-0000-0000-000000000001}\\"},
                      {'I', "adding by using EFI partition"},
                      {'I',
                       "adding volume: \\\\?\\Volume{aaaaaaaa-0000-0000-0000-000000000001} filesystem: FAT32 "
                       "multipart: N path <> label: <>"},
                      {'I',
                       "EFI partition volume was not added in gather_volumes_information for disk: 2. So adding "
                       "\\\\?\\Volume{cccccccc-0000-0000-0000-000000000003}\\"},
                      {'I', "adding by using EFI partition"},
                      {'I',
                       "adding volume: \\\\?\\Volume{cccccccc-0000-0000-0000-000000000003} filesystem: FAT32 "
                       "multipart: N path <> label: <>"}}));
}

} // namespace
} // namespace virel
