#pragma once
// The 7-Zip command-line tool that unpacks a downloaded archive and packs a
// download folder.
//
// Debian's `7zz` comes first: its path is the setting archive.seven_zip
// (default "7zz", looked up on PATH), and when it runs nothing is fetched.
// Otherwise the tool set - "7za.exe", "7za.dll", "7zxa.dll" and the digest
// manifest "7zip.json" - is fetched from the resources host's "/tools/" into
// a folder through the registered SevenZipToolSource. "7za.exe" is run only
// while all three tool files match the SHA-256 digests this program carries
// (the settings of kSevenZipDigestSettings, 64 upper-case hexadecimal digits;
// none by default, and without them nothing is fetched) and the manifest
// names those same digests, compared exactly. The check is made before every
// use, so a "7za.exe" left in the folder by anyone is never run unchecked;
// one that fails it is fetched again.
//
// No state; any thread, but two callers must not provision the same folder
// at once. Blocks while the tool runs its check and while files are fetched.

#include <array>
#include <filesystem>
#include <string>

#include "common/settings.h"

namespace virel {

inline constexpr const Setting& kSevenZipSetting = setting("archive.seven_zip");

// The tool set's files in the order they are fetched; the manifest last.
inline constexpr std::array<const char*, 3> kSevenZipToolFiles = {"7za.dll", "7za.exe", "7zxa.dll"};
inline constexpr const char* kSevenZipManifest = "7zip.json";
inline constexpr const char* kSevenZipExecutable = "7za.exe";
// The carried digest of each tool file, in kSevenZipToolFiles' order.
inline constexpr std::array<const Setting*, 3> kSevenZipDigestSettings = {
    &setting("archive.seven_zip_sha256.7za_dll"), &setting("archive.seven_zip_sha256.7za_exe"),
    &setting("archive.seven_zip_sha256.7zxa_dll")};

// Where a missing or untrusted tool set is fetched from; the application
// registers the resources host's (service/seven_zip_download.h).
class SevenZipToolSource {
public:
  virtual ~SevenZipToolSource() = default;
  // Writes the tool set's file `name` to `file`, replacing what was there.
  // True only when file holds the whole body of a 200 reply; otherwise
  // file is absent.
  virtual bool fetch(const std::string& name, const std::filesystem::path& file) = 0;
};

// The carried digests, in kSevenZipToolFiles' order. Empty when any setting
// is missing or not 64 upper-case hexadecimal digits (that one is logged):
// the program then trusts no tool set at all.
std::array<std::string, 3> carried_7zip_digests();

// True when each tool file in folder has its digest in `digests` and the
// folder's manifest is a JSON object whose members of the files' names are
// those same digests as strings. False for empty digests.
bool verify_7zip_tool_set(const std::filesystem::path& folder, const std::array<std::string, 3>& digests);

// The tool's path from the registered Config, else the default.
std::string seven_zip_tool();

// True when a 7-Zip tool may be run; tool receives its path (the
// configured tool's when false). In order: the configured tool, when it
// runs (started without arguments it prints its usage and exits 0); the
// tool set in folder, when it verifies; the tool set fetched into folder
// once, when it then verifies (a folder that cannot be written, a source
// that fails or no registered source end here with false). A verified
// "7za.exe" is made executable.
bool provision_7zip_tools(const std::filesystem::path& folder, std::string& tool);
// The same with the process's current folder.
bool provision_7zip_tools(std::string& tool);

} // namespace virel
