#include "disk/adhoc_boot_partition.h"

#include <regex>

#include <gtest/gtest.h>

#include "disk/tests/layout_test_data.h"
#include "disk/tests/log_lines.h"

namespace virel {
namespace {

using Maker = AdhocPartitionResult (*)(uint32_t, StoragePartition&, StorageDiskVolumeExtent&, StorageDiskVolume&,
                                       uint64_t);

bool is_uuid_text(const std::string& text) {
  static const std::regex pattern("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, pattern);
}

TEST(AdhocBootPartition, RecordsOfTheGptMaker) {
  StoragePartition partition;
  StorageDiskVolumeExtent extent;
  StorageDiskVolume volume;
  const AdhocPartitionResult result = create_adhoc_gpt_boot_partition(3, partition, extent, volume, 549 * 1048576ULL);
  ASSERT_TRUE(is_uuid_text(result.guid)) << result.guid;
  EXPECT_EQ(result.length, 575668224);

  StoragePartition p;
  p.guid = result.guid;
  p.name = "EFI system partition";
  p.length = 575668224;
  p.style = 1;
  p.type = "{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}";
  p.recognized_partition = true;
  EXPECT_EQ(partition, p);
  EXPECT_EQ(extent, (StorageDiskVolumeExtent{3, 0, 575668224}));
  StorageDiskVolume v;
  v.id = "\\\\?\\Volume{" + result.guid + "}";
  v.size = 575668224;
  v.serial_number = 0x1234ABCD;
  v.file_system = "FAT32";
  v.partitionStyle = "GPT";
  v.location = "Disk 3";
  v.is_adhoc_partition = true;
  v.disk_extents = {extent};
  EXPECT_EQ(volume, v);
}

TEST(AdhocBootPartition, RecordsOfTheMbrMaker) {
  StoragePartition partition;
  StorageDiskVolumeExtent extent;
  StorageDiskVolume volume;
  const AdhocPartitionResult result = create_adhoc_mbr_boot_partition(0, partition, extent, volume, 549 * 1048576ULL);
  ASSERT_TRUE(is_uuid_text(result.guid)) << result.guid;
  EXPECT_EQ(result.length, 575668224);

  StoragePartition p;
  p.name = "MBR system partition";
  p.length = 575668224;
  p.style = 0;
  p.type = "7";
  p.boot = true;
  p.recognized_partition = true;
  EXPECT_EQ(partition, p); // and so an empty guid
  EXPECT_EQ(extent, (StorageDiskVolumeExtent{0, 0, 575668224}));
  StorageDiskVolume v;
  v.id = "\\\\?\\Volume{" + result.guid + "}";
  v.size = 575668224;
  v.serial_number = 305441741;
  v.file_system = "NTFS";
  v.label = "System Reserved";
  v.label_wide = u"System Reserved";
  v.partitionStyle = "MBR";
  v.location = "Disk 0";
  v.is_adhoc_partition = true;
  v.disk_extents = {extent};
  EXPECT_EQ(volume, v);
}

TEST(AdhocBootPartition, StaleRecordsComeBackWithOnlyTheTablesFieldsAndOneExtent) {
  for (Maker maker : {Maker{create_adhoc_gpt_boot_partition}, Maker{create_adhoc_mbr_boot_partition}}) {
    const StorageLayout stale = testing::three_disk_layout();
    StoragePartition partition = stale.physical_disks[0].partitions[0];
    StorageDiskVolumeExtent extent{9, 9, 9};
    StorageDiskVolume volume = stale.volumes[0];
    volume.disk_extents.push_back({7, 7, 7});
    StoragePartition fresh_partition;
    StorageDiskVolumeExtent fresh_extent;
    StorageDiskVolume fresh_volume;
    const AdhocPartitionResult a = maker(1, partition, extent, volume, 4096);
    const AdhocPartitionResult b = maker(1, fresh_partition, fresh_extent, fresh_volume, 4096);
    partition.guid = fresh_partition.guid;
    volume.id = fresh_volume.id;
    EXPECT_EQ(partition, fresh_partition);
    EXPECT_EQ(extent, fresh_extent);
    EXPECT_EQ(volume, fresh_volume);
    EXPECT_EQ(volume.disk_extents.size(), 1u);
    EXPECT_NE(a.guid, b.guid); // two calls, two UUIDs
  }
}

TEST(AdhocBootPartition, SizesOf4GiBAndMoreKeepTheLowBitsInTheResult) {
  StoragePartition partition;
  StorageDiskVolumeExtent extent;
  StorageDiskVolume volume;
  const uint64_t size = (uint64_t{1} << 32) + 1048576;
  const AdhocPartitionResult result = create_adhoc_gpt_boot_partition(0, partition, extent, volume, size);
  EXPECT_EQ(result.length, 1048576);
  EXPECT_EQ(partition.length, size);
  EXPECT_EQ(volume.size, size);
  EXPECT_EQ(create_adhoc_mbr_boot_partition(0, partition, extent, volume, 0xFFFFFFFFULL).length, -1);
}

TEST(AdhocBootPartition, LogsTheRecordsAsCompactJson) {
  testing::LogCapture log;
  StoragePartition partition;
  StorageDiskVolumeExtent extent;
  StorageDiskVolume volume;
  const AdhocPartitionResult result = create_adhoc_mbr_boot_partition(2, partition, extent, volume, 1048576);
  const std::string id = "\\\\\\\\?\\\\Volume{" + result.guid + "}"; // as a JSON string holds it
  const std::string expected =
      "Creating ADHOC, MBR, Boot Partition\n"
      "ADHOC Dataspects:\nStoragePartition:\n"
      R"({"attributes":0,"boot":true,"guid":"","hidden_sectors":0,"length":1048576,"name":"MBR system partition",)"
      R"("number":0,"recognized_partition":true,"start_offset":0,"style":0,"type":"7"})"
      "StorageDiskVolumeExtent:\n"
      R"({"disk_number":2,"length":1048576,"start_offset":0})"
      "StorageDiskVolume:\n"
      R"({"added_using_partition":false,"asr":false,"disk_extents":[{"disk_number":2,"length":1048576,"start_offset":0}],)"
      R"("file_system":"NTFS","fs_flags":0,"fs_major_version":0,"fs_minor_version":0,"id":")" +
      id +
      R"(","is_adhoc_partition":true,"label":"System Reserved","label_wide":"System Reserved","location":"Disk 2",)"
      R"("multipart":false,"name":"","partitionStyle":"MBR","serial_number":305441741,"size":1048576,)"
      R"("windows_disk":false})"
      "\n";
  // Two records at info; the second runs over several lines of the file.
  const std::vector<testing::LogLine> lines = testing::log_lines(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], (testing::LogLine{'I', "Creating ADHOC, MBR, Boot Partition"}));
  EXPECT_EQ(lines[1], (testing::LogLine{'I', "ADHOC Dataspects:"}));
  const std::string text = log.text();
  const std::string tail = expected.substr(expected.find("ADHOC Dataspects"));
  EXPECT_NE(text.find(tail), std::string::npos) << text;
}

} // namespace
} // namespace virel
