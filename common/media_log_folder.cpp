#include "common/media_log_folder.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/machine.h"

namespace virel {

std::string find_media_log_folder() {
  std::vector<platform::VolumeInfo> volumes;
  if (platform::current_machine()->list_volumes(volumes) != 0) return {};

  for (const auto& volume : volumes) {
    const std::filesystem::path candidate = std::filesystem::path(volume.root_path) / "pemvo_logs";
    std::error_code ec;
    if (std::filesystem::is_directory(candidate, ec)) return candidate.string();
    if (volume.label.find("ZUVIRER-") == std::string::npos) continue;
    // A medium we cannot write to is no log folder: try the next volume
    // rather than hand back a folder that is not there.
    std::filesystem::create_directory(candidate, ec);
    if (std::filesystem::is_directory(candidate, ec)) return candidate.string();
  }
  return {};
}

} // namespace virel
