#pragma once
// The layout records of an ad-hoc ("ADHOC") boot partition that a restore
// adds to a target disk: for a GPT disk an EFI system partition with FAT32,
// for an MBR disk an active "System Reserved" partition with NTFS. The
// records describe a partition that does not exist yet: its offset 0 is a
// placeholder until the restore plan places it. The makers touch no disk;
// they reset and fill the caller's records, log them, and never fail.
// Any thread; no shared state but the logger.

#include <cstdint>
#include <string>

#include "disk/storage_layout.h"

namespace virel {

struct AdhocPartitionResult {
  std::string guid;   // the new random UUID, 36 lower-case characters without braces
  int32_t length = 0; // the low 32 bits of the partition length in bytes
};

// The volume `id` of either maker is "\\?\Volume{<guid>}" without a closing
// backslash. The GPT maker's partition `guid` is the same UUID; the MBR
// maker's partition has an empty `guid`.
AdhocPartitionResult create_adhoc_gpt_boot_partition(uint32_t disk_number, StoragePartition& partition,
                                                     StorageDiskVolumeExtent& extent, StorageDiskVolume& volume,
                                                     uint64_t size);
AdhocPartitionResult create_adhoc_mbr_boot_partition(uint32_t disk_number, StoragePartition& partition,
                                                     StorageDiskVolumeExtent& extent, StorageDiskVolume& volume,
                                                     uint64_t size);

} // namespace virel
