/*
 * Answers lookups in a disk layout by scanning its vectors in order, so the first match wins, and
 * edits the layout down to a chosen set of volumes. The text helpers supply the keys for both:
 * braced GUIDs select volumes and GPT partitions, and the number in a volume's location ties an
 * MBR volume to its disk. keep_partitions and reconcile_mirrored_dynamic_volumes change the layout
 * in place and have to leave partitions, counts, volumes and disks agreeing with each other.
 * Nothing here touches a device.
 */
#include "disk/layout_queries.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/logging.h"

namespace virel {

namespace {

// The length of "\\?\Volume", the volume path's prefix before its GUID.
constexpr size_t kVolumePathPrefixLength = 10;

std::string upper_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Matches by substring, not equality: an empty text is held in every field and so gives the first
// volume. The field is a member pointer, which lets the id and name lookups share one loop.
template <typename Field>
std::optional<StorageDiskVolume> first_volume_holding(const std::vector<StorageDiskVolume>& volumes,
                                                      const std::string& text, Field field) {
  for (const StorageDiskVolume& volume : volumes) {
    if ((volume.*field).find(text) != std::string::npos) return volume;
  }
  return std::nullopt;
}

} // namespace

// The result is a copy, so a change to it does not reach the layout, and it stays valid when the
// layout is read anew.
std::optional<StorageDisk> StorageLayout::find_disk(uint32_t disk_number) const {
  for (const StorageDisk& disk : physical_disks) {
    if (disk.disk_number == disk_number) return disk;
  }
  return std::nullopt;
}

std::optional<StorageDiskVolume> StorageLayout::find_volume_by_id(const std::string& text) const {
  return first_volume_holding(volumes, text, &StorageDiskVolume::id);
}

std::optional<StorageDiskVolume> StorageLayout::find_volume_by_name(const std::string& text) const {
  return first_volume_holding(volumes, text, &StorageDiskVolume::name);
}

// One extent on the disk is enough, so a volume spanning disks 0 and 1 is listed for both, and a
// volume without extents for neither.
std::vector<StorageDiskVolume> StorageLayout::volumes_on_disk(const StorageDisk& disk) const {
  std::vector<StorageDiskVolume> found;
  for (const StorageDiskVolume& volume : volumes) {
    const bool on_disk =
        std::any_of(volume.disk_extents.begin(), volume.disk_extents.end(),
                    [&](const StorageDiskVolumeExtent& e) { return e.disk_number == disk.disk_number; });
    if (on_disk) found.push_back(volume);
  }
  return found;
}

std::optional<StoragePartition> find_partition_for_volume(const StorageLayout& layout,
                                                          const StorageDiskVolume& volume) {
  // Has to come before front(), which is undefined on an empty vector.
  if (volume.disk_extents.size() != 1) return std::nullopt;
  const StorageDiskVolumeExtent& extent = volume.disk_extents.front();
  for (const StorageDisk& disk : layout.physical_disks) {
    if (disk.disk_number != extent.disk_number) continue;
    for (const StoragePartition& partition : disk.partitions) {
      if (partition.start_offset == extent.start_offset) {
        log_debug("found partition for volume {}", volume.id);
        return partition;
      }
    }
    // The disk was there but no partition starts at the offset. Returning here keeps the error
    // below for a disk number that is absent altogether.
    return std::nullopt;
  }
  log_error("unable to find disk {}", extent.disk_number);
  return std::nullopt;
}

// An id of "\\?\Volume{1a2b}\" gives "{1a2b}\"; an id of exactly 10 characters gives an empty
// text.
std::string volume_guid_part(const StorageDiskVolume& volume) { return volume.id.substr(kVolumePathPrefixLength); }

bool is_volume_path(std::string_view id) noexcept {
  constexpr std::string_view prefix = "\\\\?\\volume";
  // Makes the indexing and substr below stay in range; the 3 is the shortest braced name, "{x}".
  if (id.size() < prefix.size() + 3) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char c = id[i];
    // Folds only A to Z, without the C locale, so the result is the same under any locale. The
    // prefix is spelled in lower case for this comparison.
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != prefix[i]) return false;
  }
  std::string_view rest = id.substr(prefix.size());
  // Takes off one backslash at most: after a second one the last character is not "}" and the id
  // is refused.
  if (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
  // Leaves 1 to 64 characters between the braces, so "{}" is refused.
  if (rest.size() < 3 || rest.size() > 66 || rest.front() != '{' || rest.back() != '}') return false;
  for (const char c : rest.substr(1, rest.size() - 2)) {
    // Checks the characters only, not the grouping of a GUID: "{abc}" passes, while a dot, a slash
    // or an inner brace does not.
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// The pointer refers into layout.volumes and is valid only until that vector changes.
const StorageDiskVolume* volume_without_path(const StorageLayout& layout) noexcept {
  for (const StorageDiskVolume& volume : layout.volumes) {
    if (!is_volume_path(volume.id)) return &volume;
  }
  return nullptr;
}

// Doubled braces are literal ones to fmt, so "ab" becomes "\\?\Volume{ab}\".
std::string make_volume_path(std::string_view guid) { return fmt::format("\\\\?\\Volume{{{}}}\\", guid); }

// The view refers to the caller's text and must not outlive it. For "x{ab}y" open is 1 and close
// is 4, which gives the 4 characters "{ab}"; "}{" gives nothing.
std::string_view braced_part(std::string_view text) noexcept {
  const size_t open = text.find('{');
  const size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  return text.substr(open, close - open + 1);
}

bool same_braced_guid(std::string_view a, std::string_view b) noexcept {
  const std::string_view left = braced_part(a);
  // Testing the left side alone is enough, because an empty right side cannot equal a non-empty
  // left one.
  return !left.empty() && left == braced_part(b);
}

// In "Disk 12" first is 5 and end is 7, which leaves "12" for stoi. A minus sign is no digit and
// is skipped, so the result is never negative.
std::optional<int32_t> location_disk_number(const std::string& location) {
  const size_t first = location.find_first_of("0123456789");
  if (first == std::string::npos) return std::nullopt;
  size_t end = location.find_first_not_of("0123456789", first);
  if (end == std::string::npos) end = location.size();
  // std::stoi: a number past 32 signed bits is an out_of_range error, not a
  // wrapped disk number.
  return std::stoi(location.substr(first, end - first));
}

std::optional<uint32_t> volume_location_disk(const StorageDiskVolume& volume) noexcept {
  try {
    const std::optional<int32_t> number = location_disk_number(volume.location);
    if (!number) return std::nullopt;
    // Lossless, as the number is never negative.
    return static_cast<uint32_t>(*number);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool same_name_ignoring_case(std::string_view a, std::string_view b) noexcept {
  // The sizes are compared first because std::equal reads as many characters of b as a has. The
  // unsigned char parameters keep tolower defined for bytes above 0x7F.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string without_trailing_backslashes(std::string path) {
  while (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

// Works in a fixed order: partitions of GPT disks by GUID, then those of MBR disks through their
// dropped volumes, then the volumes, then disks left without use, and last the sizes of the disks
// that shrank.
void StorageLayout::keep_partitions(const std::vector<std::string>& selected) {
  const auto is_selected = [&](const std::string& text) {
    return std::any_of(selected.begin(), selected.end(),
                       [&](const std::string& s) { return same_braced_guid(text, s); });
  };
  std::vector<uint32_t> changed_disks;
  const auto recount = [&](StorageDisk& disk) {
    const auto left = static_cast<uint32_t>(disk.partitions.size());
    // Compares with the recorded count. An emptied disk is not noted, since it is removed below
    // and needs no new size.
    if (left != disk.partitions_count && left != 0) changed_disks.push_back(disk.disk_number);
    disk.partitions_count = left;
  };

  for (StorageDisk& disk : physical_disks) {
    if (disk.style != kPartitionStyleGpt) continue;
    std::erase_if(disk.partitions, [&](const StoragePartition& p) { return !is_selected(p.guid); });
    recount(disk);
  }

  // Decided before anything is erased, so that a location that does not
  // read leaves the volume list whole.
  std::vector<bool> keep(volumes.size());
  for (size_t i = 0; i < volumes.size(); ++i) {
    const StorageDiskVolume& volume = volumes[i];
    keep[i] = is_selected(volume.id);
    if (keep[i] || upper_ascii(volume.partitionStyle) != "MBR") continue;
    // An MBR volume that goes takes its partitions with it: MBR partitions
    // carry no GUID of their own to be selected by.
    const std::optional<int32_t> parent = location_disk_number(volume.location);
    if (!parent) {
      log_error("Unable to find parent disk for volume [ {}, {} ]", volume.id, volume.location);
      continue;
    }
    const auto d = static_cast<uint32_t>(*parent);
    for (StorageDisk& disk : physical_disks) {
      if (disk.disk_number != d) continue;
      // Both disk and offset must match, as the same offset on another disk is a different
      // partition.
      std::erase_if(disk.partitions, [&](const StoragePartition& p) {
        return std::any_of(
            volume.disk_extents.begin(), volume.disk_extents.end(),
            [&](const StorageDiskVolumeExtent& e) { return e.disk_number == d && e.start_offset == p.start_offset; });
      });
      recount(disk);
    }
  }
  std::vector<StorageDiskVolume> kept;
  for (size_t i = 0; i < volumes.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(volumes[i]));
  }
  volumes = std::move(kept);

  // Locations without a number, such as "Dynamic", add nothing here and so hold no MBR disk in the
  // layout.
  std::vector<int32_t> volume_disks;
  for (const StorageDiskVolume& volume : volumes) {
    if (const std::optional<int32_t> d = location_disk_number(volume.location)) volume_disks.push_back(*d);
  }
  std::erase_if(physical_disks, [&](const StorageDisk& disk) {
    if (disk.partitions.empty()) return true;
    // A disk of another style that still has partitions stays even when no kept volume names it;
    // an MBR disk also needs a kept volume located on it.
    if (disk.style != kPartitionStyleMbr) return false;
    return std::none_of(volume_disks.begin(), volume_disks.end(),
                        [&](int32_t d) { return static_cast<uint32_t>(d) == disk.disk_number; });
  });

  // Disks are noted by number because erase_if moves the elements, which would leave pointers or
  // indexes wrong. A number whose disk is gone matches nothing.
  for (uint32_t number : changed_disks) {
    for (StorageDisk& disk : physical_disks) {
      if (disk.disk_number != number) continue;
      disk.size_from_partitions();
      break;
    }
  }
}

// All or nothing: every volume must be multipart with two equal extents on different disks, or the
// layout stays untouched. The checks finish before the first change.
void StorageLayout::reconcile_mirrored_dynamic_volumes() {
  if (volumes.empty()) return;
  for (const StorageDiskVolume& volume : volumes) {
    if (!volume.multipart) return;
  }
  for (const StorageDiskVolume& volume : volumes) {
    if (volume.disk_extents.size() != 2) return;
    const StorageDiskVolumeExtent& a = volume.disk_extents[0];
    const StorageDiskVolumeExtent& b = volume.disk_extents[1];
    if (a.start_offset != b.start_offset || a.length != b.length || a.disk_number == b.disk_number) return;
  }
  log_info("Detected mirrored dynamic volumes on different disks, reconciling layout to keep one disk.");
  const StorageDiskVolume& first = volumes.front();
  // Both numbers are copied out before the loop, which rewrites the extents of the first volume
  // too.
  const uint32_t keep = std::min(first.disk_extents[0].disk_number, first.disk_extents[1].disk_number);
  const uint32_t drop = std::max(first.disk_extents[0].disk_number, first.disk_extents[1].disk_number);
  for (StorageDiskVolume& volume : volumes) {
    volume.disk_extents.pop_back();
    // Either extent may stay, since offset and length are equal and only the disk number differs.
    // With extents on disks 2 and 1, the one on 2 remains and is renumbered 1.
    volume.disk_extents.front().disk_number = keep;
    volume.multipart = false;
    // The location must name the same disk as the extent, because location_disk_number reads a
    // volume's disk from this text.
    volume.location = fmt::format("Disk {}", keep);
  }
  std::erase_if(physical_disks, [&](const StorageDisk& disk) { return disk.disk_number == drop; });
}

} // namespace virel
