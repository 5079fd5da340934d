#pragma once
// The simulated machine's stand-in for the deployment kit's media script,
// MakeWinPEMedia.cmd, which ships inside the downloaded recovery
// environment. The script file must exist (its content never runs); its
// arguments, as separate words:
//
// - `/ISO <work folder> <ISO file>`: xorriso writes the work folder's media
//   folder into the ISO file, with boot\etfsboot.com as the BIOS and
//   efi\microsoft\boot\efisys.bin as the UEFI El Torito entry. An existing
//   ISO file is refused.
// - `/UFD /f <work folder> <X:>`: formats the volume at X: FAT32 (labelled
//   ZUVIRER-PE) through the format stand-in, copies the media folder onto it
//   with mtools and marks its MBR partition active through the diskpart
//   stand-in. Without /f it refuses, as the script does for a stick it
//   would have to wipe.
//
// The work folder may end in a separator. Exit code 0 for done, 1 for
// anything refused or failed, 9009 when the script file is missing.
// Scripted fault: `tool` `media_script` (its error is the exit code).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim_disks.h"

namespace platform::sim {

// True when command runs a MakeWinPEMedia.cmd (then output and exit_code
// are set), false for any other program.
bool run_media_script(std::shared_ptr<const SimState> state, const std::vector<std::string>& command,
                      std::string& output, uint32_t& exit_code);

} // namespace platform::sim
