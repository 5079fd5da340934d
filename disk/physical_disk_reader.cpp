#include "disk/physical_disk_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/guid.h"
#include "common/logging.h"
#include "common/text.h"
#include "disk/drive_layout_trace.h"
#include "platform/machine.h"

namespace virel {
namespace {

const char* media_type_text(uint32_t media_type) {
  switch (media_type) {
    case platform::kMediaTypeFixed: return "Fixed Hard Disk";
    case platform::kMediaTypeRemovable: return "Removable media other than floppy";
    default: return "UNKNOWN";
  }
}

// Little-endian fields of the descriptor; bytes that did not come back
// read as zero.
uint32_t descriptor_u32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4 && at + i < bytes.size(); ++i) value |= uint32_t{bytes[at + i]} << (8 * i);
  return value;
}

// The NUL-terminated text at offset, never read past limit; offset 0 is
// no text.
std::string descriptor_text(const std::vector<uint8_t>& bytes, uint32_t offset, size_t limit) {
  if (offset == 0 || offset >= limit) return {};
  size_t end = offset;
  while (end < limit && bytes[end] != 0) ++end;
  return std::string(reinterpret_cast<const char*>(bytes.data() + offset), end - offset);
}

StoragePartition gpt_partition(const platform::PartitionInformationEx& entry) {
  StoragePartition partition;
  partition.guid = format_guid(entry.gpt.partition_id);
  partition.name = to_utf8(entry.gpt.name_text());
  partition.type = format_guid(entry.gpt.partition_type);
  partition.attributes = entry.gpt.attributes;
  return partition;
}

StoragePartition mbr_partition(const platform::PartitionInformationEx& entry) {
  StoragePartition partition;
  partition.type = std::to_string(entry.mbr.partition_type);
  partition.boot = entry.mbr.boot_indicator;
  partition.recognized_partition = entry.mbr.recognized_partition;
  partition.hidden_sectors = entry.mbr.hidden_sectors;
  return partition;
}

} // namespace

void read_physical_disks(StorageLayout& layout, const std::vector<uint32_t>& disk_numbers) {
  log_info("identified {} drives on a machine", disk_numbers.size());
  const auto machine = platform::current_machine();
  for (uint32_t number : disk_numbers) {
    const std::string path = platform::physical_drive_path(number);
    std::unique_ptr<platform::DiskHandle> disk;
    if (machine->open_disk(path, platform::kGenericRead | platform::kGenericWrite, disk) != 0) continue;
    StorageDisk record;
    log_debug("evaluating drive: {}", number);
    if (!read_drive_geometry(*disk, path, record) || !read_drive_layout(*disk, path, record)) continue;
    read_drive_properties(*disk, path, record);
    record.disk_number = number;
    layout.physical_disks.push_back(record);
    if (record.partitions_count == 0) {
      log_warning("Disk [ {} ] does not have a valid partition count, and will be excluded from backup operations",
                  number);
    }
  }
}

bool read_drive_geometry(platform::DiskHandle& disk, const std::string& path, StorageDisk& record) {
  platform::DiskGeometryEx geometry;
  if (int32_t error = disk.get_geometry(geometry)) {
    log_error_code(error, " failed to read drive {} geometry", path);
    return false;
  }
  record.size = static_cast<uint64_t>(geometry.disk_size);
  const uint64_t product = uint64_t{geometry.bytes_per_sector} * geometry.sectors_per_track *
                           geometry.tracks_per_cylinder * static_cast<uint64_t>(geometry.cylinders);
  if (product != record.size) {
    log_warning(" calculated disk size {} is different from returned {}", product, geometry.disk_size);
  }
  record.media_type = media_type_text(geometry.media_type);
  log_info(" read drive geometry {} successfully, whole drive size: {:0.2f} GB", path,
           static_cast<double>(record.size) / (1024.0 * 1024.0 * 1024.0));
  log_debug(" drive media type: {}", record.media_type);
  log_debug(" cylinders: {}, tracks per cylinder: {} sectors per track: {}, bytes per sector: {}", geometry.cylinders,
            geometry.tracks_per_cylinder, geometry.sectors_per_track, geometry.bytes_per_sector);
  return true;
}

bool read_drive_layout(platform::DiskHandle& disk, const std::string& path, StorageDisk& record) {
  platform::DriveLayoutInformationEx layout;
  if (int32_t error = disk.get_drive_layout(kDriveLayoutBufferBytes, layout)) {
    log_warning(" failed to read drive {} layout, error {}", path, error);
    return false;
  }
  record.style = layout.partition_style;
  log_debug(" disk style: {} -> {}, partitions {}", record.style, partition_style_name(record.style),
            layout.partition_entry.size());
  if (layout.partition_style == platform::kPartitionStyleGpt) {
    record.guid = format_guid(layout.gpt.disk_id);
  } else if (layout.partition_style == platform::kPartitionStyleMbr) {
    record.serial = layout.mbr.signature;
  }

  for (const auto& entry : layout.partition_entry) {
    if (entry.partition_number == 0) {
      if (layout.partition_style == platform::kPartitionStyleMbr && entry.mbr.partition_type != 0) {
        log_debug("  !partition w/o number: {} type <{}> offset <{}> length <{}> hidden {} recognized {}",
                  entry.mbr.partition_type, mbr_partition_type_name(entry.mbr.partition_type), entry.starting_offset,
                  entry.partition_length, entry.mbr.hidden_sectors, entry.mbr.recognized_partition ? 1 : 0);
      }
      continue;
    }
    StoragePartition partition;
    if (entry.partition_style == platform::kPartitionStyleGpt) {
      partition = gpt_partition(entry);
      log_debug(" partition: {} {} -> {} type <{}>", entry.partition_number, partition.name, partition.type,
                gpt_partition_type_name(entry.gpt.partition_type));
      log_debug("      guid: {} offset <{}> length <{}>", partition.guid, entry.starting_offset,
                entry.partition_length);
      gpt_attributes_text(entry.gpt.partition_type, entry.gpt.attributes);
    } else if (entry.partition_style == platform::kPartitionStyleMbr) {
      partition = mbr_partition(entry);
      log_debug(" partition: {} {} type <{}> offset <{}> length <{}> hidden {} recognized {}", entry.partition_number,
                partition.type, mbr_partition_type_name(entry.mbr.partition_type), entry.starting_offset,
                entry.partition_length, entry.mbr.hidden_sectors, entry.mbr.recognized_partition ? 1 : 0);
    } else {
      log_debug(" partition: {} is RAW.", entry.partition_number);
    }
    partition.start_offset = static_cast<uint64_t>(entry.starting_offset);
    partition.length = static_cast<uint64_t>(entry.partition_length);
    partition.number = entry.partition_number;
    partition.style = static_cast<int32_t>(entry.partition_style);
    ++record.partitions_count;
    record.partitions.push_back(std::move(partition));
  }
  record.unallocated_space = record.compute_unallocated_space();
  return true;
}

void read_drive_properties(platform::DiskHandle& disk, const std::string& path, StorageDisk& record) {
  log_debug("reading drive properties ... ");
  std::vector<uint8_t> bytes;
  if (int32_t error = disk.query_descriptor(kDeviceDescriptorBufferBytes, bytes)) {
    log_error_code(error, "failed to query drive {} properties", path);
    return;
  }
  const uint32_t version = descriptor_u32(bytes, platform::descriptor_offset::kVersion);
  log_trace("DeviceIoControl... bytes returned {} descriptor. Version - {}, sizeof(STORAGE_DEVICE_DESCRIPTOR) - {}",
            bytes.size(), version, platform::kStorageDeviceDescriptorSize);
  if (version != platform::kStorageDeviceDescriptorSize) {
    log_error("STORAGE_DEVICE_DESCRIPTOR is wrong size [{}] should be [{}]", version,
              platform::kStorageDeviceDescriptorSize);
    return;
  }
  const size_t limit = std::min<size_t>(bytes.size(), kDeviceDescriptorBufferBytes);
  const bool removable_media =
      platform::descriptor_offset::kRemovableMedia < limit && bytes[platform::descriptor_offset::kRemovableMedia] != 0;
  if (removable_media) {
    const uint32_t bus = descriptor_u32(bytes, platform::descriptor_offset::kBusType);
    record.is_cd_dvd = bus == platform::kBusTypeAtapi || bus == platform::kBusTypeAta;
    record.is_removable = bus == platform::kBusTypeUsb;
    log_debug("CD/DVD-<{}> removable-<{}>", record.is_cd_dvd ? "Y" : "N", record.is_removable);
  }
  record.vendor_id = descriptor_text(bytes, descriptor_u32(bytes, platform::descriptor_offset::kVendorIdOffset), limit);
  record.product_id =
      descriptor_text(bytes, descriptor_u32(bytes, platform::descriptor_offset::kProductIdOffset), limit);
}

} // namespace virel
