#pragma once
// Volume formatting: a new, empty FAT32 or NTFS file system on an existing
// volume, made by the system's `format` tool through the process-wide
// command runner (common/process.h). Used for the boot partition a restore
// adds and for a USB volume before boot media are written to it.
//
// Blocks the caller's thread while the tool runs (no time limit); no lock.

#include <string>

namespace virel {

// Runs {"format", path, "/FS:" + file_system, "/X", "/Q", "/y"} with path
// the volume path (a volume GUID path or drive) less one trailing
// backslash. file_system must be exactly "FAT32" or "NTFS"; anything else,
// and an empty path, runs nothing and gives false. True when the tool exits
// with 0 (its output is logged, not read).
bool format_volume(const std::string& file_system, const std::string& volume_path);

} // namespace virel
