#include "disk/physical_disk_reader.h"

#include <gtest/gtest.h>

#include "disk/drive_layout_trace.h"
#include "disk/tests/logged_lines.h"
#include "platform/testing/disk_image_tools.h"

namespace virel {
namespace {

using platform::disk_testing::braced;
using platform::disk_testing::parted;
using platform::disk_testing::quoted;
using platform::disk_testing::run;
using platform::disk_testing::sgdisk_info;
using platform::disk_testing::sha256;
using testing::error_text;
using testing::logged;
using testing::LogLine;

constexpr uint64_t kMiB = 1024 * 1024;

class PhysicalDiskReaderTest : public platform::disk_testing::MachineFolderTest {
protected:
  void make_table(uint32_t number, uint64_t size, const std::string& command_before_image,
                  const std::string& command_after_image = "") {
    const auto path = make_image(number, size);
    int status = 0;
    run(command_before_image + " " + quoted(path) + command_after_image, &status);
    ASSERT_EQ(status, 0) << command_before_image;
  }
  void make_sfdisk(uint32_t number, uint64_t size, const std::string& script) {
    make_table(number, size, "printf '" + script + "' | sfdisk -q");
  }
  bool contains(const std::vector<LogLine>& lines, const LogLine& wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
  }
};

TEST_F(PhysicalDiskReaderTest, DisksReadAsOtherToolsReportThem) {
  write_state(R"({"disks": [{"number": 0}, {"number": 1}, {"number": 2}, {"number": 3, "sector_size": 4096}]})");
  make_table(0, 512 * kMiB,
             "sgdisk -o -U 0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"
             " -n 1:2048:+100M -t 1:EF00 -c 1:'EFI system partition'"
             " -n 2:0:+16M -t 2:0C01 -c 2:'Microsoft reserved partition'"
             " -n 3:0:+200M -t 3:0700 -c 3:'Basic data' -A 3:set:63"
             " -n 4:0:+50M -t 4:2700");
  make_sfdisk(1, 64 * kMiB, "label: dos\\nlabel-id: 0x1234abcd\\n,8M,7,*\\n,8M,c\\n,8M,83\\n,,5\\n,10M,7\\n,,b\\n");
  make_image(2, 16 * kMiB);
  make_table(3, 64 * kMiB, "printf 'g\\nn\\n\\n\\n+16M\\nn\\n\\n\\n+8M\\nw\\n' | fdisk -b 4096");
  std::vector<std::string> before;
  for (uint32_t n = 0; n < 4; ++n) before.push_back(sha256(image(n)));

  StorageLayout layout;
  testing::LogCapture log;
  read_physical_disks(layout, {0, 1, 2, 3});
  for (uint32_t n = 0; n < 4; ++n) EXPECT_EQ(sha256(image(n)), before[n]) << n; // opened for writing, unchanged
  ASSERT_EQ(layout.physical_disks.size(), 4u);

  const StorageDisk& gpt = layout.physical_disks[0];
  EXPECT_EQ(gpt.disk_number, 0u);
  EXPECT_EQ(gpt.style, 1u);
  EXPECT_EQ(gpt.size, 512 * kMiB);
  EXPECT_EQ(gpt.media_type, "Fixed Hard Disk");
  const std::string listing = run("sgdisk -p " + quoted(image(0)));
  const size_t id_at = listing.find("Disk identifier (GUID): ") + 24;
  EXPECT_EQ(gpt.guid, braced(listing.substr(id_at, 36)));
  EXPECT_FALSE(gpt.serial);
  ASSERT_EQ(gpt.partitions_count, 4u);
  ASSERT_EQ(gpt.partitions.size(), 4u);
  uint64_t used = 0;
  for (uint32_t n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    auto info = sgdisk_info(image(0), static_cast<int>(n));
    const StoragePartition& p = gpt.partitions[n - 1];
    const uint64_t first = std::stoull(info["First sector"]);
    EXPECT_EQ(p.number, n);
    EXPECT_EQ(p.style, 1);
    EXPECT_EQ(p.start_offset, first * 512);
    EXPECT_EQ(p.length, (std::stoull(info["Last sector"]) - first + 1) * 512);
    EXPECT_EQ(p.type, braced(info["Partition GUID code"].substr(0, 36)));
    EXPECT_EQ(p.guid, braced(info["Partition unique GUID"]));
    EXPECT_EQ("'" + p.name + "'", info["Partition name"]);
    EXPECT_EQ(p.attributes, std::stoull(info["Attribute flags"], nullptr, 16));
    EXPECT_FALSE(p.boot);
    EXPECT_EQ(p.hidden_sectors, 0u);
    used += p.length;
  }
  EXPECT_TRUE(gpt.partitions[0].is_efi_system_partition());
  EXPECT_EQ(gpt.partitions[2].attributes, uint64_t{1} << 63);
  EXPECT_EQ(gpt.unallocated_space, gpt.size - used);

  const StorageDisk& mbr = layout.physical_disks[1];
  EXPECT_EQ(mbr.style, 0u);
  EXPECT_EQ(mbr.serial, 0x1234abcdu);
  EXPECT_FALSE(mbr.guid);
  const auto listed = parted(image(1));
  ASSERT_EQ(listed.size(), 6u);
  ASSERT_EQ(mbr.partitions_count, 5u);
  struct Expected {
    int parted_number;
    const char* type; // the script's hex bytes in decimal
    bool recognized;
  };
  const Expected expected[] = {{1, "7", true}, {2, "12", true}, {3, "131", false}, {5, "7", true}, {6, "11", true}};
  for (uint32_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const StoragePartition& p = mbr.partitions[i];
    const auto& want = listed[expected[i].parted_number - 1];
    EXPECT_EQ(want.number, expected[i].parted_number);
    EXPECT_EQ(p.number, i + 1);
    EXPECT_EQ(p.style, 0);
    EXPECT_EQ(p.start_offset, want.start);
    EXPECT_EQ(p.length, want.size);
    EXPECT_EQ(p.type, expected[i].type);
    EXPECT_EQ(p.boot, want.flags.find("boot") != std::string::npos);
    EXPECT_EQ(p.recognized_partition, expected[i].recognized);
    EXPECT_TRUE(p.guid.empty());
    EXPECT_TRUE(p.name.empty());
  }
  EXPECT_EQ(mbr.partitions[0].hidden_sectors, listed[0].start / 512);
  const auto lines = logged(log);
  const LogLine extended = {
      'D', fmt::format("  !partition w/o number: 5 type <{}> offset <{}> length <{}> hidden {} recognized 0",
                       mbr_partition_type_name(5), listed[3].start, listed[3].size, listed[3].start / 512)};
  EXPECT_TRUE(contains(lines, extended));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const LogLine& l) { return l.message.rfind("  !partition w/o number: 5 ", 0) == 0; }),
            2); // the extended entry and the first EBR's link

  const StorageDisk& raw = layout.physical_disks[2];
  EXPECT_EQ(raw.disk_number, 2u);
  EXPECT_EQ(raw.style, 2u);
  EXPECT_EQ(raw.partitions_count, 0u);
  EXPECT_EQ(raw.unallocated_space, raw.size);
  EXPECT_FALSE(raw.guid);
  EXPECT_FALSE(raw.serial);
  EXPECT_TRUE(contains(lines, {'W',
                               "Disk [ 2 ] does not have a valid partition count, and will be excluded from "
                               "backup operations"}));

  const StorageDisk& big_sectors = layout.physical_disks[3];
  EXPECT_EQ(big_sectors.style, 1u);
  ASSERT_EQ(big_sectors.partitions.size(), 2u);
  EXPECT_EQ(big_sectors.partitions[0].start_offset, kMiB);
  EXPECT_EQ(big_sectors.partitions[0].length, 16 * kMiB);
  EXPECT_EQ(big_sectors.partitions[1].start_offset, 17 * kMiB);
  EXPECT_EQ(big_sectors.partitions[1].length, 8 * kMiB);
}

TEST_F(PhysicalDiskReaderTest, DescriptorDecidesRemovableAndTexts) {
  write_state(R"({"disks": [
    {"number": 0, "bus_type": 7, "removable_media": true, "vendor": "Kingcat", "product": "DataStick"},
    {"number": 1, "bus_type": 7, "vendor": "Sealock", "product": "Portable"},
    {"number": 2, "bus_type": 2, "removable_media": true, "product": "DVD-RW"},
    {"number": 3, "bus_type": 3, "removable_media": true},
    {"number": 4, "bus_type": 7, "removable_media": true, "vendor": "Old", "descriptor_version": 36},
    {"number": 5, "vendor": "Odd", "product": "Offsets", "vendor_offset": 0, "product_offset": 5000},
    {"number": 6, "vendor": "Gone", "bus_type": 7, "removable_media": true}
  ], "faults": [{"interface": "disk", "operation": "descriptor", "disk": 6, "error": 1117}]})");
  for (uint32_t n = 0; n <= 6; ++n) make_image(n, kMiB);
  struct Expected {
    bool removable;
    bool cd_dvd;
    const char* vendor;
    const char* product;
  };
  const Expected expected[] = {
      {true, false, "Kingcat", "DataStick"},
      {false, false, "Sealock", "Portable"},
      {false, true, "", "DVD-RW"},
      {false, true, "", "Simulated Disk"},
      {false, false, "", ""},
      {false, false, "", ""},
      {false, false, "", ""},
  };
  StorageLayout layout;
  testing::LogCapture log(SeverityLevel::trace);
  read_physical_disks(layout, {0, 1, 2, 3, 4, 5, 6});
  ASSERT_EQ(layout.physical_disks.size(), 7u); // descriptor trouble never drops a disk
  for (uint32_t n = 0; n <= 6; ++n) {
    SCOPED_TRACE(n);
    const StorageDisk& disk = layout.physical_disks[n];
    EXPECT_EQ(disk.is_removable, expected[n].removable);
    EXPECT_EQ(disk.is_cd_dvd, expected[n].cd_dvd);
    EXPECT_EQ(disk.vendor_id, expected[n].vendor);
    EXPECT_EQ(disk.product_id, expected[n].product);
  }
  const auto lines = logged(log);
  EXPECT_TRUE(contains(lines, {'D', "CD/DVD-<N> removable-<true>"}));
  EXPECT_TRUE(contains(lines, {'D', "CD/DVD-<Y> removable-<false>"}));
  EXPECT_TRUE(contains(lines, {'E', "STORAGE_DEVICE_DESCRIPTOR is wrong size [36] should be [40]"}));
  EXPECT_TRUE(contains(lines, {'E', "failed to query drive \\\\.\\PHYSICALDRIVE6 properties " + error_text(1117)}));
  EXPECT_TRUE(contains(lines, {'T', fmt::format("DeviceIoControl... bytes returned {} descriptor. Version - 40, "
                                                "sizeof(STORAGE_DEVICE_DESCRIPTOR) - 40",
                                                40 + 8 + 10 + 4)})); // texts "Kingcat", "DataStick", "1.0"
}

TEST_F(PhysicalDiskReaderTest, GeometryGivesTheSizeAndWarnsOfPartCylinders) {
  write_state(R"({"disks": [{"number": 0}, {"number": 1, "removable_media": true}]})");
  make_image(0, 64 * kMiB);                    // 8.16 cylinders
  make_image(1, uint64_t{255} * 63 * 512 * 4); // 4 whole cylinders
  StorageLayout layout;
  testing::LogCapture log;
  read_physical_disks(layout, {0, 1});
  ASSERT_EQ(layout.physical_disks.size(), 2u);
  EXPECT_EQ(layout.physical_disks[0].size, 64 * kMiB);
  EXPECT_EQ(layout.physical_disks[0].media_type, "Fixed Hard Disk");
  EXPECT_EQ(layout.physical_disks[1].media_type, "Removable media other than floppy");
  const auto warnings = logged(log, 'W');
  EXPECT_EQ(warnings[0], (LogLine{'W', " calculated disk size 65802240 is different from returned 67108864"}));
  for (const auto& line : warnings) EXPECT_EQ(line.message.find("32901120"), std::string::npos);
  const auto lines = logged(log);
  EXPECT_TRUE(contains(lines, {'I', "identified 2 drives on a machine"}));
  EXPECT_TRUE(contains(lines, {'D', "evaluating drive: 0"}));
  EXPECT_TRUE(
      contains(lines, {'I', " read drive geometry \\\\.\\PHYSICALDRIVE0 successfully, whole drive size: 0.06 GB"}));
  EXPECT_TRUE(
      contains(lines, {'D', " cylinders: 8, tracks per cylinder: 255 sectors per track: 63, bytes per sector: 512"}));
}

TEST_F(PhysicalDiskReaderTest, FailedQueriesAndOversizedLayoutsDropTheDisk) {
  write_state(R"({"disks": [{"number": 0}, {"number": 1}, {"number": 2}, {"number": 3}, {"number": 4},
                            {"number": 6}],
    "faults": [{"interface": "disk", "operation": "geometry", "disk": 0, "error": 21},
               {"interface": "disk", "operation": "drive_layout", "disk": 1, "error": 1117}]})");
  make_image(0, 8 * kMiB);
  make_image(1, 8 * kMiB);
  std::string gpt65 = "sgdisk -o";
  for (int i = 1; i <= 65; ++i) gpt65 += fmt::format(" -n {}:0:+64K", i);
  make_table(2, 64 * kMiB, gpt65);
  std::string logicals15 = "label: dos\\n,1M,7\\n,,5\\n";
  for (int i = 0; i < 15; ++i) logicals15 += ",1M,7\\n";
  make_sfdisk(3, 64 * kMiB, logicals15 + ",1M,7\\n");
  make_sfdisk(4, 64 * kMiB, logicals15);
  // Disk 5 is not on the machine, disk 6 has no image: neither opens.

  StorageLayout layout;
  testing::LogCapture log;
  read_physical_disks(layout, {0, 1, 2, 3, 4, 5, 6});
  ASSERT_EQ(layout.physical_disks.size(), 1u);
  EXPECT_EQ(layout.physical_disks[0].disk_number, 4u);
  EXPECT_EQ(layout.physical_disks[0].partitions_count, 16u);
  EXPECT_EQ(logged(log, 'E'),
            (std::vector<LogLine>{{'E', " failed to read drive \\\\.\\PHYSICALDRIVE0 geometry " + error_text(21)}}));
  std::vector<LogLine> failed;
  for (const auto& line : logged(log, 'W')) {
    if (line.message.rfind(" failed", 0) == 0) failed.push_back(line);
  }
  EXPECT_EQ(failed, (std::vector<LogLine>{
                        {'W', " failed to read drive \\\\.\\PHYSICALDRIVE1 layout, error 1117"},
                        {'W', " failed to read drive \\\\.\\PHYSICALDRIVE2 layout, error 122"},
                        {'W', " failed to read drive \\\\.\\PHYSICALDRIVE3 layout, error 122"},
                    }));
}

TEST_F(PhysicalDiskReaderTest, PartitionsPastTheEndLeaveNoUnallocatedSpace) {
  write_state(R"({"disks": [{"number": 0}, {"number": 1}]})");
  make_sfdisk(0, 64 * kMiB, "label: dos\\n,40M,7\\n,,7\\n");
  std::filesystem::resize_file(image(0), 32 * kMiB); // the table now claims more than the disk
  make_table(1, 64 * kMiB, "sgdisk -o -n 1:0:0");    // fills the usable range
  StorageLayout layout;
  testing::LogCapture log;
  read_physical_disks(layout, {0, 1});
  ASSERT_EQ(layout.physical_disks.size(), 2u);
  EXPECT_EQ(layout.physical_disks[0].size, 32 * kMiB);
  EXPECT_EQ(layout.physical_disks[0].partitions_count, 2u);
  EXPECT_EQ(layout.physical_disks[0].unallocated_space, 0u);
  EXPECT_GT(layout.physical_disks[1].unallocated_space, 0u); // the tables and alignment
  EXPECT_LT(layout.physical_disks[1].unallocated_space, 2 * kMiB);
}

} // namespace
} // namespace virel
