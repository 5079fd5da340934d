#include "ui/shell_setup.h"

#include <filesystem>
#include <fstream>

#include "common/logging.h"
#include "platform/win_error.h"
#include "resources/resources.h"

namespace vrui::pages {

void install_open_sans_font(const platform::Machine& machine) {
  using platform::RegistryRoot;
  constexpr uint32_t kQueryAndSet = platform::kKeyQueryValue | platform::kKeySetValue;
  // Opened for reading: a key that refuses writes still tells whether the
  // font is there, and the refused write is then logged.
  if (machine.open_registry_key(RegistryRoot::local_machine, kFontsKey, platform::kKeyQueryValue) != 0) return;
  platform::RegistryValue value;
  const bool has_value =
      machine.read_registry_value(RegistryRoot::local_machine, kFontsKey, kQueryAndSet, kOpenSansValue, value) == 0;
  std::string host_path;
  const bool resolved = machine.resolve_windows_path(kOpenSansFile, host_path) == 0;
  std::error_code ignored;
  if (has_value && resolved && std::filesystem::exists(host_path, ignored)) {
    virel::log_info("Open Sans (TrueType) font exists, no need to install");
    return;
  }
  virel::log_info("Installing Open Sans (TrueType) font");
  if (resolved) {
    // A failed write is not fatal: the pages fall back to the browser's fonts.
    const auto font = resources::find(150u);
    std::ofstream file(host_path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(font.data()), static_cast<std::streamsize>(font.size()));
  }
  if (machine.set_registry_string(RegistryRoot::local_machine, kFontsKey, kQueryAndSet, kOpenSansValue,
                                  "OpenSans-Regular.ttf") != 0) {
    virel::log_error("Failed to install Open Sans (TrueType) font");
  } else {
    virel::log_info("Successfully installed Open Sans (TrueType) font");
  }
}

void fix_display_resolution(const platform::Machine& machine) {
  platform::DisplayMode current;
  if (machine.read_display_mode(current) != 0) {
    virel::log_error("Unable to read current display settings");
    return;
  }
  virel::log_info("Current display mode is {}x{} {}Hz", current.width, current.height, current.frequency);
  if (current.width >= 1024 && current.height >= 768) return;
  platform::DisplayMode mode;
  for (uint32_t index = 0; machine.enum_display_mode(index, mode); ++index) {
    if (mode.width < 1024 || mode.height < 768) continue;
    const int32_t result = machine.change_display_mode(mode);
    if (result == platform::kDisplayChangeSuccessful) {
      virel::log_trace("Display resolution has been changed to {}x{} {}Hz", mode.width, mode.height, mode.frequency);
      return;
    }
    virel::log_error("An error {} has occured while trying to change display resolution to {}x{} {}Hz", result,
                     mode.width, mode.height, mode.frequency);
  }
}

} // namespace vrui::pages
