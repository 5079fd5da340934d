#pragma once
// The simulated machine's stand-in for Windows' `format` tool (inside the
// platform layer only): `format <volume> /FS:FAT32|NTFS [/V:label]
// [/A:unit] [/X] [/Q] [/Y]`, where the volume is a volume GUID path (with
// or without its trailing backslash) or a drive ("E:"). It writes the file
// system into the bytes of the volume's partition on its disk image with
// Debian's tools: mkfs.fat at the partition's offset, or mkntfs into a
// temporary file of the partition's size whose non-zero blocks are then
// copied into the range (blocks zero there are zeroed in the range, so no
// older file system shows through). Exit codes as format's: 0 done, 1 bad
// parameters, 4 the volume is unknown or the file system could not be
// made. Scripted fault: `tool` `format` (its error is the exit code).
//
// Any thread; one run at a time per volume is the caller's affair.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim_disks.h"

namespace platform::sim {

// True when command is a format run (then output and exit_code are set),
// false for any other program.
bool run_format_tool(std::shared_ptr<const SimState> state, const std::vector<std::string>& command,
                     std::string& output, uint32_t& exit_code);

// For the stand-ins: a Debian tool by its path (sbin is not on every PATH).
std::string host_tool(const std::string& name);

} // namespace platform::sim
