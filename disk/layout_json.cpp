#include "disk/layout_json.h"

#include <exception>

#include "common/logging.h"
#include "common/text.h"

namespace virel {

using nlohmann::json;

// Required keys go through at() and optional ones through value(), so that
// the library itself names a missing key (403), a wrong type (302) and a
// record that is not an object (304 from at(), 306 from value()). Each
// reader starts from a default record, so what it leaves is what the object
// says, however stale the record was.

void to_json(json& j, const StorageDiskVolumeExtent& extent) {
  j = json::object();
  j["disk_number"] = extent.disk_number;
  j["start_offset"] = extent.start_offset;
  j["length"] = extent.length;
}

void from_json(const json& j, StorageDiskVolumeExtent& extent) {
  extent = StorageDiskVolumeExtent{};
  extent.start_offset = j.at("start_offset").get<uint64_t>();
  extent.length = j.at("length").get<uint64_t>();
  extent.disk_number = j.at("disk_number").get<uint32_t>();
}

void to_json(json& j, const StoragePartition& partition) {
  j = json::object();
  j["guid"] = partition.guid;
  j["name"] = partition.name;
  j["start_offset"] = partition.start_offset;
  j["length"] = partition.length;
  j["style"] = partition.style;
  j["type"] = partition.type;
  j["boot"] = partition.boot;
  j["number"] = partition.number;
  j["attributes"] = partition.attributes;
  j["recognized_partition"] = partition.recognized_partition;
  j["hidden_sectors"] = partition.hidden_sectors;
}

void from_json(const json& j, StoragePartition& partition) {
  partition = StoragePartition{};
  partition.guid = j.at("guid").get<std::string>();
  partition.name = j.at("name").get<std::string>();
  partition.start_offset = j.at("start_offset").get<uint64_t>();
  partition.length = j.at("length").get<uint64_t>();
  partition.style = j.at("style").get<int32_t>();
  partition.type = j.at("type").get<std::string>();
  partition.boot = j.at("boot").get<bool>();
  partition.number = j.at("number").get<uint32_t>();
  partition.attributes = j.value("attributes", uint64_t{0});
  partition.recognized_partition = j.value("recognized_partition", false);
  partition.hidden_sectors = j.value("hidden_sectors", uint32_t{0});
}

void to_json(json& j, const StorageDisk& disk) {
  j = json::object();
  j["disk_number"] = disk.disk_number;
  j["size"] = disk.size;
  j["style"] = disk.style;
  j["partitions_count"] = disk.partitions_count;
  j["unallocated_space"] = disk.unallocated_space;
  // The reader takes "partitions" whenever "partitions_count" is not 0, so
  // it is written then, also empty.
  if (!disk.partitions.empty() || disk.partitions_count != 0) j["partitions"] = disk.partitions;
  if (disk.guid) j["guid"] = *disk.guid;
  // Stored files and peers read the signature under this name.
  if (disk.serial) j["serial_number"] = *disk.serial;
}

void from_json(const json& j, StorageDisk& disk) {
  disk = StorageDisk{};
  disk.disk_number = j.at("disk_number").get<uint32_t>();
  disk.size = j.at("size").get<uint64_t>();
  disk.style = j.at("style").get<uint32_t>();
  disk.partitions_count = j.at("partitions_count").get<uint32_t>();
  disk.unallocated_space = j.at("unallocated_space").get<uint64_t>();
  if (disk.partitions_count != 0) disk.partitions = j.at("partitions").get<std::vector<StoragePartition>>();
  if (j.contains("guid")) disk.guid = j.at("guid").get<std::string>();
  // The writer names the signature "serial_number"; taking it when "serial"
  // is absent keeps a layout's MBR signatures through a write and a read.
  if (j.contains("serial")) {
    disk.serial = j.at("serial").get<uint32_t>();
  } else if (j.contains("serial_number")) {
    disk.serial = j.at("serial_number").get<uint32_t>();
  }
}

void to_json(json& j, const StorageDiskVolume& volume) {
  j = json::object();
  j["id"] = volume.id;
  j["size"] = volume.size;
  j["asr"] = volume.asr;
  j["serial_number"] = volume.serial_number;
  j["fs_flags"] = volume.fs_flags;
  j["file_system"] = volume.file_system;
  j["fs_major_version"] = volume.fs_major_version;
  j["fs_minor_version"] = volume.fs_minor_version;
  j["label"] = volume.label;
  j["label_wide"] = to_utf8(volume.label_wide);
  j["multipart"] = volume.multipart;
  j["added_using_partition"] = volume.added_using_partition;
  j["name"] = volume.name;
  j["location"] = volume.location;
  j["partitionStyle"] = volume.partitionStyle;
  j["windows_disk"] = volume.windows_disk;
  j["is_adhoc_partition"] = volume.is_adhoc_partition;
  if (!volume.disk_extents.empty()) j["disk_extents"] = volume.disk_extents;
  if (volume.deduplication_enabled) j["deduplication_enabled"] = true;
}

void from_json(const json& j, StorageDiskVolume& volume) {
  volume = StorageDiskVolume{};
  volume.id = j.at("id").get<std::string>();
  volume.size = j.at("size").get<uint64_t>();
  volume.asr = j.value("asr", false);
  volume.serial_number = j.at("serial_number").get<uint32_t>();
  volume.fs_flags = j.at("fs_flags").get<uint32_t>();
  volume.file_system = j.at("file_system").get<std::string>();
  volume.fs_major_version = j.value("fs_major_version", uint32_t{0});
  volume.fs_minor_version = j.value("fs_minor_version", uint32_t{0});
  volume.label = j.at("label").get<std::string>();
  // "label_wide" is only the writer's courtesy to readers of the text.
  volume.label_wide = to_wstring(volume.label);
  volume.multipart = j.at("multipart").get<bool>();
  volume.name = j.at("name").get<std::string>();
  volume.location = j.at("location").get<std::string>();
  volume.partitionStyle = j.at("partitionStyle").get<std::string>();
  volume.windows_disk = j.value("windows_disk", false);
  volume.added_using_partition = j.value("added_using_partition", false);
  // The writer leaves the key out of a volume without extents; reading that
  // back as none keeps every written volume readable.
  volume.disk_extents = j.value("disk_extents", std::vector<StorageDiskVolumeExtent>{});
  volume.is_adhoc_partition = j.value("is_adhoc_partition", false);
  volume.deduplication_enabled = j.value("deduplication_enabled", false);
}

void to_json(json& j, const StorageLayout& layout) {
  j = json::object();
  j["backup_type"] = layout.backup_type;
  if (!layout.machine_uuid.empty()) j["machine_uuid"] = layout.machine_uuid;
  j["physical_disks"] = layout.physical_disks;
  j["volumes"] = layout.volumes;
}

void from_json(const json& j, StorageLayout& layout) {
  layout = StorageLayout{};
  layout.backup_type = j.value("backup_type", int32_t{1});
  layout.machine_uuid = j.value("machine_uuid", std::string{});
  layout.physical_disks = j.at("physical_disks").get<std::vector<StorageDisk>>();
  layout.volumes = j.at("volumes").get<std::vector<StorageDiskVolume>>();
}

bool parse_storage_layout(StorageLayout& layout, const std::string& text) {
  try {
    const json parsed = json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    StorageLayout fresh;
    from_json(parsed, fresh);
    layout = std::move(fresh);
    return true;
  } catch (const std::exception& error) {
    log_error("failed to parse device storage, error: {}", error.what());
    return false;
  }
}

} // namespace virel
