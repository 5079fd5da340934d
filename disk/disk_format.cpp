#include "disk/disk_format.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "common/guid.h"
#include "common/logging.h"
#include "common/win32_category.h"
#include "disk/drive_letters.h"
#include "disk/layout_discovery.h"
#include "platform/disk_device.h"
#include "platform/machine.h"
#include "platform/win_error.h"

namespace virel {
namespace {

constexpr size_t kBootProgramBytes = 440;

std::string boot_file_path() { return setting_text(kMbrBootFileSetting); }

void seek_to_start(platform::DiskHandle& disk) {
  uint64_t reached = 1;
  const int32_t error = disk.seek(0, reached);
  if (error != 0 || reached != 0) {
    log_error_code(error, "failed to seek to beginning");
    throw std::runtime_error("error seeking to drive beginning");
  }
}

} // namespace

int32_t load_mbr_boot_code(const std::string& path, std::vector<uint8_t>& code) {
  std::error_code status;
  if (!std::filesystem::exists(path, status)) {
    return status && status != std::errc::no_such_file_or_directory ? platform::kErrorInvalidData
                                                                    : platform::kErrorFileNotFound;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::kErrorInvalidData;
  std::vector<uint8_t> bytes;
  char c;
  while (bytes.size() <= kBootProgramBytes && in.get(c)) bytes.push_back(static_cast<uint8_t>(c));
  if (bytes.size() != kBootProgramBytes) return platform::kErrorInvalidData;
  for (size_t i = kMbrBootCodeBytes; i < kBootProgramBytes; ++i) {
    if (bytes[i] != 0) return platform::kErrorInvalidData;
  }
  bytes.resize(kMbrBootCodeBytes);
  code = std::move(bytes);
  return 0;
}

DiskIdentity formatted_disk_identity(uint64_t size, int32_t style, const platform::GUID& disk_id) {
  DiskIdentity identity;
  identity.size = size;
  if (style == 1) {
    identity.style = platform::kPartitionStyleGpt;
    identity.gpt_disk_id = disk_id;
  } else {
    identity.style = platform::kPartitionStyleMbr;
    identity.mbr_signature = disk_id.Data2;
  }
  return identity;
}

bool format_disk(StorageLayout& layout, uint32_t disk_number, int32_t style, std::error_code& error,
                 const std::vector<DiskIdentity>& accepted, DiskIdentity* left,
                 const std::optional<platform::GUID>& disk_id) {
  std::vector<uint8_t> boot_code;
  if (style == 0) {
    const std::string path = boot_file_path();
    if (int32_t failed = load_mbr_boot_code(path, boot_code)) {
      log_error_code(failed, "failed to load MBR boot code {}", path);
      error = make_win32_error(failed);
      return false;
    }
  }
  // No letter or folder may go on pointing at a volume that is about to go.
  read_storage_layout(layout, {}, true, false);
  if (const auto disk = layout.find_disk(disk_number)) {
    for (const auto& volume : layout.volumes_on_disk(*disk)) {
      if (!volume.name.empty()) delete_volume_mount_points(volume.id);
    }
  }
  log_debug("formatting disk: <{}> style {}", disk_number, style == 1 ? "GPT" : "MBR");

  std::unique_ptr<platform::DiskHandle> disk;
  if (int32_t failed = platform::current_machine()->open_disk(platform::physical_drive_path(disk_number),
                                                              platform::kGenericRead | platform::kGenericWrite, disk)) {
    log_error_code(failed, "failed to open disk {}.", disk_number);
    error = make_win32_error(failed);
    return false;
  }
  if (int32_t failed = check_disk_identity(*disk, disk_number, accepted)) {
    error = make_win32_error(failed);
    return false;
  }
  if (int32_t failed = disk->delete_drive_layout()) log_error_code(failed, "failed to delete drive layout.");
  if (int32_t failed = disk->update_properties()) log_error_code(failed, "failed to update disk properties.");

  platform::CreateDiskParameters request;
  const GUID id = disk_id && !is_nil(*disk_id) ? *disk_id : random_guid();
  if (style == 1) {
    request.partition_style = platform::kPartitionStyleGpt;
    request.gpt_disk_id = id;
    request.gpt_max_partition_count = 128;
  } else {
    request.partition_style = platform::kPartitionStyleMbr;
    request.mbr_signature = id.Data2;
  }
  if (int32_t failed = disk->create_disk(request)) {
    log_error_code(failed, "failed to create disk {}.", disk_number);
    error = make_win32_error(failed);
    return false;
  }

  if (style == 0) {
    // One logical sector of the disk's own size: a 4,096-byte-sector disk
    // refuses a 512-byte transfer.
    platform::DiskGeometryEx geometry;
    const uint32_t sector_size =
        disk->get_geometry(geometry) == 0 && geometry.bytes_per_sector >= 512 ? geometry.bytes_per_sector : 512;
    seek_to_start(*disk);
    log_debug("updating MBR boot data...");
    std::vector<uint8_t> sector(sector_size);
    uint32_t done = 0;
    int32_t failed = disk->read(sector.data(), sector_size, done);
    if (failed != 0 || done != sector_size) {
      log_error_code(failed, "end of file?");
      throw std::runtime_error("error reading from device");
    }
    std::copy(boot_code.begin(), boot_code.end(), sector.begin());
    seek_to_start(*disk);
    failed = disk->write(sector.data(), sector_size, done);
    if (failed != 0 || done != sector_size) {
      log_error_code(failed, "failed to write MBR to disk {}.", disk_number);
      error = make_win32_error(failed != 0 ? failed : platform::kErrorWriteFault);
    } else {
      log_debug("updated MBR boot data successfully.");
    }
  }
  if (!error && left != nullptr) {
    if (int32_t failed = read_disk_identity(*disk, *left)) {
      log_error_code(failed, "unable to read the identity of disk {}", disk_number);
      error = make_win32_error(failed);
    }
  }
  return !error;
}

} // namespace virel
