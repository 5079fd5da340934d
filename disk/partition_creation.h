#pragma once
// Partition creation: the disk-side work of a restore's create-volume step.
// One partition is added at the offset its allocate step reserved
// (disk/partition_placement.h), the layout is written back, the volume the
// system brings for it is found, and it gets the requested drive letter or
// none. The new partition carries as much of the source machine's partition
// as the target's style allows: on GPT its partition GUID, type, name and
// attributes; on MBR its type byte, boot flag and hidden sectors.
//
// Nothing is written before every check passed: the identity of the disk,
// the reserved offset (the placement search must give it again), and the
// source's GUID texts and MBR type. Runs on the caller's thread, blocking
// it for the pauses between open attempts and the wait for the new volume,
// all on the given clock; no lock.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "common/clock.h"
#include "disk/disk_identity.h"
#include "disk/storage_layout.h"
#include "platform/drive_layout.h"
#include "platform/guid.h"

namespace virel {

// ERROR_OFFSET_ALIGNMENT_VIOLATION (the reserved offset moved),
// ERROR_UNRECOGNIZED_VOLUME (no new volume on the disk at the offset).
inline constexpr int32_t kErrorOffsetAlignmentViolation = 327;
inline constexpr int32_t kErrorUnrecognizedVolume = 1005;

// The entry builders add the new partition to a layout read from the disk
// (disk_length its length) and return 0, or 327 when the search no longer
// gives `offset`, 560 for a source `type` or `guid` that is no GUID (GPT),
// 87 for an MBR source type that is not a number from 1 to 255 or names an
// extended or protective entry (5, 15, 238). On failure the layout's
// entries may have been sorted but hold nothing new.
int32_t prepare_gpt_partition_entry(platform::DriveLayoutInformationEx& layout, uint64_t disk_length, uint64_t size,
                                    uint64_t offset, const std::optional<StoragePartition>& source,
                                    const platform::GUID& partition_id);
int32_t prepare_mbr_partition_entry(platform::DriveLayoutInformationEx& layout, uint64_t disk_length, uint64_t size,
                                    uint64_t offset, const std::optional<StoragePartition>& source,
                                    uint32_t sector_size = 512);

// Creates the partition; true when error (win32 category, passed in
// cleared) holds none at the end, and then volume holds the new volume's
// name, "\\?\Volume{...}" without a trailing backslash. Failures: the open
// (four attempts 5 s apart), kErrorMediaChanged (expected given, another
// disk), the length or layout read, the builders' codes, the layout write,
// and 1005 when no volume on this disk at the offset shows up (on GPT the
// name is then built from the partition GUID instead). A volume that
// appears elsewhere meanwhile is never taken. drive_letter is a drive root
// ("E:\") or empty for none; avoid_assign_letter, an empty letter and a
// recovery partition leave the volume without any mount point. A refused
// letter falls back to the first free one; when that fails too, "Failed to
// set drive letter." is logged and the result stays true. A partition
// already at the offset with the size (on GPT also with the source's GUID,
// when it names one) is the one an earlier run of this creation made before
// a crash: the table is left alone and its volume is taken, as a new one.
bool create_partition(uint32_t disk_number, uint64_t size, uint64_t offset, bool avoid_assign_letter,
                      const std::optional<StoragePartition>& source, std::string& volume, std::error_code& error,
                      const std::string& drive_letter, const std::optional<DiskIdentity>& expected = std::nullopt,
                      Clock& clock = system_clock());

} // namespace virel
