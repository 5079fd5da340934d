#pragma once
// The simulated machine's stand-in for the deployment servicing tool's
// offline driver installation (inside the platform layer only):
//
//   dism /image:<X:> /add-driver /driver:<folder> [/forceunsigned] [/recurse]
//
// as separate words, switches in any order and case. Every ".inf" file of
// the folder (and, with /recurse, of its sub-folders) that has a [Version]
// section is a driver package: its folder's files go to
// Windows\System32\DriverStore\FileRepository\<inf name>\ of the volume at
// X: (a host folder or a file system inside its partition), as the servicing
// interface's stand-in puts them into a boot image. The Windows folder must
// be there: an offline Windows, not any volume. The driver folder is a
// drive path of the machine or a host path.
//
// Exit codes are Windows error numbers: 0 for every package added, 87 for
// a command line without /image, /add-driver or /driver, 3 for a volume or
// Windows folder or driver folder that is not there, 2 for a folder without
// packages, 1627 (ERROR_FUNCTION_FAILED) when a package was refused (the
// others are still added), or a file error of the volume. Each run is
// recorded in state.json under "dism_runs" (the words and the exit code).
// Scripted fault: `tool` `dism` (its error is the exit code; nothing is
// written).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim_disks.h"

namespace platform::sim {

// True when command runs dism (then output and exit_code are set), false
// for any other program.
bool run_dism_tool(std::shared_ptr<const SimState> state, const std::vector<std::string>& command, std::string& output,
                   uint32_t& exit_code);

} // namespace platform::sim
