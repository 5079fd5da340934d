/*
 * Empties a removable disk, turns it into an MBR disk and puts one FAT32 volume on it under the
 * letter it had. The small functions before the conversion are pure arithmetic and text work that
 * settle size, allocation unit and label, so a disk that cannot work is refused while its data is
 * still there. The conversion then deletes, converts, creates, reads the layout again to find the
 * new volume, formats it and gives it the letter. The first failing step ends the run, with the
 * cause logged.
 */
#include "disk/mbr_conversion.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/logging.h"
#include "common/text.h"
#include "disk/drive_letters.h"
#include "disk/layout_discovery.h"
#include "disk/vds_error.h"
#include "disk/vds_tool.h"

namespace virel {
namespace {

constexpr auto kPause = std::chrono::milliseconds(1000);
constexpr uint64_t kFat32MinClusters = 65525;

std::string hresult_detail(platform::HResult result) {
  return vds_error_text(static_cast<uint32_t>(result)) + " " + win_error_text(result);
}

void read_layout(StorageLayout& layout) { read_storage_layout(layout, {}, true, false); }

std::string without_trailing_backslash(std::string id) {
  if (!id.empty() && id.back() == '\\') id.pop_back();
  return id;
}

} // namespace

uint64_t mbr_conversion_volume_size(uint64_t disk_size) {
  // Guards the unsigned subtraction, which would wrap to a huge size on a disk smaller than the
  // reserve.
  if (disk_size <= kMbrConversionReserve) return 0;
  return std::min(disk_size - kMbrConversionReserve, kMbrConversionMaxVolume);
}

// Takes the volume size, not the disk size: a disk of exactly 8 GiB gives a volume of 8,176 MiB
// and so 4,096 bytes. Only a disk of at least 16 GiB and 16 MiB reaches 16,384.
uint32_t mbr_conversion_allocation_unit(uint64_t volume_size) {
  if (volume_size < (8ull << 30)) return 4096;
  if (volume_size < (16ull << 30)) return 8192;
  return 16384;
}

bool fat32_fits(uint64_t volume_size, uint32_t allocation_unit) {
  if (allocation_unit == 0) return false;
  // Counted as mkfs.fat lays it out, on the largest sector it writes for:
  // 32 reserved sectors, two FATs of 4 bytes a cluster (and two reserved
  // entries), the data area aligned to a cluster.
  constexpr uint64_t kSector = 4096;
  // Counts clusters over the whole volume, so the FATs come out slightly too large rather than too
  // small. For 256 MiB at 4,096 bytes: 65,536 clusters, FATs of 266,240 bytes each, an overhead of
  // 667,648 bytes (163 clusters) and 65,373 data clusters left, too few for FAT32.
  const uint64_t clusters = volume_size / allocation_unit;
  const uint64_t fat_bytes = ((clusters + 2) * 4 + kSector - 1) / kSector * kSector;
  const uint64_t overhead = 32 * kSector + 2 * fat_bytes + allocation_unit;
  // Keeps the subtraction below from wrapping; a volume size of 0 ends here.
  if (volume_size <= overhead) return false;
  return (volume_size - overhead) / allocation_unit >= kFat32MinClusters;
}

// Refused bytes are dropped, not replaced, and letter case is kept: "My.Backup Disk 1" becomes
// "MyBackup Di". A label with no accepted byte comes out empty.
std::string fit_fat_label(const std::string& label) {
  static constexpr std::string_view kRefused = "\"*+,./:;<=>?[\\]|";
  std::string fitted;
  for (const char c : label) {
    const auto byte = static_cast<unsigned char>(c);
    // Comes before the length test so that dropped bytes do not count towards the 11. Bytes of a
    // multi-byte UTF-8 character are all above 0x7E, so such a character goes as a whole.
    if (byte < 0x20 || byte > 0x7E || kRefused.find(c) != std::string_view::npos) continue;
    if (fitted.size() == 11) break;
    fitted.push_back(c);
  }
  return fitted;
}

bool convert_disk_to_mbr(StorageLayout& layout, const std::string& volume_name, const std::function<void()>& on_start,
                         Clock& clock) {
  // Replaces what the caller had in layout, so the checks below judge the disks as they are now.
  read_layout(layout);
  // The page names the volume by its letter: only that volume, never the
  // first one whose name merely holds the text (an empty text holds in all).
  std::optional<StorageDiskVolume> volume;
  if (!volume_name.empty()) {
    for (const auto& candidate : layout.volumes) {
      if (candidate.name == volume_name) {
        // A copy, as are disk and old_volumes further down: the layout is read again later, and
        // references into it would not survive that.
        volume = candidate;
        break;
      }
    }
  }
  if (!volume) {
    log_error("unable to find volume by name {}", volume_name);
    return false;
  }
  if (volume->partitionStyle == "MBR") {
    log_info("disk has MBR partition style, no conversion is needed");
    return true;
  }
  // Runs before the refusals that follow, so a caller can see the start and still get false with
  // nothing changed.
  on_start();
  if (volume->disk_extents.size() != 1) {
    log_info("volume {} located on {} disks", volume_name, volume->disk_extents.size());
    return false;
  }
  const uint32_t disk_number = volume->disk_extents.front().disk_number;
  const std::string label = volume->label;
  log_info("starting disk {} conversion to MBR partition style", disk_number);
  const auto disk = layout.find_disk(disk_number);
  if (!disk) {
    log_error("unable to find disk {}", disk_number);
    return false;
  }
  // Includes volumes that have just one of their extents on this disk; they are checked, and
  // deleted, like the rest.
  const std::vector<StorageDiskVolume> old_volumes = layout.volumes_on_disk(*disk);

  // Everything that can be known before the first change is checked here:
  // a fixed disk or one holding the running Windows is never emptied.
  if (!disk->is_removable) {
    log_error("disk {} is not a removable disk, it is not converted", disk_number);
    return false;
  }
  for (const auto& old : old_volumes) {
    // Looks at each volume of the disk, not just the named one, since all of them are deleted.
    if (old.windows_disk) {
      log_error("disk {} holds the Windows volume {}, it is not converted", disk_number, old.id);
      return false;
    }
  }
  const std::string fitted_label = fit_fat_label(label);
  if (fitted_label != label) log_info("label '{}' is written as '{}' on FAT32", label, fitted_label);
  const uint64_t volume_size = mbr_conversion_volume_size(disk->size);
  const uint32_t allocation_unit = mbr_conversion_allocation_unit(volume_size);
  // Also catches a disk without room: its volume size is 0, which never fits.
  if (!fat32_fits(volume_size, allocation_unit)) {
    log_error("disk {} is too small for a FAT32 volume", disk_number);
    return false;
  }

  for (const auto& old : old_volumes) {
    log_info("volume {} {} is going to be deleted from disk {}", old.name, old.id, disk_number);
  }
  auto tool = std::make_unique<VdsTool>();
  // Negative results are failures; a success code above zero goes on.
  if (const platform::HResult result = tool->init(); result < 0) {
    log_error("unable init VDS tool, {}", hresult_detail(result));
    return false;
  }
  log_info("deleting all existing volumes from disk {}", disk_number);
  bool all_deleted = true;
  for (const auto& old : old_volumes) {
    // A failed deletion does not stop the loop, so each volume is tried, but one failure is enough
    // to end the run before the style is changed.
    if (!tool->delete_volume(old.id)) all_deleted = false;
  }
  if (!all_deleted) {
    log_error("unable to delete all volumes from disk {}", disk_number);
    return false;
  }
  log_info("trying to convert disk {} to MBR style", disk_number);
  if (!tool->convert_style_to_mbr(disk_number)) {
    log_error("unable to convert disk number {} from GPT to MBR style", disk_number);
    return false;
  }
  clock.sleep_for(kPause);
  // An empty result is not fatal yet. The second layout read decides whether a volume exists, and
  // the result is looked at again after that.
  const auto created = tool->create_volume(disk_number, volume_size);
  clock.sleep_for(kPause);

  // From here on layout describes the changed disk, while volume, disk and old_volumes still hold
  // the old state.
  read_layout(layout);
  const auto converted = layout.find_disk(disk_number);
  if (!converted) {
    log_error("unable to find disk {}", disk_number);
    return false;
  }
  // The new volume lies on this disk alone; a volume that another disk
  // brought meanwhile (a stick plugged in) is never taken for it.
  std::string new_id;
  for (const auto& candidate : layout.volumes_on_disk(*converted)) {
    if (candidate.disk_extents.size() == 1 && candidate.disk_extents.front().disk_number == disk_number) {
      new_id = candidate.id;
      break;
    }
  }
  if (new_id.empty()) {
    log_error("failed to create a new volume on disk {}", disk_number);
    return false;
  }
  log_info("new volume {} has been created on disk {}", new_id, disk_number);
  if (const platform::HResult result = tool->init(); result < 0) {
    log_error("unable init VDS tool, {}", hresult_detail(result));
    return false;
  }
  // The lookup runs only when create_volume gave nothing; without a volume from either there is
  // nothing to format.
  if (!created && !tool->find_volume(to_wstring(new_id))) {
    log_error("unable to retrieve IVdsVolume pointer to newly created volume {}", new_id);
    return false;
  }
  log_info("trying to format a new volume {} on disk {}", new_id, disk_number);
  if (!tool->format_volume_fat32(new_id, fitted_label, allocation_unit)) {
    log_error("failed to format newly added volume {}", new_id);
    return false;
  }
  log_info("trying to assign letter {} to a new volume {} on disk {}", volume_name, new_id, disk_number);
  // Comes after the format, so the letter never leads to an unformatted volume. The id is passed
  // without its closing backslash.
  if (!assign_drive_letter(layout, volume_name, without_trailing_backslash(new_id))) {
    log_error("failed to assign letter {} to a new volume {} on disk {}", volume_name, new_id, disk_number);
    return false;
  }
  log_info("disk {} has been successfully converted to MBR partition style", disk_number);
  return true;
}

} // namespace virel
