/*
 * Looks up, removes and assigns Windows mount points through the current platform machine.
 * assign_drive_letter takes the volume's present name from the layout it is given, clears the old
 * mount points with delete_volume_mount_points and then mounts the volume at the new letter;
 * find_free_drive_letter stands apart and reads the live drive list. The layout is not updated, so
 * the name it holds for the volume is out of date after a new assignment.
 */
#include "disk/drive_letters.h"

#include <cctype>
#include <vector>

#include "common/logging.h"
#include "platform/machine.h"

namespace virel {
namespace {

// GetVolumePathNamesForVolumeNameW's buffer, in UTF-16 units.
constexpr uint32_t kPathNamesCapacity = 1023;

} // namespace

std::string find_free_drive_letter() {
  std::vector<std::string> drives;
  if (platform::current_machine()->get_logical_drive_strings(drives) != 0) return {};
  // A and B are never offered. With the roots "C:\" and "d:\" in use, upper-casing makes both
  // count and the result is "E", without colon or backslash.
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    bool used = false;
    for (const auto& root : drives) {
      used |= !root.empty() && std::toupper(static_cast<unsigned char>(root[0])) == letter;
    }
    if (!used) return std::string(1, letter);
  }
  return {};
}

void delete_volume_mount_points(const std::string& volume_id) {
  if (volume_id.empty()) {
    log_error("unable to delete volume mount for empty volume");
    return;
  }
  std::string name = volume_id;
  // Windows accepts a volume GUID path here only with its trailing backslash.
  if (name.back() != '\\') name += '\\';
  const auto machine = platform::current_machine();
  std::vector<std::string> paths;
  uint32_t needed = 0;
  if (machine->get_volume_path_names(name, kPathNamesCapacity, paths, needed) != 0) return;
  for (const auto& path : paths) {
    if (int32_t error = machine->delete_volume_mount_point(path)) {
      log_error_code(error, "unable to delete mount point {} for {}", path, name);
    } else {
      log_info("Deleted assigned {} for {}", path, name);
    }
  }
}

bool assign_drive_letter(const StorageLayout& layout, const std::string& letter, const std::string& volume_id) {
  const auto volume = layout.find_volume_by_id(volume_id);
  if (!volume) {
    log_error("failed to get volume by id {}, unable to assign name", volume_id);
    return false;
  }
  if (volume->name == letter) {
    log_info("letter {} already assigned to volume {}", letter, volume_id);
    return true;
  }
  // Windows gives a volume at most one drive letter, so the old one has to go before the new
  // mount.
  if (!volume->name.empty()) {
    log_info("unassign letter {} from volume {}", volume->name, volume_id);
    delete_volume_mount_points(volume_id);
  }
  log_debug("trying to assign letter {} to volume {}", letter, volume_id);
  if (int32_t error = platform::current_machine()->set_volume_mount_point(letter, volume_id + "\\")) {
    log_error_code(error, "failed to assign letter {} to volume {}", letter, volume_id);
    return false;
  }
  log_info("letter {} assigned to volume {}", letter, volume_id);
  return true;
}

} // namespace virel
