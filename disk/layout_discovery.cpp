/*
 * Runs the discovery steps in a fixed order over one shared StorageLayout, where later steps build
 * on what earlier ones left. The volume walk yields the first disk numbers, the enumerations work
 * on that list, and the physical disks are then read from it. without_removable_disks builds a
 * filtered copy, which replaces the layout at the very end.
 */
#include "disk/layout_discovery.h"

#include <algorithm>

#include "common/logging.h"
#include "disk/dedup_volumes.h"
#include "disk/disk_enumeration.h"
#include "disk/efi_volumes.h"
#include "disk/physical_disk_reader.h"
#include "disk/volume_enumeration.h"

namespace virel {

StorageLayout StorageLayout::without_removable_disks() const {
  StorageLayout result;
  for (const auto& disk : physical_disks) {
    if (!disk.is_removable && !disk.is_cd_dvd) result.physical_disks.push_back(disk);
  }
  for (const auto& volume : volumes) {
    // Every extent must lie on a kept disk, so a volume across disks 0 and 2 goes when disk 2 is
    // removable. A volume without extents stays, because all_of is true for an empty list.
    const bool kept = std::all_of(volume.disk_extents.begin(), volume.disk_extents.end(), [&](const auto& extent) {
      return std::any_of(result.physical_disks.begin(), result.physical_disks.end(),
                         [&](const StorageDisk& disk) { return disk.disk_number == extent.disk_number; });
    });
    if (kept) {
      result.volumes.push_back(volume);
    } else {
      log_info("volume {} <{}> resides on removable drive", volume.name, volume.id);
    }
  }
  return result;
}

void read_storage_layout(StorageLayout& layout, const std::vector<std::string>& asr_ids, bool enumerate_all_disks,
                         bool exclude_removable) {
  layout = StorageLayout{};
  const DedupVolumeSet dedup = read_dedup_volumes();
  std::vector<uint32_t> disk_numbers = gather_volumes_information(asr_ids, dedup, layout);
  if (enumerate_all_disks) enumerate_disk_numbers(disk_numbers);
  if (exclude_removable) enumerate_fixed_disk_numbers(disk_numbers);
  read_physical_disks(layout, disk_numbers);
  // Needs the partitions read just above, and precedes the linking so that the records it adds
  // take part in it.
  add_missing_efi_volumes(asr_ids, dedup, layout);
  layout.link_volumes_to_partitions();
  // A broken VDS call (logged by throw_on_error) leaves volumes over
  // several extents at size 0: the caller must know, so it is not caught.
  layout.read_dynamic_volumes_with_vds();
  if (exclude_removable) layout = layout.without_removable_disks();
}

} // namespace virel
