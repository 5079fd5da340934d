/*
 * Fills the partition, extent and volume records for a boot partition that is still to be made, in
 * a GPT and an MBR variant. Each maker draws a fresh UUID, resets the partition record and sets
 * its fields, then has a shared helper derive the extent and volume from it, and finally logs all
 * three and returns the UUID with the length. The order matters, since the helper reads the
 * partition's length and resets the other two records.
 */
#include "disk/adhoc_boot_partition.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/logging.h"
#include "common/text.h"
#include "disk/layout_json.h"
#include "disk/layout_queries.h"

namespace virel {

namespace {

// The serial number the made volume carries until it is formatted.
constexpr uint32_t kAdhocVolumeSerialNumber = 0x1234ABCD;

std::string new_uuid_text() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

std::string volume_id(const std::string& uuid) {
  std::string path = make_volume_path(uuid);
  path.pop_back(); // the records name the volume without its closing backslash
  return path;
}

// Expects partition.length to be set already, since it becomes the extent's length and then the
// volume's size. For disk 2 and a length of 104857600, the extent is {2, 0, 104857600}, the volume
// size is 104857600 and the location is "Disk 2".
void fill_extent_and_volume(uint32_t disk_number, const StoragePartition& partition, StorageDiskVolumeExtent& extent,
                            StorageDiskVolume& volume, const std::string& uuid, const char* file_system,
                            const char* style) {
  extent = StorageDiskVolumeExtent{disk_number, 0, partition.length};
  volume = StorageDiskVolume{};
  volume.id = volume_id(uuid);
  volume.is_adhoc_partition = true;
  volume.file_system = file_system;
  volume.partitionStyle = style;
  volume.disk_extents.push_back(extent);
  volume.size = extent.length;
  volume.location = fmt::format("Disk {}", disk_number);
  volume.serial_number = kAdhocVolumeSerialNumber;
}

AdhocPartitionResult log_and_result(const StoragePartition& partition, const StorageDiskVolumeExtent& extent,
                                    const StorageDiskVolume& volume, std::string uuid) {
  log_info("ADHOC Dataspects:\nStoragePartition:\n{}StorageDiskVolumeExtent:\n{}StorageDiskVolume:\n{}",
           nlohmann::json(partition).dump(), nlohmann::json(extent).dump(), nlohmann::json(volume).dump());
  // Only this returned length is narrowed: 104857600 comes back unchanged, 4294967296 comes back
  // as 0. The records keep the length set by the maker.
  return AdhocPartitionResult{std::move(uuid), static_cast<int32_t>(static_cast<uint32_t>(extent.length))};
}

} // namespace

AdhocPartitionResult create_adhoc_gpt_boot_partition(uint32_t disk_number, StoragePartition& partition,
                                                     StorageDiskVolumeExtent& extent, StorageDiskVolume& volume,
                                                     uint64_t size) {
  log_info("Creating ADHOC, GPT, Boot Partition");
  std::string uuid = new_uuid_text();
  partition = StoragePartition{};
  partition.type = kEfiSystemPartitionType;
  partition.number = 0;
  partition.style = static_cast<int32_t>(kPartitionStyleGpt);
  partition.name = "EFI system partition";
  partition.length = size;
  partition.guid = uuid;
  partition.recognized_partition = true;
  fill_extent_and_volume(disk_number, partition, extent, volume, uuid, "FAT32", "GPT");
  return log_and_result(partition, extent, volume, std::move(uuid));
}

AdhocPartitionResult create_adhoc_mbr_boot_partition(uint32_t disk_number, StoragePartition& partition,
                                                     StorageDiskVolumeExtent& extent, StorageDiskVolume& volume,
                                                     uint64_t size) {
  log_info("Creating ADHOC, MBR, Boot Partition");
  std::string uuid = new_uuid_text();
  partition = StoragePartition{};
  partition.type = "7";
  partition.number = 0;
  partition.style = static_cast<int32_t>(kPartitionStyleMbr);
  partition.name = "MBR system partition";
  partition.length = size;
  // The MBR partition record carries no GUID, so the UUID reaches the caller only through the
  // volume id and the result.
  partition.guid.clear();
  partition.boot = true;
  partition.recognized_partition = true;
  fill_extent_and_volume(disk_number, partition, extent, volume, uuid, "NTFS", "MBR");
  // The labels are set after the helper, which resets the volume and would wipe earlier ones.
  volume.label = "System Reserved";
  volume.label_wide = u"System Reserved";
  return log_and_result(partition, extent, volume, std::move(uuid));
}

} // namespace virel
