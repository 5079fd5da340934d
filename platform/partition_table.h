#pragma once
// The disk driver's side of a simulated disk: its partition table read and
// written through libfdisk (the library behind fdisk and sfdisk), with the
// disk's sector size, and mapped to and from the drive-layout record as
// Windows reports and accepts it. The MBR mapping is written down in
// partition_table.cpp.
//
// Reads open the image read-only and never repair: a GPT whose primary copy
// fails its checksums is read from the backup, and with both copies bad the
// disk reads as MBR with its protective entry. Writes change only the image
// at path. Errors are Windows numbers. No state; any thread.

#include <cstdint>
#include <string>

#include "platform/disk_device.h"
#include "platform/drive_layout.h"

namespace platform {

// The table of the image at path (sector_size 512 or 4096). A disk without
// a table reads as RAW with no entries.
int32_t read_partition_table(const std::string& path, uint32_t sector_size, DriveLayoutInformationEx& layout);

// Replaces the table with layout (see DiskHandle::set_drive_layout).
// ERROR_INVALID_PARAMETER, with the image unchanged, for a table that
// cannot stand on this disk.
int32_t write_partition_table(const std::string& path, uint32_t sector_size, const DriveLayoutInformationEx& layout);

// Clears sector 0's table and boot signature and both GPT headers.
int32_t delete_partition_table(const std::string& path, uint32_t sector_size);

// An empty GPT (protective MBR, both copies) or an MBR sector of zeros but
// the signature and 0x55AA.
int32_t create_partition_table(const std::string& path, uint32_t sector_size, const CreateDiskParameters& parameters);

} // namespace platform
