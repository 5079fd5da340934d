/*
 * Answers whether one more volume fits on a target disk by replaying the plan on an in-memory copy
 * of its partition table. The copy starts from the disk as the destructive plan leaves it, then
 * takes the plan's earlier allocations in order, and last the volume asked about. Each placement
 * changes the table that the next one searches, so the replay has to keep the order of the
 * actions. The real disk and the plan stay unchanged, and the largest free stretch is returned
 * with the answer.
 */
#include "plan/target_space_check.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "disk/layout_queries.h"
#include "disk/partition_placement.h"
#include "plan/disk_actions.h"
#include "platform/drive_layout.h"

namespace ImageRestoreLib {
namespace {

using platform::DriveLayoutInformationEx;
using platform::PartitionInformationEx;

constexpr uint64_t kSector = 512;
// A fresh GPT: header and 128 entries in front, their copy behind.
constexpr uint64_t kGptFrontSectors = 34;
// One less than in front, because the protective MBR in the first sector has no copy at the end.
constexpr uint64_t kGptBackSectors = 33;

struct SimulatedDisk {
  DriveLayoutInformationEx layout;
  uint64_t length = 0;
};

// Matches a partition to a deleted volume by GUID, or else by an extent that starts at the same
// offset. The disk number is compared in both places, since equal offsets on different disks are
// common.
bool deleted_by(const DeleteVolumeAction& deletion, const virel::StorageDisk& disk,
                const virel::StoragePartition& partition) {
  if (deletion.target_disk.disk_number != disk.disk_number) return false;
  const auto& volume = deletion.volume_to_remove;
  // Without the empty test, a partition that has no GUID would match a volume id whose braced part
  // comes out empty.
  if (!partition.guid.empty() && virel::braced_part(volume.id) == partition.guid) return true;
  return std::any_of(volume.disk_extents.begin(), volume.disk_extents.end(), [&](const auto& extent) {
    return extent.disk_number == disk.disk_number && extent.start_offset == partition.start_offset;
  });
}

// Accepts only a whole decimal number from 1 to 255 and takes anything else as 7. "15" gives 15,
// while "0x0F" stops at the x and gives 7. The value matters because 5 and 15 mark extended
// partitions, which the free space count treats as room.
uint8_t mbr_type(const std::string& text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value > 0 && value < 256
             ? static_cast<uint8_t>(value)
             : 7;
}

void set_gpt_range(SimulatedDisk& disk) {
  disk.layout.gpt.starting_usable_offset = static_cast<int64_t>(kGptFrontSectors * kSector);
  const uint64_t reserved = (kGptFrontSectors + kGptBackSectors) * kSector;
  // The two reserves add up to 67 sectors, or 34304 bytes. A disk no larger than that gets length
  // 0, as the unsigned subtraction would wrap.
  disk.layout.gpt.usable_length = disk.length > reserved ? static_cast<int64_t>(disk.length - reserved) : 0;
}

// Formats and deletions are collected first and applied afterwards, so their order in the
// destructive plan doesn't matter here, except that the last format of this disk sets the style.
SimulatedDisk target_as_left(const ImageRestorePlan& plan, const virel::StorageDisk& target) {
  SimulatedDisk disk;
  disk.length = target.size;
  disk.layout.partition_style = target.style;
  bool formatted = false;
  std::vector<const DeleteVolumeAction*> deletions;
  if (plan.destructive_plan != nullptr) {
    for (const auto& action : plan.destructive_plan->actions) {
      if (const auto* format = dynamic_cast<const FormatDiskAction*>(action.get())) {
        if (format->target_disk.disk_number == target.disk_number) {
          formatted = true;
          disk.layout.partition_style = format->style;
        }
      } else if (const auto* deletion = dynamic_cast<const DeleteVolumeAction*>(action.get())) {
        deletions.push_back(deletion);
      }
    }
  }
  // Has to come after the loop, which may change the style, and before the return for a formatted
  // disk, which needs the range too.
  if (disk.layout.partition_style == platform::kPartitionStyleGpt) set_gpt_range(disk);
  // Formatting leaves no partition, so the deletions need no look.
  if (formatted) return disk;
  for (const auto& partition : target.partitions) {
    if (std::any_of(deletions.begin(), deletions.end(), [&](auto* d) { return deleted_by(*d, target, partition); }))
      continue;
    PartitionInformationEx entry;
    // Any style other than GPT is entered as MBR, in line with place, which uses the MBR search
    // for everything that isn't GPT.
    entry.partition_style = disk.layout.partition_style == platform::kPartitionStyleGpt ? platform::kPartitionStyleGpt
                                                                                        : platform::kPartitionStyleMbr;
    entry.starting_offset = static_cast<int64_t>(partition.start_offset);
    entry.partition_length = static_cast<int64_t>(partition.length);
    entry.partition_number = partition.number;
    entry.mbr.partition_type = mbr_type(partition.type);
    disk.layout.partition_entry.push_back(entry);
  }
  return disk;
}

// Places a partition as the allocation and the creation after it will:
// the offset search, then the new entry where partition creation puts it
// (with an extended partition in front of a first logical on MBR).
bool place(SimulatedDisk& disk, uint64_t size) {
  PartitionInformationEx entry;
  entry.partition_length = static_cast<int64_t>(size);
  uint32_t max_number = 0;
  if (disk.layout.partition_style == platform::kPartitionStyleGpt) {
    const int64_t offset = virel::find_gpt_partition_offset(disk.layout, disk.length, size, max_number);
    // A negative offset means no room, and the table is left as it was.
    if (offset < 0) return false;
    entry.partition_style = platform::kPartitionStyleGpt;
    entry.starting_offset = offset;
    entry.partition_number = max_number + 1;
    disk.layout.partition_entry.push_back(entry);
    return true;
  }
  uint32_t slot = 0;
  bool has_extended = false;
  const int64_t offset =
      virel::find_mbr_partition_offset(disk.layout, disk.length, size, max_number, slot, has_extended);
  if (offset < 0) return false;
  auto& entries = disk.layout.partition_entry;
  // Keeps the insert position within the vector, as inserting past its end is undefined.
  slot = std::min<uint32_t>(slot, static_cast<uint32_t>(entries.size()));
  // The first three slots take primary partitions. From the fourth on, a partition becomes a
  // logical one, which needs an extended partition around it.
  if (slot >= 3 && !has_extended) {
    const uint64_t first_usable = virel::mbr_first_usable_offset(disk.length);
    PartitionInformationEx extended;
    extended.partition_style = platform::kPartitionStyleMbr;
    // The extended partition begins first_usable bytes ahead of the logical one and runs to the
    // end of the disk. If the disk has 1000 MiB, the offset is 600 and first_usable is 1, it
    // starts at 599 and is 401 long.
    extended.starting_offset = offset - static_cast<int64_t>(first_usable);
    extended.partition_length = static_cast<int64_t>(disk.length - static_cast<uint64_t>(offset) + first_usable);
    extended.mbr.partition_type = 5;
    entries.insert(entries.begin() + slot, extended);
    ++slot;
  }
  entry.partition_style = platform::kPartitionStyleMbr;
  entry.starting_offset = offset;
  entry.partition_number = max_number + 1;
  entry.mbr.partition_type = 7;
  entries.insert(entries.begin() + slot, entry);
  return true;
}

// The widest gap between partitions inside what the table can address.
uint64_t largest_free_stretch(const SimulatedDisk& disk) {
  uint64_t begin = 0;
  uint64_t end = disk.length;
  if (disk.layout.partition_style == platform::kPartitionStyleGpt) {
    begin = virel::kGptFirstUsableOffset;
    end = std::min<uint64_t>(end, static_cast<uint64_t>(disk.layout.gpt.starting_usable_offset) +
                                      static_cast<uint64_t>(disk.layout.gpt.usable_length));
  } else {
    begin = virel::mbr_first_usable_offset(disk.length);
    end = virel::mbr_addressable_end(disk.length, kSector);
  }
  std::vector<std::pair<uint64_t, uint64_t>> used;
  for (const auto& entry : disk.layout.partition_entry) {
    if (entry.partition_style == platform::kPartitionStyleMbr &&
        (entry.mbr.partition_type == 5 || entry.mbr.partition_type == 0x0F))
      continue; // an extended partition is free space for logicals
    // Negative offsets are raised to 0, since they would become huge once unsigned.
    used.emplace_back(static_cast<uint64_t>(std::max<int64_t>(entry.starting_offset, 0)),
                      static_cast<uint64_t>(std::max<int64_t>(entry.starting_offset + entry.partition_length, 0)));
  }
  std::sort(used.begin(), used.end());
  uint64_t largest = 0;
  // Sweeps the sorted ranges, with covered as the furthest end so far. For a range of 1 to 100 and
  // partitions 10-20, 15-40 and 60-70, the gaps are 9, 20 and 30, so the result is 30.
  uint64_t covered = begin;
  for (const auto& [start, stop] : used) {
    // Both ends are capped at the addressable end, so space beyond it doesn't count and the
    // subtraction can't wrap.
    if (start > covered) largest = std::max(largest, std::min(start, end) - std::min(covered, end));
    // The maximum keeps a partition lying inside an earlier one from moving the mark back.
    covered = std::max(covered, stop);
  }
  if (end > covered) largest = std::max(largest, end - covered);
  return largest;
}

} // namespace

TargetSpaceCheck check_target_space(const ImageRestorePlan& plan, const virel::StorageDisk& target_disk,
                                    uint64_t volume_size) {
  SimulatedDisk disk = target_as_left(plan, target_disk);
  for (const auto& action : plan.actions) {
    const auto* allocation = dynamic_cast<const AllocateVolumeAction*>(action.get());
    if (allocation == nullptr || allocation->disk_number != target_disk.disk_number) continue;
    // An earlier volume that does not fit was refused when it was planned.
    if (!place(disk, allocation->volume_size)) return {false, largest_free_stretch(disk)};
  }
  // Measured before the volume is placed, because place adds it to the table and would shrink the
  // figure.
  const uint64_t largest = largest_free_stretch(disk);
  return {place(disk, volume_size), largest};
}

} // namespace ImageRestoreLib
