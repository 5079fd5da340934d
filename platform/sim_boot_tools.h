#pragma once
// The simulated machine's stand-ins for Windows' boot tools (inside the
// platform layer only), beside the `format` stand-in. They act on the
// machine's volumes and disk images and answer as the tools do, with exit
// code 0 for done and 1 for anything refused or failed:
//
// - `bcdboot <Windows folder> /s <X:> /f UEFI|BIOS`: writes the boot
//   manager files and a store into the volume at X: ("EFI\Microsoft\Boot\"
//   with bootmgfw.efi and BCD, or "bootmgr" and "Boot\BCD"). The Windows
//   folder ("E:\Windows" or a volume GUID path with "\Windows") must exist.
//   A run without "/s", or with "/f ALL", is refused: it would rebuild the
//   running system's boot files.
// - `bcdedit /store <path> /enum`: prints the store at path.
// - `diskpart /s <script>`: runs the script's lines "select volume <X:>"
//   (a letter, with or without its colon, or a volume GUID path), "active"
//   (the boot flag of the selected volume's MBR partition, the others'
//   cleared) and "detail partition" ("Active : Yes" or "Active : No");
//   any other line fails the run.
// - `bootsect /nt60 <X:> /mbr`: writes the master boot code of Debian's
//   syslinux mbr.bin over bytes 0 to 434 of the disk that holds X:. "SYS"
//   and "ALL" (the running system's disks) are refused.
//
// Scripted fault: `tool` with the tool's name (its error is the exit code).
// Any thread; the caller keeps runs on one disk apart.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim_disks.h"

namespace platform::sim {

// True when command is one of these tools (then output and exit_code are
// set), false for any other program.
bool run_boot_tool(std::shared_ptr<const SimState> state, const std::vector<std::string>& command, std::string& output,
                   uint32_t& exit_code);

} // namespace platform::sim
