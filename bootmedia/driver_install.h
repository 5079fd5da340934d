#pragma once
// What the driver installation page decides, apart from its document: the
// offline Windows it proposes, the servicing tool's command and the driver
// files it lists afterwards.
//
// Paths are the machine's own (drive paths such as "D:\Windows", or host
// paths), looked up through the current platform machine. Any thread.

#include <optional>
#include <string>
#include <vector>

#include "disk/storage_layout.h"

namespace bootmedia {

// "<X:>\Windows\System32\drivers" of the first volume, in layout order,
// that has one; "" when none has. Volumes without a name are skipped, and
// so is one whose lookup fails for any reason.
std::string find_windows_drivers_path(const std::vector<virel::StorageDiskVolume>& volumes);

// The drive the path lies on ("D:" for "D:\Windows\System32\drivers" and
// for "d:\"); none for a path that does not start with a drive letter.
std::optional<std::string> windows_root(const std::string& windows_path);

// The folder is there as a folder on the machine.
bool is_existing_folder(const std::string& path);

// The servicing tool's argument vector: every package below the folder
// into the Windows on root, unsigned ones included. Each path is one word
// whatever it holds.
std::vector<std::string> add_driver_command(const std::string& root, const std::string& driver_folder);

// The ".inf" files directly in the folder (not below it), sorted; none
// when the folder cannot be listed.
std::vector<std::string> top_level_inf_files(const std::string& driver_folder);

} // namespace bootmedia
