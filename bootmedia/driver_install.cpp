/*
 * Works out offline Windows paths and driver file lists, keeping no state of its own. Lookups go
 * through the current platform machine, and one that fails reads as absent. A folder found by
 * find_windows_drivers_path can go to windows_root, whose drive is the form add_driver_command
 * takes as the image to service.
 */
#include "bootmedia/driver_install.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "common/logging.h"
#include "platform/machine.h"
#include "platform/ascii.h"

namespace bootmedia {
namespace {

namespace fs = std::filesystem;

// A drive path's separator may be either; host paths keep theirs.
std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  // A colon in second place marks a drive path: "D:\drv" and "a.inf" give "D:\drv\a.inf", while
  // "/srv/drv" gives "/srv/drv/a.inf".
  const bool windows = folder.size() >= 2 && folder[1] == ':';
  const char separator = windows ? '\\' : '/';
  return folder.back() == '\\' || folder.back() == '/' ? folder + name : folder + separator + name;
}

} // namespace

std::string find_windows_drivers_path(const std::vector<virel::StorageDiskVolume>& volumes) {
  for (const auto& volume : volumes) {
    if (volume.name.empty()) continue;
    std::string root = volume.name;
    // "D:\" becomes "D:", so the candidate has one separator after the drive; a name of
    // backslashes alone ends up empty and is skipped.
    root.erase(std::remove(root.begin(), root.end(), '\\'), root.end());
    if (root.empty()) continue;
    const std::string candidate = root + "\\Windows\\System32\\drivers";
    platform::FileKind kind = platform::FileKind::missing;
    const int32_t error = platform::current_machine()->volume_file_status(candidate, kind);
    if (error == 0 && kind != platform::FileKind::missing) return candidate;
    // Any failure of the lookup, "not found" or another, passes on to the
    // next volume: one unreadable volume must not hide the others.
    if (error != 0) virel::log_debug("No Windows drivers folder at {}: error {}", candidate, error);
  }
  return {};
}

std::optional<std::string> windows_root(const std::string& windows_path) {
  if (windows_path.size() < 2 || !std::isalpha(static_cast<unsigned char>(windows_path[0])) || windows_path[1] != ':')
    return std::nullopt;
  // "D:" alone passes, but "D:Windows" is refused because it is relative to the drive's current
  // folder, not its root.
  if (windows_path.size() > 2 && windows_path[2] != '\\' && windows_path[2] != '/') return std::nullopt;
  return windows_path.substr(0, 2);
}

bool is_existing_folder(const std::string& path) {
  if (path.empty()) return false;
  platform::FileKind kind = platform::FileKind::missing;
  return platform::current_machine()->volume_file_status(path, kind) == 0 && kind == platform::FileKind::folder;
}

std::vector<std::string> add_driver_command(const std::string& root, const std::string& driver_folder) {
  return {"dism", "/image:" + root, "/add-driver", "/driver:" + driver_folder, "/forceunsigned", "/recurse"};
}

std::vector<std::string> top_level_inf_files(const std::string& driver_folder) {
  std::string host;
  // Listing needs the host path, but the results are joined to driver_folder as given, so callers
  // get paths in the form they passed in.
  if (platform::current_machine()->resolve_windows_path(driver_folder, host) != 0) return {};
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(host, ec)) {
    if (entry.is_regular_file(ec) && platform::ascii_lower(entry.path().extension().string()) == ".inf")
      names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> files;
  for (const auto& name : names) files.push_back(join(driver_folder, name));
  return files;
}

} // namespace bootmedia
