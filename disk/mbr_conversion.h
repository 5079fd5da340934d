#pragma once
// Conversion of a removable disk to MBR, before boot media are written to
// it: every volume of the disk is deleted, the disk is converted to MBR,
// one volume of at most 16 GiB is made, quick-formatted FAT32 under the old
// volume's label and given back the letter the caller knows it by. The
// changes go through the Virtual Disk Service (disk/vds_tool.h); the layout
// is read before and after them.
//
// Only a removable disk that holds no volume of the running Windows is
// changed, and only after every check that can be made beforehand passed:
// the name, the disk, the label (fitted to what FAT accepts) and the size
// (enough clusters for FAT32). A failure after the first change leaves the
// disk as far as it got; nothing is undone.
//
// Runs on the caller's thread and blocks it for two layout reads, two VDS
// loads, each VDS job and two pauses of 1 s on the given clock; no lock.

#include <cstdint>
#include <functional>
#include <string>

#include "common/clock.h"
#include "disk/storage_layout.h"

namespace virel {

// The largest volume made, and what is left of the disk beside it.
inline constexpr uint64_t kMbrConversionMaxVolume = 16ull << 30;
inline constexpr uint64_t kMbrConversionReserve = 16ull << 20;

// The volume size asked for on a disk of disk_size bytes: the disk less
// 16 MiB, at most 16 GiB; 0 when the disk has no room.
uint64_t mbr_conversion_volume_size(uint64_t disk_size);
// The FAT32 allocation unit for that size: 4,096 bytes below 8 GiB, 8,192
// below 16 GiB, 16,384 at 16 GiB.
uint32_t mbr_conversion_allocation_unit(uint64_t volume_size);
// Whether a FAT32 file system of that allocation unit fits: at least
// 65,525 data clusters once the reserved sectors and both FATs are counted.
bool fat32_fits(uint64_t volume_size, uint32_t allocation_unit);
// The label as a FAT volume label: printable ASCII without the characters
// FAT refuses (" * + , . / : ; < = > ? [ \ ] |), at most 11 bytes.
std::string fit_fat_label(const std::string& label);

// Converts the disk of the volume whose `name` equals volume_name ("E:\").
// on_start runs once, when that volume was found on a disk that is not MBR,
// before anything is changed. layout receives each discovery (removable
// disks included) and holds the last one when the call returns.
//
// True when the disk was MBR already or the conversion completed (the new
// volume formatted and at volume_name). False, with the reason logged, for
// an empty or unknown name, a volume on other than one disk, a disk that is
// not removable or holds a volume of the running Windows, a disk too small
// for FAT32, and any failed step.
bool convert_disk_to_mbr(StorageLayout& layout, const std::string& volume_name, const std::function<void()>& on_start,
                         Clock& clock = system_clock());

} // namespace virel
