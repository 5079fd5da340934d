#pragma once
// VdsTool: the program's access to the Virtual Disk Service of the current
// machine (platform/vds.h) for the conversion of a removable disk to MBR:
// it loads the service, keeps the providers, packs, disks and volumes it
// reports in four lists (a snapshot, refreshed only by init), finds a disk
// by its number and a volume by its path, and runs each change as a VDS job
// it waits for, without a time-out.
//
// One owner, one thread at a time; never copied. Destroying it releases the
// volume, disk, pack and provider lists, then the service, then the loader.
// Failures come back as false, null or a negative HRESULT, each logged with
// its VDS name (vds_error_text) and Windows text; nothing is thrown. The
// references handed out carry their own count.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/vds.h"

namespace virel {

class VdsTool {
public:
  VdsTool() = default;
  VdsTool(const VdsTool&) = delete;
  VdsTool& operator=(const VdsTool&) = delete;

  // Loads (or reloads) everything. S_FALSE (1) after a complete load, also
  // with no software provider; negative: the failing call's HRESULT (a load
  // that fails before the reload keeps the old packs, disks and volumes).
  platform::HResult init();
  // The disk named "\\?\PhysicalDriveN" for this N (whole-name equality).
  std::shared_ptr<platform::VdsDisk> find_disk(uint32_t disk_number);
  // The first volume one of whose GUID paths holds the path (lower-cased);
  // failing that, holds its bare braced GUID. Paths under 30 characters
  // match nothing.
  std::shared_ptr<platform::VdsVolume> find_volume(const std::u16string& volume_path);

  bool delete_volume(std::string volume_path);
  bool convert_style_to_mbr(uint32_t disk_number);
  // One simple volume of size bytes where VDS places it; null on failure or
  // when the job hands back no volume.
  std::shared_ptr<platform::VdsVolume> create_volume(uint32_t disk_number, uint64_t size);
  // Quick FAT32 format with this label and allocation unit (bytes).
  bool format_volume_fat32(std::string volume_path, std::string label, uint32_t allocation_unit);

private:
  void reload(platform::HResult& result);

  std::shared_ptr<platform::VdsServiceLoader> vds_loader_;
  std::shared_ptr<platform::VdsService> vds_service_;
  std::vector<std::shared_ptr<platform::VdsSwProvider>> sw_providers_;
  std::vector<std::shared_ptr<platform::VdsPack>> vds_packs_;
  std::vector<std::shared_ptr<platform::VdsDisk>> vds_disks_;
  std::vector<std::shared_ptr<platform::VdsVolume>> vds_volumes_;
};

// GetVolumePathNamesForVolumeNameW's shortest mount path of a volume GUID
// path (the earliest of equally short ones). True with mount_path left
// alone for a volume without mount paths; false when the query fails.
bool get_volume_path_name(const std::u16string& volume_name, std::u16string& mount_path);

} // namespace virel
