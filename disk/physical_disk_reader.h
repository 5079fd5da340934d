#pragma once
// Layout discovery's reading of the machine's disks: read_physical_disks
// opens each disk of the disk-number list (as "\\.\PHYSICALDRIVEn", for
// reading and writing, as Windows needs for these queries; nothing is
// written) and turns its geometry, drive layout and device descriptor into
// a StorageDisk with its StoragePartition records, appended to the layout.
//
// Report only through the program log. A disk that does not open, or whose
// geometry or layout query fails (a layout of more than 64 entries
// included), is left out; a failed descriptor query leaves the disk in with
// its flags false and texts empty. Run on the caller's thread; the handle
// is the caller's for the length of the call.

#include <cstdint>
#include <string>
#include <vector>

#include "disk/storage_layout.h"
#include "platform/disk_device.h"

namespace virel {

// The room the layout query gives: the 48-byte head and 64 entries.
inline constexpr uint32_t kDriveLayoutBufferBytes = 0x2430;
// The room the descriptor query gives.
inline constexpr uint32_t kDeviceDescriptorBufferBytes = 1024;

void read_physical_disks(StorageLayout& layout, const std::vector<uint32_t>& disk_numbers);

// Each takes the open disk, its device path (for the log lines only) and
// the record being built. The first two return false when their query
// failed; the disk is then dropped.
bool read_drive_geometry(platform::DiskHandle& disk, const std::string& path, StorageDisk& record);
bool read_drive_layout(platform::DiskHandle& disk, const std::string& path, StorageDisk& record);
void read_drive_properties(platform::DiskHandle& disk, const std::string& path, StorageDisk& record);

} // namespace virel
