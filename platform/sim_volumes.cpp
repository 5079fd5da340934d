/*
 * Builds the machine's list of volumes and answers Windows volume, path and WMI calls from it and
 * from the saved state. machine_volumes is the centre: it joins the partitions found in the disk
 * images with the "volumes" entries of the state, and it builds the list anew on each call. File
 * paths go through windows_volume_path, path_on_volume and relative_rest, which turn a drive or
 * GUID path into a host path or a place inside an image. Mount points are changed by editing the
 * stored entries, so the next list shows them.
 */
#include "platform/sim_volumes.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "platform/file_system_probe.h"
#include "platform/host_files.h"
#include "platform/machine.h"
#include "platform/partition_table.h"
#include "platform/win_error.h"
#include "platform/ascii.h"

namespace platform::sim {
namespace {

// WBEM_E_NOT_FOUND: IWbemClassObject::Get of a property the object lacks.
constexpr int32_t kWbemENotFound = static_cast<int32_t>(0x80041002);

constexpr std::string_view kDevicePrefix = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume";

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Folds ASCII letters only; bytes of other UTF-8 characters must be equal.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_upper(x) == ascii_upper(y); });
}

bool starts_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

// "D:\dir" or "\\?\D:\dir" with every '/' a '\' and the letter upper-cased;
// nullopt for anything that is not a drive path.
std::optional<std::string> drive_path(std::string path) {
  // "\\?\d:/data" becomes "D:\data". "D:" alone is refused because a backslash must follow the
  // colon, and "\\?\Volume{...}" is refused because its second character after the prefix is not a
  // colon.
  std::replace(path.begin(), path.end(), '/', '\\');
  if (path.rfind("\\\\?\\", 0) == 0) path.erase(0, 4);
  if (path.size() < 3 || path[1] != ':' || path[2] != '\\') return std::nullopt;
  const char letter = ascii_upper(path[0]);
  if (letter < 'A' || letter > 'Z') return std::nullopt;
  path[0] = letter;
  return path;
}

// Looks at whole path parts, so "a..b" passes and "a/../b" does not. The host splits at '/', so
// Windows separators have to be converted before the call, as relative_rest does.
bool contained_relative(const std::filesystem::path& path) {
  if (path.empty() || path.is_absolute() || path.has_root_name()) return false;
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  return true;
}

WmiValue wmi_value(const Json& stored) {
  WmiValue value;
  if (stored.is_string()) {
    value.vt = kVtBstr;
    value.text = stored.get<std::string>();
  } else if (stored.is_boolean()) {
    value.vt = kVtBool;
    value.number = stored.get<bool>() ? 1 : 0;
  } else if (stored.is_number_integer()) {
    value.vt = kVtI4;
    value.number = stored.get<int64_t>();
  } else {
    // Null, fractions, arrays and objects all end here as a WMI null.
    value.vt = kVtNull;
  }
  return value;
}

// UTF-16 units of a UTF-8 text: one per sequence, two for those of four bytes.
uint32_t utf16_units(const std::string& text) {
  uint32_t units = 0;
  for (unsigned char c : text) {
    // Counts the bytes that start a character and skips continuation bytes. A four-byte character
    // adds one here and one on the next line, for its surrogate pair; a two-byte character such as
    // "é" adds one.
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;
  }
  return units;
}

// Writes lower-case digits without braces. is_data_partition compares this text with the type
// constants, so they must be kept in the same form.
std::string guid_text(const GUID& g) {
  return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", g.Data1, g.Data2,
                     g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                     g.Data4[7]);
}

std::string volume_guid_path(const std::string& bare_guid) { return "\\\\?\\Volume{" + bare_guid + "}\\"; }

// A version-4 GUID for a volume Windows sees for the first time.
std::string new_guid_text() {
  std::random_device device;
  // The generator is seeded with two draws of the random device, and two 64-bit outputs of it fill
  // the 16 bytes of the GUID.
  std::mt19937_64 bits((uint64_t{device()} << 32) ^ device());
  GUID g;
  const uint64_t high = bits(), low = bits();
  g.Data1 = static_cast<uint32_t>(high >> 32);
  g.Data2 = static_cast<uint16_t>(high >> 16);
  // Puts the version digit 4 in front of 12 random bits: 0xABCD becomes 0x4BCD. The mask on
  // Data4[0] below sets the variant, so 0xFF becomes 0xBF.
  g.Data3 = static_cast<uint16_t>((high & 0x0FFF) | 0x4000);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(low >> (8 * i));
  g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);
  return guid_text(g);
}

// Partition types that hold a volume.
constexpr const char* kGptBasicData = "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7";
constexpr const char* kGptEfiSystem = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";
constexpr const char* kGptRecovery = "de94bba4-06d1-4d40-a16a-bfd50179d6ac";

// Tells whether a partition gets a volume. On GPT a short list of types is accepted and others are
// refused; on MBR it is the reverse, and types not listed in the switch are accepted. efi is set
// on every path, and can be true for GPT only.
bool is_data_partition(const PartitionInformationEx& entry, bool& efi) {
  efi = false;
  if (entry.partition_number == 0 || entry.partition_length <= 0) return false;
  if (entry.partition_style == kPartitionStyleGpt) {
    const std::string type = guid_text(entry.gpt.partition_type);
    efi = type == kGptEfiSystem;
    return efi || type == kGptBasicData || type == kGptRecovery;
  }
  switch (entry.mbr.partition_type) {
    case 0x00:
    case 0x05:
    case 0x0F:
    case 0x42:
    case 0xEE: return false;
    default: return true;
  }
}

bool read_u64(const Json& entry, const char* key, std::optional<uint64_t>& out) {
  auto it = entry.find(key);
  // An absent key is a success that leaves out as it was, so a caller that requires the value must
  // test the optional too, as read_extent does. Negative numbers, fractions and text fail.
  if (it == entry.end()) return true;
  if (!it->is_number_unsigned()) return false;
  out = it->get<uint64_t>();
  return true;
}

bool read_extent(const Json& stored, DiskExtent& extent) {
  if (!stored.is_object()) return false;
  std::optional<uint64_t> disk, offset, length;
  // The three keys are required. The upper limits keep the casts below from changing a value,
  // since offsets and lengths are stored signed.
  if (!read_u64(stored, "disk", disk) || !read_u64(stored, "offset", offset) || !read_u64(stored, "length", length) ||
      !disk || !offset || !length || *disk > UINT32_MAX || *offset > INT64_MAX || *length > INT64_MAX) {
    return false;
  }
  extent.disk_number = static_cast<uint32_t>(*disk);
  extent.starting_offset = static_cast<int64_t>(*offset);
  extent.extent_length = static_cast<int64_t>(*length);
  return true;
}

// What a state.json entry says of its volume (the parts every kind shares).
struct Entry {
  std::optional<std::string> name;
  std::optional<std::filesystem::path> folder;
  std::vector<std::string> mount_paths;
  std::optional<uint64_t> total_bytes, free_bytes;
  std::optional<uint64_t> disk, offset; // the partition it stands on
  std::vector<DiskExtent> extents;      // its own extents (spanned, mirrored)
  // Kept apart from extents because an empty "extents" array is allowed and counts as something
  // for the volume to stand on.
  bool has_extents = false;
  bool mirrored = false;
  std::optional<uint64_t> size;
  VolumeInformation stated;
  uint16_t ntfs_major = 0, ntfs_minor = 0;
  SimVolume vds; // only its vds_ fields
};

// Reads the "vds" object strictly: an unknown key or a value of the wrong type fails the entry,
// and with it the whole list of volumes. Fields without a key keep their defaults.
bool parse_vds(const Json& json, SimVolume& volume) {
  if (!json.is_object()) return false;
  for (const auto& [key, value] : json.items()) {
    if (key == "status" || key == "health" || key == "flags") {
      if (!value.is_number_unsigned() || value.get<uint64_t>() > UINT32_MAX) return false;
      const auto number = static_cast<uint32_t>(value.get<uint64_t>());
      (key == "status" ? volume.vds_status : key == "health" ? volume.vds_health : volume.vds_flags) = number;
    } else if (key == "deleted" || key == "incomplete" || key == "device_name") {
      if (!value.is_boolean()) return false;
      (key == "deleted"      ? volume.vds_deleted
       : key == "incomplete" ? volume.vds_incomplete
                             : volume.vds_device_name) = value.get<bool>();
    } else if (key == "guid_paths") {
      if (!value.is_array()) return false;
      std::vector<std::string> paths;
      for (const auto& path : value) {
        if (!path.is_string()) return false;
        paths.push_back(path.get<std::string>());
      }
      volume.vds_guid_paths = std::move(paths);
    } else {
      return false;
    }
  }
  return true;
}

bool parse_entry(const std::filesystem::path& machine_folder, const Json& json, Entry& entry) {
  if (!json.is_object()) return false;
  static constexpr std::string_view kKeys[] = {"name",       "folder",      "label",  "mount_paths",  "total_bytes",
                                               "free_bytes", "disk",        "offset", "extents",      "mirrored",
                                               "size",       "file_system", "serial", "ntfs_version", "vds"};
  // A misspelt key is refused instead of ignored, so a new key must be added to this list as well
  // as read below.
  for (const auto& [key, ignored] : json.items()) {
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) return false;
  }
  auto text = [&](const char* key, std::string& out) {
    auto it = json.find(key);
    if (it == json.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (auto it = json.find("name"); it != json.end()) {
    if (!it->is_string()) return false;
    entry.name = it->get<std::string>();
  }
  if (auto it = json.find("folder"); it != json.end()) {
    if (!it->is_string()) return false;
    const std::filesystem::path relative(it->get<std::string>());
    // The folder is joined to the machine folder, so an absolute path or one with a ".." part is
    // refused before the join.
    if (!contained_relative(relative)) return false;
    entry.folder = (machine_folder / relative).lexically_normal();
  }
  entry.stated.file_system = "NTFS";
  if (!text("label", entry.stated.label) || !text("file_system", entry.stated.file_system)) return false;
  if (auto it = json.find("mount_paths"); it != json.end()) {
    if (!it->is_array()) return false;
    for (const auto& mount : *it) {
      if (!mount.is_string()) return false;
      auto normal = drive_path(mount.get<std::string>());
      if (!normal) return false;
      // Mount paths are stored with a trailing backslash. holding_volume relies on it to match
      // whole folder names, and a length of 3 then means a drive root such as "D:\".
      if (normal->back() != '\\') *normal += '\\';
      entry.mount_paths.push_back(std::move(*normal));
    }
  }
  std::optional<uint64_t> serial;
  if (!read_u64(json, "total_bytes", entry.total_bytes) || !read_u64(json, "free_bytes", entry.free_bytes) ||
      !read_u64(json, "disk", entry.disk) || !read_u64(json, "offset", entry.offset) ||
      !read_u64(json, "size", entry.size) || !read_u64(json, "serial", serial)) {
    return false;
  }
  if (serial) {
    if (*serial > UINT32_MAX) return false;
    entry.stated.serial_number = static_cast<uint32_t>(*serial);
  }
  // A partition is named by disk and offset together. The rule lets machine_volumes read the
  // offset whenever the disk is set.
  if (entry.disk.has_value() != entry.offset.has_value()) return false;
  if (auto it = json.find("vds"); it != json.end() && !parse_vds(*it, entry.vds)) return false;
  if (auto it = json.find("extents"); it != json.end()) {
    // An entry stands either on a partition or on extents of its own, not on both.
    if (!it->is_array() || entry.disk) return false;
    entry.has_extents = true;
    for (const auto& stored : *it) {
      DiskExtent extent;
      if (!read_extent(stored, extent)) return false;
      entry.extents.push_back(extent);
    }
  }
  if (auto it = json.find("mirrored"); it != json.end()) {
    if (!it->is_boolean()) return false;
    entry.mirrored = it->get<bool>();
  }
  if (auto it = json.find("ntfs_version"); it != json.end()) {
    unsigned major = 0, minor = 0;
    char tail = 0;
    // The extra %c catches trailing text: "3.1" converts two items and passes, "3.1x" converts
    // three and fails.
    if (!it->is_string() || std::sscanf(it->get<std::string>().c_str(), "%u.%u%c", &major, &minor, &tail) != 2 ||
        major > 255 || minor > 255) {
      return false;
    }
    entry.ntfs_major = static_cast<uint16_t>(major);
    entry.ntfs_minor = static_cast<uint16_t>(minor);
  } else if (equal_ignoring_case(entry.stated.file_system, "NTFS")) {
    entry.ntfs_major = 3;
    entry.ntfs_minor = 1;
  }
  // A volume needs something to stand on: a folder, a partition, extents,
  // or at least a name of its own (a volume on no disk the machine shows).
  return entry.folder || entry.disk || entry.has_extents || entry.name;
}

// Copies what an entry may add to a volume of either kind. Name, label, size and file system are
// not among it: a partition takes its name and size from the table and the rest from its contents.
// place is the entry's index in the "volumes" array, which the mount point calls use to find it
// again.
void apply_entry(const Entry& entry, size_t place, SimVolume& volume) {
  volume.entry = place;
  volume.mount_paths = entry.mount_paths;
  volume.folder = entry.folder;
  volume.total_bytes = entry.total_bytes;
  volume.free_bytes = entry.free_bytes;
  volume.vds_status = entry.vds.vds_status;
  volume.vds_health = entry.vds.vds_health;
  volume.vds_flags = entry.vds.vds_flags;
  volume.vds_deleted = entry.vds.vds_deleted;
  volume.vds_incomplete = entry.vds.vds_incomplete;
  volume.vds_device_name = entry.vds.vds_device_name;
  volume.vds_guid_paths = entry.vds.vds_guid_paths;
}

const DiskConfig* disk_config(const std::vector<DiskConfig>& disks, uint32_t number) {
  for (const auto& config : disks) {
    if (config.has_image() && config.number == number) return &config;
  }
  return nullptr;
}

} // namespace

// Makes the list in two steps: a volume for each accepted partition of the images present, in disk
// order, then one for each state entry that names no partition. A malformed entry fails the call.
// volumes is cleared first and filled at the end, so after an error it is empty.
int32_t machine_volumes(std::shared_ptr<const SimState> state, std::vector<SimVolume>& volumes) {
  volumes.clear();
  Json json;
  if (int32_t error = state->load(json)) return error;
  std::vector<DiskConfig> disks;
  if (int32_t error = state->disks(disks)) return error;

  std::vector<Entry> entries;
  if (auto it = json.find("volumes"); it != json.end()) {
    if (!it->is_array()) return kErrorInvalidData;
    for (const auto& stored : *it) {
      Entry entry;
      if (!parse_entry(state->folder(), stored, entry)) return kErrorInvalidData;
      entries.push_back(std::move(entry));
    }
  }
  // "listed" shows EFI volumes like others, "by_name" hides them from enumeration but lets them be
  // opened, and "unreadable" does neither.
  std::string efi_mode = "listed";
  if (auto it = json.find("efi_volumes"); it != json.end()) {
    if (!it->is_string()) return kErrorInvalidData;
    efi_mode = it->get<std::string>();
    if (efi_mode != "listed" && efi_mode != "by_name" && efi_mode != "unreadable") return kErrorInvalidData;
  }

  std::vector<SimVolume> found;
  std::map<std::string, std::string> wanted_guids;     // MBR partitions: key to a fresh GUID
  // Holds positions in found, not pointers, because found grows and may move its elements.
  std::vector<std::pair<size_t, std::string>> pending; // volumes waiting for theirs
  for (const auto& config : disks) {
    if (!config.has_image()) continue;
    const auto image = state->disk_path(config);
    if (!disk_present(image)) continue;
    DriveLayoutInformationEx layout;
    // A disk whose table cannot be read adds no volumes; it does not fail the machine.
    if (read_partition_table(image.string(), config.sector_size, layout) != kErrorSuccess) continue;
    for (const auto& partition : layout.partition_entry) {
      bool efi = false;
      if (!is_data_partition(partition, efi)) continue;
      SimVolume volume;
      volume.image = image;
      volume.offset = static_cast<uint64_t>(partition.starting_offset);
      volume.length = static_cast<uint64_t>(partition.partition_length);
      volume.size = volume.length;
      volume.extents.push_back({config.number, partition.starting_offset, partition.partition_length});
      volume.bus_type = config.bus_type;
      // A virtual disk reports the file it is backed by as the volume's storage dependency. Disks
      // on other buses report none, even with a backing configured.
      if (config.backing && (config.bus_type == kBusTypeVirtual || config.bus_type == kBusTypeFileBackedVirtual)) {
        volume.dependency.push_back(*config.backing);
      }
      volume.efi_system = efi;
      if (efi && efi_mode != "listed") {
        volume.listed = false;
        volume.readable = efi_mode == "by_name";
      }
      // A GPT partition carries its own GUID, which gives a lasting name. An MBR partition has
      // none, so its name is kept in the state.
      if (partition.partition_style == kPartitionStyleGpt) {
        volume.name = volume_guid_path(guid_text(partition.gpt.partition_id));
      } else {
        // Disk signature and start identify an MBR partition, as in "1a2b3c4d:1048576". Giving the
        // disk another signature therefore gives its volumes other names.
        const std::string key = fmt::format("{:08x}:{}", layout.mbr.signature, partition.starting_offset);
        wanted_guids.emplace(key, new_guid_text());
        // found.size() is the index this volume will have once it is pushed below.
        pending.emplace_back(found.size(), key);
      }
      for (size_t place = 0; place < entries.size(); ++place) {
        const Entry& entry = entries[place];
        // The first entry for this partition wins and later ones are ignored. An entry whose
        // partition is not found is left unused, since the second loop skips entries with a disk.
        if (entry.disk && *entry.disk == config.number && *entry.offset == volume.offset) {
          apply_entry(entry, place, volume);
          break;
        }
      }
      found.push_back(std::move(volume));
    }
  }
  if (!wanted_guids.empty()) {
    std::map<std::string, std::string> kept;
    // The fresh GUIDs are proposals; the names below are taken from kept, the map this call fills.
    // It runs once for the whole list, after the disks have been read.
    if (int32_t error = state->remember_volume_guids(wanted_guids, kept)) return error;
    for (const auto& [index, key] : pending) {
      std::string guid = kept[key];
      // Accepts a stored GUID with braces, which is 36 characters plus two, because
      // volume_guid_path adds its own.
      if (guid.size() == 38 && guid.front() == '{' && guid.back() == '}') guid = guid.substr(1, 36);
      guid = ascii_lower(guid);
      found[index].name = volume_guid_path(guid);
    }
  }

  for (size_t place = 0; place < entries.size(); ++place) {
    const Entry& entry = entries[place];
    if (entry.disk) continue; // stands on a partition (or on one that is gone)
    SimVolume volume;
    apply_entry(entry, place, volume);
    // The made-up name of an entry without one keeps its place in the list.
    volume.name = entry.name.value_or(fmt::format("\\\\?\\Volume{{00000000-0000-0000-0000-{:012d}}}\\", place));
    volume.extents = entry.extents;
    volume.stated = entry.stated;
    volume.stated_ntfs_major = entry.ntfs_major;
    volume.stated_ntfs_minor = entry.ntfs_minor;
    uint64_t sum = 0;
    for (const auto& extent : entry.extents) sum += static_cast<uint64_t>(extent.extent_length);
    // A stated size goes first. Otherwise a mirror is as large as its first extent and other
    // volumes as large as the sum: two extents of 10 GiB give 10 GiB mirrored and 20 GiB not.
    volume.size = entry.size.value_or(
        entry.mirrored && !entry.extents.empty() ? static_cast<uint64_t>(entry.extents.front().extent_length) : sum);
    // Bus type and dependency are taken from the disk of the first extent; the other disks of a
    // volume are not looked at.
    if (!entry.extents.empty()) {
      if (const DiskConfig* config = disk_config(disks, entry.extents.front().disk_number)) {
        volume.bus_type = config->bus_type;
        if (config->backing && (config->bus_type == kBusTypeVirtual || config->bus_type == kBusTypeFileBackedVirtual)) {
          volume.dependency.push_back(*config->backing);
        }
      }
    }
    found.push_back(std::move(volume));
  }
  // The number is the position in this list from 1, with hidden EFI volumes counted too. It is not
  // stored, so adding a partition can shift the volumes after it.
  for (size_t i = 0; i < found.size(); ++i) found[i].device_number = static_cast<uint32_t>(i + 1);
  volumes = std::move(found);
  return kErrorSuccess;
}

namespace {

// The volume named by a GUID path (with or without its trailing backslash)
// or a device name.
const SimVolume* find_by_name(const std::vector<SimVolume>& volumes, std::string name) {
  if (!name.empty() && name.back() == '\\') name.pop_back();
  if (starts_ignoring_case(name, kDevicePrefix)) {
    const std::string digits = name.substr(kDevicePrefix.size());
    // At most nine digits keeps the number within 32 bits and stoul from throwing.
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return nullptr;
    }
    const auto number = static_cast<uint32_t>(std::stoul(digits));
    for (const auto& volume : volumes) {
      if (volume.device_number == number) return &volume;
    }
    return nullptr;
  }
  for (const auto& volume : volumes) {
    // The names in the list end in a backslash, which is dropped here as it was from the argument
    // above.
    if (equal_ignoring_case(std::string_view(volume.name).substr(0, volume.name.size() - 1), name)) return &volume;
  }
  return nullptr;
}

// The volume with the longest mount path holding a normalised drive path
// that ends in a backslash, and that mount path's length.
const SimVolume* holding_volume(const std::vector<SimVolume>& volumes, const std::string& probe, size_t& length) {
  const SimVolume* best = nullptr;
  length = 0;
  for (const auto& volume : volumes) {
    for (const auto& mount : volume.mount_paths) {
      // Both texts end in a backslash, so "C:\Mnt\" holds "C:\Mnt\A\" but not "C:\Mnt2\". A folder
      // mount beats the drive it lies on: for "C:\Mnt\A\" it wins with length 7 over "C:\" with 3.
      if (mount.size() <= probe.size() && starts_ignoring_case(probe, mount) && mount.size() > length) {
        best = &volume;
        length = mount.size();
      }
    }
  }
  return best;
}

// The volume a Windows path names, null when none holds it, and the rest
// of the path after the volume's root.
struct PathOnVolume {
  const SimVolume* holder = nullptr;
  std::string rest;
};

// The path with forward slashes made backslashes when it names a volume
// (by name or by drive), else nothing: a host path.
std::optional<std::string> windows_volume_path(const std::string& path) {
  // Decides between a Windows path and a host path by its form alone, without reading the state. A
  // drive path counts even when no volume has the letter; the caller then answers that the path is
  // not found.
  std::string normal = path;
  std::replace(normal.begin(), normal.end(), '/', '\\');
  const std::string prefix = "\\\\?\\volume{";
  if (normal.size() > prefix.size() && starts_ignoring_case(normal, prefix)) return normal;
  return drive_path(normal);
}

// "\\?\Volume{GUID}\rest" by the volume's name, whatever it is mounted on
// (a volume without a drive letter is named so), a drive path through the
// longest mount path holding it.
PathOnVolume path_on_volume(const std::vector<SimVolume>& volumes, const std::string& normal) {
  PathOnVolume found;
  const std::string prefix = "\\\\?\\volume{";
  if (starts_ignoring_case(normal, prefix)) {
    const size_t close = normal.find('}');
    if (close == std::string::npos) return found;
    found.rest = normal.substr(close + 1);
    // The holder is still null here, which callers report as a path not found.
    if (!found.rest.empty() && found.rest.front() != '\\') return found; // "{GUID}x" names no volume
    const std::string name = normal.substr(0, close + 1) + "\\";
    for (const auto& volume : volumes) {
      if (volume.name.size() == name.size() && starts_ignoring_case(volume.name, name)) found.holder = &volume;
    }
    return found;
  }
  const std::string probe = normal + (normal.back() == '\\' ? "" : "\\");
  size_t length = 0;
  found.holder = holding_volume(volumes, probe, length);
  // "C:\Mnt" on a volume mounted at "C:\Mnt\" has 6 characters against a length of 7, so the rest
  // is empty: the path names the root itself.
  found.rest = normal.size() > length ? normal.substr(length) : std::string();
  return found;
}

// The rest of a path on a volume as a relative host path: leading
// separators go (a doubled separator, "D:\\/job.d" from a POSIX join of a
// drive root, names the same folder as one; left in, it would make the rest
// absolute and reach past the volume's folder into this host's root).
// Nothing for a rest with a parent part: a path never leaves its volume.
std::optional<std::string> relative_rest(std::string rest) {
  while (!rest.empty() && rest.front() == '\\') rest.erase(0, 1);
  // Converted before the check, because contained_relative would see "..\x" as one harmless name
  // on a host that splits at '/'.
  std::replace(rest.begin(), rest.end(), '\\', '/');
  if (!rest.empty() && !contained_relative(rest)) return std::nullopt;
  return rest;
}

// Gives the disk number under which scripted faults of a volume are looked up; nothing for a
// volume without extents.
std::optional<uint32_t> first_disk(const SimVolume& volume) {
  if (volume.extents.empty()) return std::nullopt;
  return volume.extents.front().disk_number;
}

// Goes through the names collected by find_first_volume, so volumes that come or go during the
// walk do not change it.
class SimVolumeWalk final : public VolumeWalk {
public:
  SimVolumeWalk(std::shared_ptr<const SimState> state, std::vector<std::string> names)
      : state_(std::move(state)), names_(std::move(names)) {}
  int32_t next(uint32_t capacity, std::string& name) override {
    if (int32_t error = state_->fault("volume", "find_next", std::nullopt)) return error;
    if (at_ >= names_.size()) return kErrorNoMoreFiles;
    // The extra unit is for the terminating null. The position has not moved yet, so the caller
    // can ask again with a larger buffer and get the same name.
    if (capacity < utf16_units(names_[at_]) + 1) return kErrorFilenameExcedRange;
    name = names_[at_++];
    return kErrorSuccess;
  }

private:
  std::shared_ptr<const SimState> state_;
  std::vector<std::string> names_;
  size_t at_ = 1; // the first was handed out by find_first_volume
};

// Answers from a copy of the volume taken when it was opened. For a partition, label, serial
// number and file system are read from the image at each call, so a format done meanwhile shows.
class SimVolumeHandle final : public VolumeHandle {
public:
  SimVolumeHandle(std::shared_ptr<const SimState> state, SimVolume volume)
      : state_(std::move(state)), volume_(std::move(volume)) {}

  int32_t query_adapter_bus_type(uint32_t& bus_type) override {
    if (int32_t error = fault("bus_type")) return error;
    bus_type = volume_.bus_type;
    return kErrorSuccess;
  }

  int32_t get_storage_dependency(uint32_t capacity, std::vector<StorageDependencyEntry>& entries,
                                 uint32_t& needed) override {
    if (int32_t error = fault("storage_dependency")) return error;
    const uint32_t wanted = storage_dependency_bytes(volume_.dependency);
    // A buffer that is too small gets the size to ask for in needed; on success needed is left
    // untouched.
    if (wanted > capacity) {
      needed = wanted;
      return kErrorInsufficientBuffer;
    }
    entries = volume_.dependency;
    return kErrorSuccess;
  }

  int32_t get_volume_information(VolumeInformation& information) override {
    if (int32_t error = fault("information")) return error;
    FileSystemProbe probe;
    if (int32_t error = identify(probe)) return error;
    // A partition that could be read but holds no known file system, such as a new one, is
    // reported as unrecognised.
    if (probe.file_system.empty()) return kErrorUnrecognizedVolume;
    information.label = probe.label;
    information.serial_number = probe.serial_number;
    information.file_system = probe.file_system;
    information.fs_flags = file_system_flags(probe.file_system);
    return kErrorSuccess;
  }

  int32_t get_ntfs_volume_data(uint32_t capacity, NtfsVolumeData& data, uint32_t& bytes_returned) override {
    bytes_returned = 0;
    if (int32_t error = fault("ntfs_data")) return error;
    FileSystemProbe probe;
    if (int32_t error = identify(probe)) return error;
    // The file system is tested before the capacity, so a FAT volume gets this error whatever the
    // buffer.
    if (!equal_ignoring_case(probe.file_system, "NTFS")) return kErrorInvalidFunction;
    if (capacity < kNtfsVolumeDataBytes) return kErrorInsufficientBuffer;
    NtfsVolumeData answer;
    answer.volume_serial_number = probe.serial_number;
    // The sector, cluster and record sizes are fixed values, not read from the partition; serial
    // number and version come from the probe.
    answer.bytes_per_sector = 512;
    answer.bytes_per_cluster = 4096;
    answer.bytes_per_file_record_segment = 1024;
    answer.total_clusters = volume_.size / 4096;
    answer.byte_count = kNtfsExtendedVolumeDataBytes;
    answer.major_version = probe.ntfs_major_version;
    answer.minor_version = probe.ntfs_minor_version;
    answer.bytes_per_physical_sector = 512;
    answer.lfs_major_version = 2;
    answer.lfs_minor_version = 0;
    data = answer;
    // The basic data must fit and the extended part is optional. bytes_returned tells the caller
    // how far the answer reaches, and data is filled whole in either case.
    bytes_returned = std::min(capacity, kNtfsVolumeDataBytes + kNtfsExtendedVolumeDataBytes);
    return kErrorSuccess;
  }

  int32_t get_disk_extents(uint32_t capacity, std::vector<DiskExtent>& extents, uint32_t& bytes_returned) override {
    bytes_returned = 0;
    if (int32_t error = fault("extents")) return error;
    // The size grows with each extent, and a short buffer gets kErrorMoreData with 0 bytes
    // returned. The sum is in 64 bits, so it cannot wrap before the comparison.
    const uint64_t wanted = kVolumeDiskExtentsHeadBytes + uint64_t{kDiskExtentBytes} * volume_.extents.size();
    if (wanted > capacity) return kErrorMoreData;
    extents = volume_.extents;
    bytes_returned = static_cast<uint32_t>(wanted);
    return kErrorSuccess;
  }

private:
  int32_t fault(std::string_view operation) const { return state_->fault("volume", operation, first_disk(volume_)); }

  // A volume without an image has no contents to examine, so it answers with what its state entry
  // says.
  int32_t identify(FileSystemProbe& probe) const {
    if (!volume_.image) {
      probe.file_system = volume_.stated.file_system;
      probe.label = volume_.stated.label;
      probe.serial_number = volume_.stated.serial_number;
      probe.ntfs_major_version = static_cast<uint8_t>(volume_.stated_ntfs_major);
      probe.ntfs_minor_version = static_cast<uint8_t>(volume_.stated_ntfs_minor);
      return kErrorSuccess;
    }
    return probe_file_system(volume_.image->string(), volume_.offset, volume_.length, probe);
  }

  std::shared_ptr<const SimState> state_;
  SimVolume volume_;
};

} // namespace

int32_t find_first_volume(std::shared_ptr<const SimState> state, uint32_t capacity, std::string& name,
                          std::unique_ptr<VolumeWalk>& walk) {
  if (int32_t error = state->fault("volume", "find_first", std::nullopt)) return error;
  std::vector<SimVolume> volumes;
  if (int32_t error = machine_volumes(state, volumes)) return error;
  std::vector<std::string> names;
  for (const auto& volume : volumes) {
    // Hidden EFI volumes are left out here, though open_volume can still find them by name.
    if (volume.listed) names.push_back(volume.name);
  }
  if (names.empty()) return kErrorNoMoreFiles;
  if (capacity < utf16_units(names.front()) + 1) return kErrorFilenameExcedRange;
  name = names.front();
  // name was copied above, so the list can be moved into the walk, which goes on from the second
  // name. walk is set on success alone.
  walk = std::make_unique<SimVolumeWalk>(std::move(state), std::move(names));
  return kErrorSuccess;
}

// Accepts "\\.\D:" and "\\?\Volume{...}" without a trailing backslash. An unknown name is reported
// before the scripted fault is asked, because the fault depends on the disk of the volume found.
// The handle gets its own copy of the volume.
int32_t open_volume(std::shared_ptr<const SimState> state, const std::string& path,
                    std::unique_ptr<VolumeHandle>& volume) {
  std::vector<SimVolume> volumes;
  if (int32_t error = machine_volumes(state, volumes)) return error;
  const SimVolume* found = nullptr;
  if (!path.empty() && path.back() == '\\') {
    // A trailing backslash opens the volume's root folder, not its device.
    return kErrorAccessDenied;
  }
  // Exactly six characters, as in "\\.\D:"; the letter is made into "D:\" to be looked up among
  // the mount paths.
  if (path.size() == 6 && path.rfind("\\\\.\\", 0) == 0 && path[5] == ':') {
    size_t length = 0;
    const std::string root = std::string(1, ascii_upper(path[4])) + ":\\";
    const SimVolume* holder = holding_volume(volumes, root, length);
    if (holder != nullptr && length == root.size()) found = holder;
  } else if (starts_ignoring_case(path, "\\\\?\\Volume{")) {
    found = find_by_name(volumes, path);
  }
  if (found == nullptr) return kErrorFileNotFound;
  if (int32_t error = state->fault("volume", "open", first_disk(*found))) return error;
  if (!found->readable) return kErrorAccessDenied;
  volume = std::make_unique<SimVolumeHandle>(std::move(state), *found);
  return kErrorSuccess;
}

// Finds the volume mounted at exactly this place. Unlike the file calls it does not look for a
// parent: "C:\Data\" is not found when just "C:\" is mounted. A GUID path or device name is
// accepted too and gives the volume's name as listed.
int32_t volume_name_for_mount_point(std::shared_ptr<const SimState> state, const std::string& mount_point,
                                    uint32_t capacity, std::string& name) {
  if (int32_t error = state->fault("volume", "name_for_mount_point", std::nullopt)) return error;
  if (mount_point.empty() || mount_point.back() != '\\') return kErrorInvalidName;
  std::vector<SimVolume> volumes;
  if (int32_t error = machine_volumes(state, volumes)) return error;
  const SimVolume* found = nullptr;
  if (starts_ignoring_case(mount_point, "\\\\?\\Volume{") || starts_ignoring_case(mount_point, kDevicePrefix)) {
    found = find_by_name(volumes, mount_point);
  } else if (auto normal = drive_path(mount_point)) {
    for (const auto& volume : volumes) {
      for (const auto& mount : volume.mount_paths) {
        if (equal_ignoring_case(mount, *normal)) found = &volume;
      }
      if (found != nullptr) break;
    }
  }
  if (found == nullptr) return kErrorFileNotFound;
  if (capacity < utf16_units(found->name) + 1) return kErrorFilenameExcedRange;
  name = found->name;
  return kErrorSuccess;
}

// Gives the host path behind a Windows path, for callers that need a real file. A path of another
// form is returned unchanged. A volume without a folder answers kErrorNotSupported;
// locate_volume_file can reach inside a partition instead.
int32_t resolve_windows_path(std::shared_ptr<const SimState> state, const std::string& path, std::string& host_path) {
  const auto normal = windows_volume_path(path);
  if (!normal) {
    host_path = path;
    return kErrorSuccess;
  }
  std::vector<SimVolume> volumes;
  if (int32_t error = machine_volumes(state, volumes)) return error;
  const PathOnVolume at = path_on_volume(volumes, *normal);
  if (at.holder == nullptr) return kErrorPathNotFound;
  if (!at.holder->folder) return kErrorNotSupported; // its files live inside its partition
  const auto rest = relative_rest(at.rest);
  if (!rest) return kErrorAccessDenied;
  host_path = (*at.holder->folder / *rest).string();
  return kErrorSuccess;
}

int32_t locate_volume_file(std::shared_ptr<const SimState> state, const std::string& path,
                           VolumeFileLocation& location) {
  location = VolumeFileLocation{};
  // A host path is answered before the state is loaded, so it works even when the state cannot be
  // read.
  if (!windows_volume_path(path)) {
    location.host = path;
    return kErrorSuccess;
  }
  std::vector<SimVolume> volumes;
  if (int32_t error = machine_volumes(state, volumes)) return error;
  return locate_volume_file(volumes, path, location);
}

// Works on a list the caller already has, which spares building it again for each of many paths.
// On success either host is set, or range and inner name a file inside an image.
int32_t locate_volume_file(const std::vector<SimVolume>& volumes, const std::string& path,
                           VolumeFileLocation& location) {
  location = VolumeFileLocation{};
  const auto normal = windows_volume_path(path);
  if (!normal) {
    location.host = path;
    return kErrorSuccess;
  }
  const PathOnVolume at = path_on_volume(volumes, *normal);
  if (at.holder == nullptr) return kErrorPathNotFound;
  const auto rest = relative_rest(at.rest);
  if (!rest) return kErrorAccessDenied;
  // A folder takes precedence over the image, so a partition whose entry names a folder keeps its
  // files on the host.
  if (at.holder->folder) {
    location.host = *at.holder->folder / *rest;
    return kErrorSuccess;
  }
  if (!at.holder->image) return kErrorNotSupported;
  FileSystemProbe probe;
  if (int32_t error = probe_file_system(at.holder->image->string(), at.holder->offset, at.holder->length, probe)) {
    return error;
  }
  // The range confines access to the partition's bytes, and the file system name comes from the
  // probe just made. The inner path starts at the volume's root: "D:\a\b.txt" gives "/a/b.txt".
  location.range = ImageRange{*at.holder->image, at.holder->offset, at.holder->length, probe.file_system};
  location.inner = "/" + *rest;
  return kErrorSuccess;
}

namespace {

// The one choice between host and image, shared by both overloads of volume_file_status.
int32_t located_file_status(const VolumeFileLocation& at, FileKind& kind) {
  return at.host ? host_file_status(*at.host, kind) : image_file_status(at.range, at.inner, kind);
}

} // namespace

int32_t volume_file_status(const std::shared_ptr<const SimState>& state, const std::string& path, FileKind& kind) {
  VolumeFileLocation at;
  if (int32_t error = locate_volume_file(state, path, at)) return error;
  return located_file_status(at, kind);
}

int32_t volume_file_status(const std::vector<SimVolume>& volumes, const std::string& path, FileKind& kind) {
  VolumeFileLocation at;
  if (int32_t error = locate_volume_file(volumes, path, at)) return error;
  return located_file_status(at, kind);
}

int32_t read_volume_file(const std::shared_ptr<const SimState>& state, const std::string& path, std::string& bytes) {
  VolumeFileLocation at;
  if (int32_t error = locate_volume_file(state, path, at)) return error;
  return at.host ? read_host_file(*at.host, bytes) : read_image_file(at.range, at.inner, bytes);
}

int32_t write_volume_file(const std::shared_ptr<const SimState>& state, const std::string& path,
                          std::string_view bytes) {
  VolumeFileLocation at;
  if (int32_t error = locate_volume_file(state, path, at)) return error;
  return at.host ? write_host_file(*at.host, bytes) : write_image_file(at.range, at.inner, bytes);
}

int32_t create_volume_folders(const std::shared_ptr<const SimState>& state, const std::string& path) {
  VolumeFileLocation at;
  if (int32_t error = locate_volume_file(state, path, at)) return error;
  return at.host ? create_host_folders(*at.host) : create_image_folders(at.range, at.inner);
}

int32_t disk_free_space(std::shared_ptr<const SimState> state, const std::string& path, DiskFreeSpace& space) {
  if (int32_t error = state->fault("volume", "free_space", std::nullopt)) return error;
  const auto wanted = drive_path(path);
  if (!wanted) return host_disk_free_space(path, space);

  std::vector<SimVolume> volumes;
  if (int32_t error = machine_volumes(state, volumes)) return error;
  const std::string probe = *wanted + (wanted->back() == '\\' ? "" : "\\");
  size_t length = 0;
  const SimVolume* holder = holding_volume(volumes, probe, length);
  if (holder == nullptr) return kErrorPathNotFound;
  if (holder->folder) {
    std::string rest = probe.substr(length);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    return host_disk_free_space((*holder->folder / rest).string(), space);
  }
  // Without a folder, both numbers must have been stated for the volume; free space inside a
  // partition is not worked out.
  if (!holder->total_bytes || !holder->free_bytes) return kErrorNotSupported; // files inside the partition
  space.total = *holder->total_bytes;
  space.free_to_caller = *holder->free_bytes;
  space.total_free = space.free_to_caller;
  return kErrorSuccess;
}

// Has no way to report an error, so an unreadable state, a missing key or a number above 255 all
// count as a workstation.
uint8_t product_type(const SimState& state) {
  Json json;
  if (state.load(json) != kErrorSuccess) return kProductTypeWorkstation;
  auto type = json.find("product_type");
  if (type == json.end() || !type->is_number_unsigned() || type->get<uint64_t>() > 255) return kProductTypeWorkstation;
  return static_cast<uint8_t>(type->get<uint64_t>());
}

// Follows the steps of a WMI query: locator, connection, query, rows. Each step has its own result
// and the first failure ends the call, so later fields keep their defaults. A state that cannot be
// read looks like a machine without the feature.
void query_dedup_volumes(const SimState& state, WmiDedupQuery& query) {
  query = WmiDedupQuery{};
  if ((query.locator_result = state.fault("wmi", "locator", std::nullopt)) != 0) return;
  Json json;
  const int32_t loaded = state.load(json);
  const Json* wmi = nullptr;
  if (loaded == kErrorSuccess) {
    if (auto it = json.find("wmi"); it != json.end() && it->is_object()) wmi = &*it;
  }
  const Json* listed = nullptr;
  if (wmi != nullptr) {
    if (auto it = wmi->find("dedup_volumes"); it != wmi->end() && it->is_array()) listed = &*it;
  }
  // Without the deduplication feature its namespace does not exist.
  query.connect_result = state.fault("wmi", "connect", std::nullopt);
  // A scripted connect fault keeps its own code. Past the next line listed is not null, which the
  // loop relies on.
  if (query.connect_result == 0 && listed == nullptr) query.connect_result = kWbemEInvalidNamespace;
  if (query.connect_result != 0) return;
  if ((query.query_result = state.fault("wmi", "query", std::nullopt)) != 0) return;
  for (const auto& entry : *listed) {
    WmiDedupVolume volume;
    auto property = [&](const char* name, int32_t& result, WmiValue& value) {
      auto it = entry.is_object() ? entry.find(name) : entry.end();
      // An entry that is not an object still makes a row, with both properties not found, so a
      // test can show the caller a damaged one.
      if (!entry.is_object() || it == entry.end()) {
        result = kWbemENotFound;
      } else {
        value = wmi_value(*it);
      }
    };
    property("VolumeId", volume.volume_id_result, volume.volume_id);
    property("Enabled", volume.enabled_result, volume.enabled);
    query.volumes.push_back(std::move(volume));
  }
}

std::optional<std::string> environment_variable(const SimState& state, const std::string& name) {
  Json json;
  if (state.load(json) != kErrorSuccess) return std::nullopt;
  auto environment = json.find("environment");
  if (environment == json.end() || !environment->is_object()) return std::nullopt;
  for (const auto& [key, value] : environment->items()) {
    // Names are matched without regard to case, as Windows does. A value that is not text is
    // passed over, and the search goes on.
    if (equal_ignoring_case(key, name) && value.is_string()) return value.get<std::string>();
  }
  return std::nullopt;
}

// key serves both as the operation name for scripted faults and as the key in the state. The
// fallback applies to a missing key only; a value of another type is an error.
int32_t system_directory(const SimState& state, const char* key, const char* fallback, std::string& directory) {
  if (int32_t error = state.fault("system", key, std::nullopt)) return error;
  Json json;
  if (int32_t error = state.load(json)) return error;
  auto stored = json.find(key);
  if (stored == json.end()) {
    directory = fallback;
    return kErrorSuccess;
  }
  if (!stored->is_string()) return kErrorInvalidData;
  directory = stored->get<std::string>();
  return kErrorSuccess;
}

int32_t volume_path_names(std::shared_ptr<const SimState> state, const std::string& volume_name, uint32_t capacity,
                          std::vector<std::string>& paths, uint32_t& needed) {
  std::vector<SimVolume> volumes;
  if (int32_t error = machine_volumes(state, volumes)) return error;
  const SimVolume* found = nullptr;
  for (const auto& volume : volumes) {
    // The name must match in full, trailing backslash included.
    if (equal_ignoring_case(volume.name, volume_name)) {
      found = &volume;
      break;
    }
  }
  if (found == nullptr) return kErrorFileNotFound;
  if (int32_t error = state->fault("volume", "path_names", first_disk(*found))) return error;
  std::vector<std::string> letters, folders;
  // Drive roots have 3 characters and go before folder mounts; within each group the stored order
  // is kept.
  for (const auto& mount : found->mount_paths) (mount.size() == 3 ? letters : folders).push_back(mount);
  letters.insert(letters.end(), folders.begin(), folders.end());
  // Counts a list of null-terminated texts with one more null at the end: "D:\" and "C:\Mnt\" need
  // 4 + 8 + 1 = 13 units. With no mount path it is 1.
  uint32_t wanted = 1;
  for (const auto& path : letters) wanted += utf16_units(path) + 1;
  if (wanted > capacity) {
    needed = wanted;
    return kErrorMoreData;
  }
  needed = wanted;
  paths = std::move(letters);
  return kErrorSuccess;
}

namespace {

// A mount point as the volumes keep it ("D:\", "C:\Mnt\A\"), or nullopt.
std::optional<std::string> mount_point_text(const std::string& mount_point) {
  // The trailing backslash is required, not added, so "D:" and "C:\Mnt" are invalid names to both
  // callers.
  if (mount_point.empty() || mount_point.back() != '\\') return std::nullopt;
  return drive_path(mount_point);
}

} // namespace

// Checks the name, then the volume, then that the place is free, and asks for a fault last; the
// state is written after that. The stored list is edited, not the one built here.
int32_t set_volume_mount_point(std::shared_ptr<const SimState> state, const std::string& mount_point,
                               const std::string& volume_name) {
  const auto wanted = mount_point_text(mount_point);
  if (!wanted || volume_name.empty() || volume_name.back() != '\\') return kErrorInvalidName;
  std::vector<SimVolume> volumes;
  if (int32_t error = machine_volumes(state, volumes)) return error;
  const SimVolume* target = find_by_name(volumes, volume_name);
  if (target == nullptr) return kErrorFileNotFound;
  for (const auto& volume : volumes) {
    for (const auto& mount : volume.mount_paths) {
      if (equal_ignoring_case(mount, *wanted)) return kErrorDirNotEmpty; // the letter or folder is taken
    }
  }
  if (int32_t error = state->fault("volume", "set_mount_point", first_disk(*target))) return error;
  const std::optional<size_t> entry = target->entry;
  const std::optional<uint32_t> disk = first_disk(*target);
  const uint64_t offset = target->offset;
  return state->update([&](Json& json) -> int32_t {
    Json& list = json["volumes"];
    if (list.is_null()) list = Json::array();
    if (!list.is_array()) return kErrorInvalidData;
    // The volume already has an entry, so the mount path is added to it; a missing "mount_paths"
    // key appears as null and becomes an array first.
    if (entry && *entry < list.size()) {
      Json& paths = list[*entry]["mount_paths"];
      if (paths.is_null()) paths = Json::array();
      paths.push_back(*wanted);
    } else if (disk) {
      // A partition without an entry gets one now, tied to it by disk and offset. machine_volumes
      // matches the two on the next read.
      list.push_back({{"disk", *disk}, {"offset", offset}, {"mount_paths", Json::array({*wanted})}});
    } else {
      return kErrorInvalidParameter;
    }
    return kErrorSuccess;
  });
}

// Removes a mount path from the entry that states it. Mount paths come from entries alone, so a
// volume without an entry has none to remove.
int32_t delete_volume_mount_point(std::shared_ptr<const SimState> state, const std::string& mount_point) {
  const auto wanted = mount_point_text(mount_point);
  if (!wanted) return kErrorInvalidName;
  std::vector<SimVolume> volumes;
  if (int32_t error = machine_volumes(state, volumes)) return error;
  const SimVolume* holder = nullptr;
  for (const auto& volume : volumes) {
    for (const auto& mount : volume.mount_paths) {
      if (equal_ignoring_case(mount, *wanted)) holder = &volume;
    }
  }
  if (holder == nullptr || !holder->entry) return kErrorFileNotFound;
  if (int32_t error = state->fault("volume", "delete_mount_point", first_disk(*holder))) return error;
  const size_t entry = *holder->entry;
  return state->update([&](Json& json) -> int32_t {
    Json& list = json["volumes"];
    // The state is read anew for the update, so the index is checked again before it is used.
    if (!list.is_array() || entry >= list.size()) return kErrorInvalidData;
    Json& paths = list[entry]["mount_paths"];
    if (!paths.is_array()) return kErrorInvalidData;
    Json kept = Json::array();
    for (const auto& stored : paths) {
      // The state keeps the text as it was written, so each path is brought to the same form as in
      // parse_entry before comparing: a stored "d:/" matches "D:\". What does not match is kept in
      // its original spelling.
      auto normal = stored.is_string() ? drive_path(stored.get<std::string>()) : std::nullopt;
      if (normal && normal->back() != '\\') *normal += '\\';
      if (!normal || !equal_ignoring_case(*normal, *wanted)) kept.push_back(stored);
    }
    paths = std::move(kept);
    return kErrorSuccess;
  });
}

int32_t logical_drive_strings(std::shared_ptr<const SimState> state, std::vector<std::string>& drives) {
  std::vector<SimVolume> volumes;
  if (int32_t error = machine_volumes(state, volumes)) return error;
  std::vector<std::string> roots;
  for (const auto& volume : volumes) {
    for (const auto& mount : volume.mount_paths) {
      // Folder mounts are longer than 3 characters and are not drives.
      if (mount.size() == 3) roots.push_back(mount);
    }
  }
  std::sort(roots.begin(), roots.end());
  // unique removes neighbours only, so the sort has to come first; two entries may state the same
  // letter.
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  drives = std::move(roots);
  return kErrorSuccess;
}

} // namespace platform::sim
