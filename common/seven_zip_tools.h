#pragma once
// The 7-Zip command-line tool that packs a download into its archive:
// Debian's `7zz`, its path the setting archive.seven_zip (default "7zz",
// looked up on PATH). Nothing is ever downloaded: the tool is there or the
// caller packs a zip archive itself.
//
// No state; any thread. Blocks while the tool runs its check.

#include <string>

namespace virel {

inline constexpr const char* kSevenZipKey = "archive.seven_zip";
inline constexpr const char* kDefaultSevenZip = "7zz";

// The tool's path from the registered Config, else the default.
std::string seven_zip_tool();

// True when the tool runs: started without arguments it prints its usage
// and exits 0. tool receives its path either way.
bool provision_7zip_tools(std::string& tool);

} // namespace virel
