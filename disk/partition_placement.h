#pragma once
// Where the next partition of a disk goes. A restore reserves a partition's
// offset before it creates it (get_next_partition_offset), and creation
// searches again on the layout it is about to change and refuses when the
// answer moved: the two searches below are the single authority on where
// partitions go.
//
// Both are first-fit searches over the used and free stretches of a drive
// layout; they never align: a free stretch begins where the partition
// before it ends (or, where entries overlap, where the furthest of them
// ends), and only the start of the disk is kept free (the first usable
// offset). Free space ends where the table can address it: at the end of
// the GPT's usable range (the backup table lies beyond it), and on MBR disks
// at the disk's end or 2^32 sectors, whichever comes first. A new logical
// partition always starts the first usable offset into its stretch, which
// leaves room for its extended boot record.
//
// The searches are pure (the GPT one sorts the entries it is given);
// get_next_partition_offset opens the disk and reads its layout, on the
// caller's thread, pausing on its clock between attempts.

#include <cstdint>
#include <system_error>

#include "common/clock.h"
#include "platform/drive_layout.h"

namespace virel {

inline constexpr uint64_t kGptFirstUsableOffset = 1024 * 1024;
// ERROR_DISK_TOO_FRAGMENTED: no free stretch holds the partition.
inline constexpr int32_t kErrorDiskTooFragmented = 302;

// 1 MiB on MBR disks of 4 GiB or more, else 64 KiB: the start of the disk
// kept free, and the room left for a logical partition's boot record.
uint64_t mbr_first_usable_offset(uint64_t disk_length) noexcept;
// The first byte an MBR table cannot address on this disk: its length, or
// 2^32 sectors when that comes first.
uint64_t mbr_addressable_end(uint64_t disk_length, uint32_t sector_size) noexcept;

// -1, 0 or 1 as a's starting offset is smaller, equal or larger (signed).
int compare_partition_offsets(const platform::PartitionInformationEx& a, const platform::PartitionInformationEx& b);

// The offset for a partition of size bytes on a GPT disk, or -1 when none
// fits. Sorts layout's entries by offset; max_partition_number receives the
// highest partition number of the entries.
int64_t find_gpt_partition_offset(platform::DriveLayoutInformationEx& layout, uint64_t disk_length, uint64_t size,
                                  uint32_t& max_partition_number);

// The offset for a partition of size bytes on an MBR (or RAW) disk, or -1.
// The entries are searched in disk order, whatever their order in the table.
// Also: the highest partition number, the entry index at which the new
// entry goes (insert_slot; with no extended partition and a slot of 3 or
// more the new partition is a logical inside a new extended partition that
// starts the first usable offset before the result), and whether the disk
// has an extended partition.
int64_t find_mbr_partition_offset(const platform::DriveLayoutInformationEx& layout, uint64_t disk_length, uint64_t size,
                                  uint32_t& max_partition_number, uint32_t& insert_slot, bool& has_extended,
                                  uint32_t sector_size = 512);

// Opens "\\.\PHYSICALDRIVEn", reads its layout and length and searches.
// True with offset set when a place was found. False with error (win32
// category) the failed open's or layout read's code after four attempts, or
// 302 when nothing fits (offset -1). Each failed attempt is followed by a
// 3-second pause on clock; only an unreadable layout is tried again. An
// unreadable disk length throws std::runtime_error "failed to read disk
// size".
bool get_next_partition_offset(uint32_t disk_number, uint64_t size, int64_t& offset, std::error_code& error,
                               Clock& clock = system_clock());

} // namespace virel
