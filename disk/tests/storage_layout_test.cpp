#include "disk/storage_layout.h"

#include <limits>

#include <gtest/gtest.h>

#include "disk/tests/layout_test_data.h"

namespace virel {
namespace {

TEST(StorageLayoutModel, DefaultLayoutIsBackupTypeOneAndEmpty) {
  const StorageLayout layout;
  EXPECT_EQ(layout.backup_type, 1);
  EXPECT_TRUE(layout.machine_uuid.empty());
  EXPECT_TRUE(layout.physical_disks.empty());
  EXPECT_TRUE(layout.volumes.empty());
}

TEST(StorageLayoutModel, UnallocatedSpaceNeverWraps) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const struct {
    const char* what;
    uint64_t size;
    std::vector<uint64_t> lengths;
    uint64_t unallocated;
  } cases[] = {
      {"no partitions", 1000, {}, 1000},
      {"some room left", 1000, {100, 200}, 700},
      {"filled exactly", 1000, {400, 600}, 0},
      {"more than the disk", 1000, {600, 600}, 0},
      {"lengths whose sum wraps past 2^64", 1000, {kMax, 2}, 0},
      {"empty disk", 0, {}, 0},
  };
  for (const auto& c : cases) {
    StorageDisk disk;
    disk.size = c.size;
    for (uint64_t length : c.lengths) {
      StoragePartition partition;
      partition.length = length;
      disk.partitions.push_back(partition);
    }
    EXPECT_EQ(disk.compute_unallocated_space(), c.unallocated) << c.what;
  }
}

TEST(StorageLayoutModel, SizeFromPartitionsLeavesUnallocatedSpace) {
  StorageDisk disk = testing::three_disk_layout().physical_disks[0];
  disk.size_from_partitions();
  EXPECT_EQ(disk.size, 104857600u + 900000000u);
  EXPECT_EQ(disk.unallocated_space, 68884224u);
}

TEST(StorageLayoutModel, StyleNamesAndPartitionKinds) {
  const struct {
    uint32_t style;
    const char* name;
  } names[] = {{0, "MBR"}, {1, "GPT"}, {2, "RAW"}, {7, "RAW"}, {0xFFFFFFFF, "RAW"}};
  for (const auto& c : names) EXPECT_STREQ(partition_style_name(c.style), c.name) << c.style;

  StoragePartition partition;
  partition.style = 1;
  EXPECT_TRUE(partition.is_gpt());
  for (const char* type : {"{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}", "c12a7328-f81f-11d2-ba4b-00a0c93ec93b",
                           "{c12a7328-f81f-11d2-ba4b-00a0c93ec93b} ", ""}) {
    partition.type = type;
    EXPECT_FALSE(partition.is_efi_system_partition()) << type;
  }
  partition.type = "{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}";
  EXPECT_TRUE(partition.is_efi_system_partition());
  partition.style = 0;
  EXPECT_FALSE(partition.is_gpt());
}

TEST(StorageLayoutModel, CopiesAreDeepAndMovesEmptyTheSource) {
  const StorageLayout original = testing::three_disk_layout();
  StorageLayout copy = original;
  copy.physical_disks[0].guid = "{changed}";
  copy.physical_disks[0].partitions[0].name = "changed";
  copy.volumes[0].disk_extents[0].length = 1;
  EXPECT_EQ(original, testing::three_disk_layout());

  StorageDiskVolume volume = original.volumes[0];
  const StorageDiskVolume moved = std::move(volume);
  EXPECT_EQ(moved, original.volumes[0]);
  // NOLINTBEGIN(bugprone-use-after-move): what a moved-from volume holds is the point.
  EXPECT_TRUE(volume.id.empty());
  EXPECT_TRUE(volume.label.empty());
  EXPECT_TRUE(volume.label_wide.empty());
  EXPECT_TRUE(volume.file_system.empty());
  EXPECT_TRUE(volume.name.empty());
  EXPECT_TRUE(volume.location.empty());
  EXPECT_TRUE(volume.partitionStyle.empty());
  EXPECT_TRUE(volume.disk_extents.empty());
  // NOLINTEND(bugprone-use-after-move)

  StorageLayout layout = original;
  StorageLayout taken = std::move(layout);
  EXPECT_EQ(taken, original);
  EXPECT_TRUE(layout.physical_disks.empty()); // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(layout.volumes.empty());        // NOLINT(bugprone-use-after-move)
}

} // namespace
} // namespace virel
