#include "common/media_log_folder.h"

#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/disk_device.h"
#include "platform/machine.h"
#include "platform/volumes.h"

namespace virel {
namespace {

// The layout model cannot be used here (logging sits below it), so the
// removable test is the one disk discovery makes: the volume's bus.
bool on_usb_disk(const platform::Machine& machine, const platform::VolumeInfo& volume) {
  std::string device = volume.name;
  if (!device.empty() && device.back() == '\\') device.pop_back();
  std::unique_ptr<platform::VolumeHandle> handle;
  if (machine.open_volume(device, 0, handle) != 0 || !handle) return false;
  uint32_t bus = 0;
  return handle->query_adapter_bus_type(bus) == 0 && bus == platform::kBusTypeUsb;
}

bool has_mount_path(const platform::Machine& machine, const platform::VolumeInfo& volume) {
  std::vector<std::string> paths;
  uint32_t needed = 0;
  if (machine.get_volume_path_names(volume.name, 32768, paths, needed) != 0) return false;
  return !paths.empty();
}

} // namespace

std::string find_media_log_folder() {
  auto machine = platform::current_machine();
  std::vector<platform::VolumeInfo> volumes;
  if (machine->list_volumes(volumes) != 0) return {};

  for (const auto& volume : volumes) {
    if (volume.root_path.empty() || !has_mount_path(*machine, volume) || !on_usb_disk(*machine, volume)) continue;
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
