#include "disk/volume_enumeration.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "common/logging.h"
#include "common/text.h"
#include "platform/machine.h"
#include "platform/volumes.h"
#include "platform/win_error.h"

namespace virel {
namespace {

constexpr uint32_t kNameCharacters = 260;
constexpr uint32_t kMountPathCharacters = 4096;
constexpr uint32_t kExtentBytes = 1024;
constexpr uint32_t kNtfsDataBytes = 112; // the data block and the extended block's first 16 bytes
constexpr uint32_t kNtfsVersionBytes = 16;
constexpr int kAddedVolumeRounds = 30;
constexpr auto kAddedVolumePause = std::chrono::milliseconds(500);

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char16_t ascii_upper16(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), ascii_upper);
  return text;
}

bool starts_ignoring_case(const std::u16string& text, const std::u16string& prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char16_t a, char16_t b) { return ascii_upper16(a) == ascii_upper16(b); });
}

// "C:\" of "C:\Windows": the root name and root directory.
std::string windows_root() {
  std::string directory;
  if (platform::current_machine()->get_windows_directory(directory) != platform::kErrorSuccess) {
    log_info("unable to retrieve windows directory.");
    return {};
  }
  std::string root;
  if (directory.size() >= 2 && directory[1] == ':') {
    root = directory.substr(0, 2);
    if (directory.size() >= 3 && (directory[2] == '\\' || directory[2] == '/')) root += '\\';
  }
  return upper(root);
}

std::u16string profiles_directory() {
  std::string directory;
  if (int32_t error = platform::current_machine()->get_profiles_directory(directory)) {
    log_error_code(error, "unable to retrieve profiles directory; User Profile Disks will not be excluded");
    return {};
  }
  std::u16string wide = to_wstring(directory);
  if (wide.empty() || wide.back() != u'\\') wide += u'\\';
  return wide;
}

// GetVolumePathNamesForVolumeNameW into a 4096-character buffer.
int32_t mount_paths_of(const std::string& volume_name, std::vector<std::string>& paths) {
  uint32_t needed = 0;
  return platform::current_machine()->get_volume_path_names(volume_name, kMountPathCharacters, paths, needed);
}

std::string strip_trailing_backslash(std::string name) {
  if (!name.empty() && name.back() == '\\') name.pop_back();
  return name;
}

} // namespace

std::string wide_to_utf8(const std::u16string& text) {
  const size_t end = text.find(u'\0');
  return to_utf8(std::u16string_view(text).substr(0, end));
}

void read_volume_information(const std::u16string& volume_name, const std::vector<std::string>& asr_ids,
                             StorageLayout& layout, const std::string& windows_root,
                             std::vector<uint32_t>& disk_numbers, const std::u16string& profiles_dir,
                             const DedupVolumeSet& dedup, const std::optional<FslogixConfig>& fslogix,
                             bool accept_without_mount_paths) {
  const auto machine = platform::current_machine();
  const std::string name = wide_to_utf8(volume_name);

  std::vector<std::string> paths;
  if (int32_t error = mount_paths_of(name, paths)) {
    if (!accept_without_mount_paths) {
      log_error_code(error, "failed to GetVolumePathNamesForVolumeNameW");
      return;
    }
    paths.clear();
  }
  const std::string first_path = paths.empty() ? std::string() : paths.front();
  const std::u16string first_wide = to_wstring(first_path);
  if (!first_wide.empty() && !profiles_dir.empty() && starts_ignoring_case(first_wide, profiles_dir)) {
    log_info("Skipping User Profile Disk volume: {} mounted at {}", name, first_path);
    return;
  }

  const std::string device = strip_trailing_backslash(name);
  std::unique_ptr<platform::VolumeHandle> volume;
  if (int32_t error = machine->open_volume(device, platform::kGenericRead, volume)) {
    log_error_code(error, "failed to CreateFile on {}", name);
    return;
  }
  if (first_path.empty() && fslogix && fslogix_exclude_volume(*volume, volume_name, *fslogix)) {
    log_info("skip FSLogix container volume: {} (virtual disk, no mount path)", name);
    return;
  }

  StorageDiskVolume record;
  record.id = device;
  record.asr = std::find(asr_ids.begin(), asr_ids.end(), record.id) != asr_ids.end();

  platform::VolumeInformation information;
  if (int32_t error = volume->get_volume_information(information)) {
    log_error_code(error, "failed to read information for {} volume", name);
  } else {
    record.serial_number = information.serial_number;
    record.fs_flags = information.fs_flags;
    record.file_system = information.file_system;
    record.label = information.label;
    // The pages show the wide form; the JSON reader makes it the same way.
    record.label_wide = to_wstring(information.label);
  }
  record.deduplication_enabled = dedup.count(to_wstring(record.id)) != 0;

  if (upper(record.file_system) == "NTFS") {
    platform::NtfsVolumeData data;
    uint32_t returned = 0;
    const int32_t error = volume->get_ntfs_volume_data(kNtfsDataBytes, data, returned);
    if (error != platform::kErrorSuccess || returned < kNtfsDataBytes) {
      log_error_code(error, "failed to get volume data for {}", name);
    } else if (data.byte_count < kNtfsVersionBytes) {
      log_error("extended NTFS version data not available (bytesReturned = {}, ByteCount = {})", returned,
                data.byte_count);
    } else {
      record.fs_major_version = data.major_version;
      record.fs_minor_version = data.minor_version;
      log_debug("NTFS version: {}.{}", record.fs_major_version, record.fs_minor_version);
    }
  }

  std::vector<platform::DiskExtent> extents;
  uint32_t returned = 0;
  const int32_t extent_error = volume->get_disk_extents(kExtentBytes, extents, returned);
  // A volume that answers with no extents has nothing to place it by: it
  // goes as a failed request does.
  if (extent_error != platform::kErrorSuccess || returned == 0 || extents.empty()) {
    log_error_code(extent_error, "failed to get extents for {}", name);
    return;
  }

  if (!first_path.empty()) {
    record.name = upper(first_path);
    record.windows_disk = record.name == windows_root;
  }
  log_info("reading disk extents for volume: {} windows_disk: {}", record.name, record.windows_disk);
  for (const auto& extent : extents) {
    if (std::find(disk_numbers.begin(), disk_numbers.end(), extent.disk_number) == disk_numbers.end()) {
      disk_numbers.push_back(extent.disk_number);
    }
    log_info("disk#: {} start_offset: {} size: {}", extent.disk_number, extent.starting_offset, extent.extent_length);
    record.disk_extents.push_back({extent.disk_number, static_cast<uint64_t>(extent.starting_offset),
                                   static_cast<uint64_t>(extent.extent_length)});
  }
  if (record.disk_extents.size() < 2) {
    record.size = record.disk_extents.front().length;
    record.location = fmt::format("Disk {}", record.disk_extents.front().disk_number);
  } else {
    record.multipart = true;
    record.location = "Dynamic";
  }
  log_info("adding volume: {} filesystem: {:5.5} version: {}.{} multipart: {} path <{}> label: <{}> {}", record.id,
           record.file_system, record.fs_major_version, record.fs_minor_version, record.multipart ? "Y" : "N",
           record.name, record.label, record.deduplication_enabled ? "<data deduplication is ON>" : "");
  layout.volumes.push_back(std::move(record));
}

std::vector<uint32_t> gather_volumes_information(const std::vector<std::string>& asr_ids, const DedupVolumeSet& dedup,
                                                 StorageLayout& layout) {
  const auto machine = platform::current_machine();
  const std::string root = windows_root();
  std::u16string profiles;
  std::optional<FslogixConfig> fslogix;
  if (machine->product_type() != platform::kProductTypeWorkstation) {
    profiles = profiles_directory();
    fslogix = read_fslogix_config();
    if (fslogix && fslogix->enabled && !fslogix->container_roots.empty()) {
      log_info("FSLogix active; matching unmounted virtual disk volumes against configured containers");
    }
  }

  std::vector<uint32_t> disk_numbers;
  log_info("reading volumes information");
  std::string name;
  std::unique_ptr<platform::VolumeWalk> walk;
  if (int32_t error = machine->find_first_volume(kNameCharacters, name, walk)) {
    log_error_code(error, "failed to read volumes");
    return disk_numbers;
  }
  int32_t error = platform::kErrorSuccess;
  do {
    read_volume_information(to_wstring(name), asr_ids, layout, root, disk_numbers, profiles, dedup, fslogix, false);
  } while ((error = walk->next(kNameCharacters, name)) == platform::kErrorSuccess);
  if (error != platform::kErrorNoMoreFiles) log_error_code(error, "failed to read volumes");
  return disk_numbers;
}

std::vector<std::string> read_volume_names() {
  const auto machine = platform::current_machine();
  std::vector<std::string> names;
  std::string name;
  std::unique_ptr<platform::VolumeWalk> walk;
  int32_t error = machine->find_first_volume(kNameCharacters, name, walk);
  if (error != platform::kErrorSuccess) {
    log_error_code(error, "failed to read volumes");
  } else {
    do {
      std::vector<std::string> paths;
      if (int32_t failed = mount_paths_of(name, paths)) {
        log_error_code(failed, "failed to GetVolumePathNamesForVolumeNameW");
      } else {
        names.push_back(strip_trailing_backslash(name));
      }
    } while ((error = walk->next(kNameCharacters, name)) == platform::kErrorSuccess);
    if (error != platform::kErrorNoMoreFiles) log_error_code(error, "failed to read volumes");
  }
  std::sort(names.begin(), names.end());
  log_info("read current number of volumes: {}", names.size());
  return names;
}

std::string find_added_volume(const std::vector<std::string>& before, Clock& clock, const VolumeCandidateTest& accept) {
  if (accept) {
    std::vector<std::string> sorted_before = before;
    std::sort(sorted_before.begin(), sorted_before.end());
    for (int round = 0;; ++round) {
      const std::vector<std::string> current = read_volume_names();
      std::vector<std::string> added;
      std::set_difference(current.begin(), current.end(), sorted_before.begin(), sorted_before.end(),
                          std::back_inserter(added));
      for (const auto& name : added) {
        if (accept(name)) {
          log_info("added volume: {}", name);
          return name;
        }
      }
      if (round == kAddedVolumeRounds) break;
      clock.sleep_for(kAddedVolumePause);
    }
    log_error("unable to identify added volume id ...");
    return {};
  }
  std::vector<std::string> current = read_volume_names();
  for (int round = 0; round < kAddedVolumeRounds && current.size() == before.size(); ++round) {
    clock.sleep_for(kAddedVolumePause);
    current = read_volume_names();
  }
  if (current.size() > before.size()) {
    std::vector<std::string> sorted_before = before;
    std::sort(sorted_before.begin(), sorted_before.end());
    std::vector<std::string> added;
    std::set_difference(current.begin(), current.end(), sorted_before.begin(), sorted_before.end(),
                        std::back_inserter(added));
    if (!added.empty()) {
      log_info("added volume: {}", added.front());
      return added.front();
    }
  }
  log_error("unable to identify added volume id ...");
  return {};
}

std::string get_volume_name_for_mount_point(const std::string& mount_point) {
  std::u16string wide = to_wstring(mount_point);
  if (wide.empty() || wide.back() != u'\\') wide += u'\\';
  const auto machine = platform::current_machine();
  std::string name;
  int32_t error = machine->get_volume_name_for_mount_point(to_utf8(wide), kNameCharacters, name);
  std::string unique;
  if (error == platform::kErrorSuccess) error = machine->get_volume_name_for_mount_point(name, kNameCharacters, unique);
  if (error != platform::kErrorSuccess) {
    log_error_code(error, "failed GetVolumeNameForVolumeMountPointW for {}", to_utf8(wide));
    return {};
  }
  return unique;
}

} // namespace virel
