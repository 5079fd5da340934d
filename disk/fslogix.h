#pragma once
// Leaves the volumes of FSLogix profile and Office containers (VHD/VHDX
// files attached as virtual disks, usually without a mount path) out of
// layout discovery.
//
// read_fslogix_config reads the FSLogix registry settings of the current
// machine once per discovery pass; the result is read-only afterwards and
// belongs to that pass's thread. fslogix_exclude_volume answers for one
// open volume device. Nothing here reports errors: an unreadable setting
// takes its default, a failed device query means "not excluded".

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/volumes.h"

namespace virel {

struct FslogixConfig {
  bool present = false;     // the FSLogix driver's service key exists
  bool enabled = false;     // some settings key has Enabled == 1
  bool cloud_cache = false; // some settings key has a non-empty CCDLocations
  // Normalised container locations, sorted element by element, unique.
  std::vector<std::u16string> container_roots;
  // One name pattern per settings key that exists, sorted, unique; a
  // pattern whose matcher cannot be built is left out of both lists.
  std::vector<std::u16string> name_patterns;
  std::vector<std::regex> name_matchers; // in the order of name_patterns
};

// nullopt when the FSLogix driver is not installed.
std::optional<FslogixConfig> read_fslogix_config();

// True when the volume on this device is an FSLogix container; volume_name
// only goes into the log lines.
bool fslogix_exclude_volume(platform::VolumeHandle& volume, const std::u16string& volume_name,
                            const FslogixConfig& config);

// The full path of the file behind the virtual disk that holds the volume.
std::optional<std::u16string> resolve_fslogix_backing_file(platform::VolumeHandle& volume);

// Whether a ".vhd"/".vhdx" file's name (without folder) matches a matcher whole.
bool matches_fslogix_naming(const std::u16string& backing_file, const std::vector<std::regex>& matchers);

// Whether path lies strictly below root, element by element, ignoring case.
bool is_path_under_root(const std::u16string& root, const std::u16string& path);

// A matcher of whole names, ignoring case: "?" one character, "*" any run,
// every other character itself. Throws std::regex_error when the result
// cannot be compiled.
std::regex glob_to_regex(const std::string& pattern);

} // namespace virel
