#include "bootmedia/media_volumes.h"

#include <fmt/format.h>

#include <stdexcept>

#include "common/logging.h"
#include "disk/layout_discovery.h"

namespace bootmedia {

std::vector<virel::StorageDiskVolume> list_media_volumes(bool removable_only) {
  virel::StorageLayout layout;
  try {
    virel::read_storage_layout(layout, {}, true, false);
  } catch (const std::runtime_error& e) {
    // Only volumes over several disks lack their size, and no such volume
    // is ever a medium's target: the single-extent ones read stay listed.
    virel::log_error("Reading the volumes' sizes failed: {}", e.what());
  }
  std::vector<virel::StorageDiskVolume> found;
  for (const auto& disk : layout.physical_disks) {
    if (removable_only && !disk.is_removable) continue;
    for (auto& volume : layout.volumes_on_disk(disk)) found.push_back(std::move(volume));
  }
  return found;
}

std::vector<UsbTarget> usb_targets(const std::vector<virel::StorageDiskVolume>& volumes) {
  std::vector<UsbTarget> targets;
  for (const auto& volume : volumes) {
    const uint64_t gib = volume.size >> 30;
    std::string text =
        fmt::format("{} ({}) [{}GB] {}, {}", volume.label, volume.name, gib, volume.partitionStyle, volume.file_system);
    if (gib < 3) {
      virel::log_info("excluding USB partition due to being under 3 GiB. [ {} ]", text);
    } else if (gib > 32) {
      virel::log_info("excluding USB partition due to being over 32 GiB. [ {} ]", text);
    } else if (volume.name.empty()) {
      virel::log_info("excluding USB partition due to missing drive letter. [ {} ]", text);
    } else {
      targets.push_back({std::move(text), volume});
    }
  }
  return targets;
}

} // namespace bootmedia
