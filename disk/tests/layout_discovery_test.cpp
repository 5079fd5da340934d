#include "disk/layout_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "disk/tests/logged_lines.h"
#include "platform/testing/disk_image_tools.h"
#include "platform/testing/sample_disks.h"

namespace virel {
namespace {

namespace dt = platform::disk_testing;
using testing::logged;
using testing::LogLine;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

const StorageDiskVolume* volume_at(const StorageLayout& layout, uint32_t disk, uint64_t offset) {
  for (const auto& volume : layout.volumes) {
    if (!volume.disk_extents.empty() && volume.disk_extents.front().disk_number == disk &&
        volume.disk_extents.front().start_offset == offset) {
      return &volume;
    }
  }
  return nullptr;
}

class LayoutDiscoveryTest : public dt::MachineFolderTest {
protected:
  void make_samples() {
    dt::make_sample_gpt_disk(image(0));
    dt::make_sample_mbr_disk(image(1));
    gpt_ = dt::sfdisk_partitions(image(0));
    mbr_ = dt::sfdisk_partitions(image(1));
    ASSERT_EQ(gpt_.size(), 4u);
    ASSERT_EQ(mbr_.size(), 4u);
  }
  StorageLayout discover(bool exclude_removable = false) {
    StorageLayout layout;
    read_storage_layout(layout, {}, true, exclude_removable);
    return layout;
  }
  std::vector<dt::SfdiskPartition> gpt_, mbr_;
};

// The acceptance fixture: what discovery sees is what sfdisk, blkid and
// ntfsinfo see in the same images, which it leaves byte for byte as they were.
TEST_F(LayoutDiscoveryTest, DiscoveryAgreesWithTheOutsideToolsAndWritesNothing) {
  make_samples();
  write_state(fmt::format(R"({{"disks": [{{"number": 0}}, {{"number": 1}}],
      "volumes": [{{"disk": 0, "offset": {}, "mount_paths": ["d:\\"]}},
                  {{"disk": 1, "offset": {}, "mount_paths": ["c:\\"]}},
                  {{"disk": 1, "offset": {}, "mount_paths": ["C:\\Mnt\\Logical"]}}]}})",
                          gpt_[2].start, mbr_[0].start, mbr_[3].start));
  const std::string sums[] = {dt::sha256(image(0)), dt::sha256(image(1))};
  const StorageLayout layout = discover();

  ASSERT_EQ(layout.physical_disks.size(), 2u);
  for (uint32_t number : {0u, 1u}) {
    const auto& disk = layout.physical_disks[number];
    std::string label;
    auto expected = dt::sfdisk_partitions(image(number), &label);
    // Windows numbers no extended container.
    expected.erase(std::remove_if(expected.begin(), expected.end(), [](auto& p) { return p.type == "5"; }),
                   expected.end());
    EXPECT_EQ(disk.disk_number, number);
    EXPECT_EQ(disk.style, label == "gpt" ? kPartitionStyleGpt : kPartitionStyleMbr);
    ASSERT_EQ(disk.partitions.size(), expected.size()) << number;
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(disk.partitions[i].start_offset, expected[i].start);
      EXPECT_EQ(disk.partitions[i].length, expected[i].size);
      if (label == "gpt") {
        EXPECT_EQ(disk.partitions[i].type, "{" + lower(expected[i].type) + "}");
        EXPECT_EQ(disk.partitions[i].guid, "{" + lower(expected[i].uuid) + "}");
      } else {
        EXPECT_EQ(disk.partitions[i].type, std::to_string(std::stoi(expected[i].type, nullptr, 16)));
      }
    }
  }

  // Six volumes: not the MSR, not the extended container.
  ASSERT_EQ(layout.volumes.size(), 6u);
  EXPECT_EQ(volume_at(layout, 0, gpt_[1].start), nullptr);
  struct Expected {
    uint32_t disk;
    dt::SfdiskPartition partition;
    std::string name;
    std::string style;
  };
  const Expected expected[] = {{0, gpt_[0], "", "GPT"}, {0, gpt_[2], "D:\\", "GPT"},
                               {0, gpt_[3], "", "GPT"}, {1, mbr_[0], "C:\\", "MBR"},
                               {1, mbr_[1], "", "MBR"}, {1, mbr_[3], "C:\\MNT\\LOGICAL\\", "MBR"}};
  for (const auto& want : expected) {
    const StorageDiskVolume* volume = volume_at(layout, want.disk, want.partition.start);
    ASSERT_NE(volume, nullptr) << want.partition.start;
    SCOPED_TRACE(volume->id);
    EXPECT_EQ(volume->size, want.partition.size);
    EXPECT_EQ(volume->name, want.name);
    EXPECT_EQ(volume->windows_disk, want.name == "C:\\");
    EXPECT_EQ(volume->partitionStyle, want.style);
    EXPECT_EQ(volume->location, fmt::format("Disk {}", want.disk));
    if (want.disk == 0) {
      EXPECT_EQ(volume->id, "\\\\?\\Volume{" + lower(want.partition.uuid) + "}");
    }
    const auto blkid = dt::blkid_probe(image(want.disk), want.partition.start);
    if (blkid.empty()) {
      EXPECT_EQ(volume->file_system, ""); // never formatted, yet a volume
      continue;
    }
    const std::string type = blkid.at("TYPE");
    const std::string version = blkid.count("VERSION") ? blkid.at("VERSION") : "";
    EXPECT_EQ(volume->file_system, type == "ntfs" ? "NTFS" : version == "FAT32" ? "FAT32" : "FAT");
    EXPECT_EQ(volume->label, blkid.at("LABEL"));
    EXPECT_EQ(volume->serial_number, dt::serial_from_blkid_uuid(blkid.at("UUID")));
    if (type == "ntfs") {
      EXPECT_EQ(
          fmt::format("{}.{}", volume->fs_major_version, volume->fs_minor_version),
          dt::ntfsinfo_version(image(want.disk), want.partition.start, want.partition.size, folder_ / "copied.ntfs"));
    }
  }
  EXPECT_EQ(dt::sha256(image(0)), sums[0]);
  EXPECT_EQ(dt::sha256(image(1)), sums[1]);

  // A second call on the same layout equals a fresh one.
  StorageLayout again = layout;
  read_storage_layout(again, {}, true, false);
  EXPECT_EQ(again, layout);
}

// The three ways an EFI system partition gets its volume.
TEST_F(LayoutDiscoveryTest, EfiSystemPartitionsGetAVolumeOneWayOrAnother) {
  make_samples();
  const std::string esp = "\\\\?\\Volume{" + lower(gpt_[0].uuid) + "}";
  struct Case {
    const char* mode;
    size_t place;
    bool by_partition;
    std::string label;
  };
  const Case cases[] = {{"listed", 0, false, "EFISYS"}, {"by_name", 2, false, "EFISYS"}, {"unreadable", 0, true, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    write_state(fmt::format(R"({{"disks": [{{"number": 0}}], "efi_volumes": "{}"}})", c.mode));
    testing::LogCapture log;
    const StorageLayout layout = discover();
    ASSERT_EQ(layout.volumes.size(), 3u);
    const auto& volume = layout.volumes[c.place];
    EXPECT_EQ(volume.id, esp);
    EXPECT_EQ(volume.file_system, "FAT32");
    EXPECT_EQ(volume.label, c.label);
    EXPECT_EQ(volume.added_using_partition, c.by_partition);
    EXPECT_EQ(volume.size, gpt_[0].size);
    EXPECT_EQ(volume.partitionStyle, "GPT");
    const auto lines = logged(log, 'I');
    const bool noted =
        std::find(
            lines.begin(), lines.end(),
            LogLine{'I', "EFI partition volume was not added in gather_volumes_information for disk: 0. So adding " +
                             esp + "\\"}) != lines.end();
    EXPECT_EQ(noted, std::string(c.mode) != "listed");
    const bool fallback =
        std::find(lines.begin(), lines.end(), LogLine{'I', "adding by using EFI partition"}) != lines.end();
    EXPECT_EQ(fallback, c.by_partition);
  }
}

// Removable disks: kept and flagged without the filter; with it a surprise-
// removal stick is never read, a removable-media USB disk is read and then
// dropped, each with the volumes that lie on it.
TEST_F(LayoutDiscoveryTest, RemovableDisksAndTheirVolumesGoOnlyOnRequest) {
  for (uint32_t n : {0u, 2u, 3u, 4u, 5u}) make_image(n, 8 << 20);
  auto span = [](const std::string& guid, const std::string& extents) {
    return R"({"name": "\\\\?\\Volume{)" + guid + R"(}\\", "extents": [)" + extents + "]}";
  };
  auto ext = [](int disk, int mib) {
    return fmt::format(R"({{"disk": {}, "offset": {}, "length": 1048576}})", disk, mib << 20);
  };
  write_state(R"({"disks": [
        {"number": 5},
        {"number": 0},
        {"number": 2, "bus_type": 7, "removable_media": true, "removal_policy": 3},
        {"number": 3, "bus_type": 7, "removable_media": true, "removal_policy": 2},
        {"number": 4, "bus_type": 2, "removable_media": true}],
      "volumes": [)" +
              span("fixed", ext(0, 1)) + "," + span("stick", ext(2, 1)) + "," + span("usb", ext(3, 1)) + "," +
              span("both", ext(0, 2) + "," + ext(2, 2)) + "," + span("cd", ext(4, 1)) + "]}");

  const StorageLayout all = discover(false);
  std::vector<uint32_t> numbers;
  for (const auto& disk : all.physical_disks) numbers.push_back(disk.disk_number);
  // Disks with volumes in order of first appearance; the one without comes last.
  EXPECT_EQ(numbers, (std::vector<uint32_t>{0, 2, 3, 4, 5}));
  EXPECT_TRUE(all.physical_disks[1].is_removable);
  EXPECT_TRUE(all.physical_disks[2].is_removable);
  EXPECT_TRUE(all.physical_disks[3].is_cd_dvd);
  EXPECT_EQ(all.volumes.size(), 5u);

  testing::LogCapture log;
  const StorageLayout fixed = discover(true);
  numbers.clear();
  for (const auto& disk : fixed.physical_disks) numbers.push_back(disk.disk_number);
  EXPECT_EQ(numbers, (std::vector<uint32_t>{0, 5}));
  ASSERT_EQ(fixed.volumes.size(), 1u);
  EXPECT_EQ(fixed.volumes[0].id, "\\\\?\\Volume{fixed}");
  std::vector<std::string> dropped;
  for (const auto& line : logged(log, 'I')) {
    if (line.message.find("resides on removable drive") != std::string::npos) dropped.push_back(line.message);
  }
  EXPECT_EQ(dropped, (std::vector<std::string>{"volume  <\\\\?\\Volume{stick}> resides on removable drive",
                                               "volume  <\\\\?\\Volume{usb}> resides on removable drive",
                                               "volume  <\\\\?\\Volume{both}> resides on removable drive",
                                               "volume  <\\\\?\\Volume{cd}> resides on removable drive"}));
}

TEST(WithoutRemovableDisksTest, AVolumeWithoutExtentsStaysAndTheHeadIsFresh) {
  StorageLayout layout;
  layout.backup_type = 7;
  layout.machine_uuid = "m";
  StorageDisk stick;
  stick.disk_number = 1;
  stick.is_removable = true;
  layout.physical_disks = {stick};
  StorageDiskVolume loose;
  loose.id = "loose";
  StorageDiskVolume on_stick;
  on_stick.id = "on stick";
  on_stick.disk_extents = {{1, 0, 1}};
  layout.volumes = {loose, on_stick};
  const StorageLayout kept = layout.without_removable_disks();
  EXPECT_EQ(kept.backup_type, 1);
  EXPECT_EQ(kept.machine_uuid, "");
  EXPECT_TRUE(kept.physical_disks.empty());
  ASSERT_EQ(kept.volumes.size(), 1u);
  EXPECT_EQ(kept.volumes[0].id, "loose");
  EXPECT_EQ(layout.volumes.size(), 2u); // the source is left alone
}

} // namespace
} // namespace virel
