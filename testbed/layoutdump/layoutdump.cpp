// layoutdump: prints the storage layout that discovery (read_storage_layout)
// finds on a simulated machine, in the layout JSON of layout.json files, so
// that a technician or a test sees what the tool sees.
//
//   layoutdump --machine DIR [--exclude-removable]
//
// Exits 0 with the JSON on standard output (discovery's log on standard
// error); non-zero with the error on standard error when the machine folder
// cannot be read.

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <boost/log/utility/setup/console.hpp>
#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "disk/layout_discovery.h"
#include "disk/layout_json.h"
#include "platform/machine.h"

namespace {

int usage() {
  std::cerr << "usage: layoutdump --machine DIR [--exclude-removable]\n";
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  std::string folder;
  bool exclude_removable = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--machine" && i + 1 < argc) {
      folder = argv[++i];
    } else if (argument == "--exclude-removable") {
      exclude_removable = true;
    } else {
      return usage();
    }
  }
  if (folder.empty()) return usage();
  // Discovery's log lines go to standard error, so that standard output
  // holds the JSON alone.
  boost::log::add_console_log(std::cerr);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    std::cerr << "layoutdump: " << folder << " is no machine folder\n";
    return 1;
  }
  platform::set_machine_folder(folder);
  // Discovery reports nothing; a machine whose state cannot be read would
  // come out empty, so that is asked first.
  std::vector<platform::DiskDeviceInfo> devices;
  if (int32_t error = platform::current_machine()->list_disk_devices(devices)) {
    std::cerr << "layoutdump: cannot read the machine in " << folder << ": " << virel::win_error_text(error);
    return 1;
  }
  try {
    virel::StorageLayout layout;
    virel::read_storage_layout(layout, {}, true, exclude_removable);
    nlohmann::json json;
    virel::to_json(json, layout);
    std::cout << json.dump(2) << '\n';
  } catch (const std::exception& error) {
    std::cerr << "layoutdump: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
