/*
 * Decides whether a volume is an FSLogix container by finding the file behind its virtual disk and
 * testing that file against the machine's FSLogix settings. read_fslogix_config gathers container
 * folders and name patterns from the registry; fslogix_exclude_volume works from that result, gets
 * the path from resolve_fslogix_backing_file and compares it first by folder, then by file name.
 * Folders are compared as lists of path elements built by split_path, not as plain text. The
 * registry getters return zero on success, so a bare call in a condition tests for failure.
 */
#include "disk/fslogix.h"

#include <algorithm>

#include "common/logging.h"
#include "common/reg_key.h"
#include "common/text.h"
#include "platform/machine.h"
#include "platform/win_error.h"

namespace virel {
namespace {

// The Office entries must keep "ODFC" in their path, because read_fslogix_config picks the default
// name pattern by searching for that text.
constexpr const char16_t* kSettingsKeys[] = {
    u"SOFTWARE\\FSLogix\\Profiles",
    u"SOFTWARE\\Policies\\FSLogix\\Profiles",
    u"SOFTWARE\\FSLogix\\ODFC",
    u"SOFTWARE\\Policies\\FSLogix\\ODFC",
};

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

// Folds only A to Z, independent of the locale; any other letter has to match exactly.
char16_t ascii_lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool equal_ignoring_case(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char16_t x, char16_t y) { return ascii_lower(x) == ascii_lower(y); });
}

// A Windows path taken apart as the file system's path type does: root name
// ("D:" or "\\server"), root directory, then the names between separators.
struct PathParts {
  std::u16string root_name;
  bool root_directory = false;
  std::vector<std::u16string> names;
  size_t relative_start = 0; // where the part after the root begins
};

// Runs of separators count as one. "D:\a\\b" gives root name "D:", a root directory, the names "a"
// and "b", and relative_start 3; "\\srv\share" gives root name "\\srv", the name "share" and
// relative_start 6.
PathParts split_path(std::u16string_view path) {
  PathParts parts;
  size_t at = 0;
  // The third character must not be a separator: a path that starts with three or more has no
  // server name and is taken as a plain root directory.
  if (path.size() >= 3 && is_separator(path[0]) && is_separator(path[1]) && !is_separator(path[2])) {
    at = 2;
    while (at < path.size() && !is_separator(path[at])) ++at;
    parts.root_name = std::u16string(path.substr(0, at));
  } else if (path.size() >= 2 && path[1] == u':') {
    at = 2;
    parts.root_name = std::u16string(path.substr(0, 2));
  }
  if (at < path.size() && is_separator(path[at])) {
    parts.root_directory = true;
    while (at < path.size() && is_separator(path[at])) ++at;
  }
  parts.relative_start = at;
  while (at < path.size()) {
    size_t end = at;
    while (end < path.size() && !is_separator(path[end])) ++end;
    parts.names.emplace_back(path.substr(at, end - at));
    while (end < path.size() && is_separator(path[end])) ++end;
    at = end;
  }
  return parts;
}

// The elements in order, the root directory as "\".
std::vector<std::u16string> elements(std::u16string_view path) {
  PathParts parts = split_path(path);
  std::vector<std::u16string> out;
  if (!parts.root_name.empty()) {
    std::u16string name = parts.root_name;
    // Only the root name can still hold separators, so this makes "//srv" and "\\srv" the same
    // element.
    std::replace(name.begin(), name.end(), u'/', u'\\');
    out.push_back(std::move(name));
  }
  if (parts.root_directory) out.push_back(u"\\");
  out.insert(out.end(), parts.names.begin(), parts.names.end());
  return out;
}

// Scans back to the last separator, or to the colon of a drive, so "C:a.vhd" gives "a.vhd". A path
// that ends in a separator gives an empty name.
std::u16string file_name(const std::u16string& path) {
  size_t at = path.size();
  while (at > 0 && !is_separator(path[at - 1]) && !(at == 2 && path[1] == u':')) --at;
  return path.substr(at);
}

// Expands environment variables and drops one trailing separator. "D:\" becomes "D:", which
// is_path_under_root still accepts as the parent of "D:\x".
std::u16string normalise(const std::u16string& path) {
  std::u16string expanded = to_wstring(platform::current_machine()->expand_environment_strings(to_utf8(path)));
  if (!expanded.empty() && is_separator(expanded.back())) expanded.pop_back();
  return expanded;
}

std::vector<std::u16string> read_location_list(const RegKey& key, const std::u16string& name) {
  std::vector<std::u16string> list;
  // The setting may be a multi-string or a single string with semicolons. The second form is tried
  // only when the first cannot be read, and the list is cleared in between so that nothing of a
  // failed read remains.
  if (!key.get_multi_string(name, list)) return list;
  list.clear();
  std::u16string text;
  if (key.get_string(name, text)) return list;
  size_t at = 0;
  // Empty pieces are skipped: "a;;b;" gives "a" and "b". The loop ends because at moves to size()
  // + 1 after the last piece.
  while (at <= text.size()) {
    size_t end = text.find(u';', at);
    if (end == std::u16string::npos) end = text.size();
    if (end > at) list.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return list;
}

// A string value, or fallback when it is missing, unreadable or empty.
std::u16string read_string_or(const std::u16string& key_path, const std::u16string& name,
                              const std::u16string& fallback) {
  ErrorOr<RegKey> key = RegKey::open(RegKey::local_machine(), key_path, kRegKeyRead);
  std::u16string text;
  if (!key.has_value() || key->get_string(name, text) || text.empty()) return fallback;
  return text;
}

} // namespace

// Translates character by character: "Profile*" becomes "Profile.*" and "a.b?" becomes "a\.b.". No
// anchors are added, so callers need regex_match, not regex_search, to test a whole name.
std::regex glob_to_regex(const std::string& pattern) {
  // "{" and "}" are escaped too: left bare they make "a{2}" a quantifier
  // and "Profile{x}*" a pattern that does not compile.
  static constexpr std::string_view kSpecial = "\\^.$|()[]*+?/{}";
  std::string expression;
  for (char c : pattern) {
    if (c == '?') {
      expression += '.';
    } else if (c == '*') {
      expression += ".*";
    } else {
      if (kSpecial.find(c) != std::string_view::npos) expression += '\\';
      expression += c;
    }
  }
  return std::regex(expression, std::regex::ECMAScript | std::regex::icase);
}

std::optional<FslogixConfig> read_fslogix_config() {
  if (!RegKey::open(RegKey::local_machine(), u"SYSTEM\\CurrentControlSet\\Services\\frxdrv", kRegKeyRead).has_value()) {
    return std::nullopt;
  }
  FslogixConfig config;
  config.present = true;

  for (const char16_t* key_path : kSettingsKeys) {
    ErrorOr<RegKey> key = RegKey::open(RegKey::local_machine(), key_path, kRegKeyRead);
    if (!key.has_value()) continue;
    uint32_t enabled = 0;
    // The flag is only ever raised, so one settings key with the value 1 is enough, whatever the
    // other keys say.
    if (!key->get_dword(u"Enabled", enabled) && enabled == 1) config.enabled = true;
    for (const auto& location : read_location_list(*key, u"VHDLocations")) {
      config.container_roots.push_back(normalise(location));
    }
    if (!read_location_list(*key, u"CCDLocations").empty()) config.cloud_cache = true;
    std::u16string pattern;
    // An existing key without a usable pattern still contributes its default, so name matching
    // works on an unconfigured installation too.
    if (key->get_string(u"VHDNameMatch", pattern) || pattern.empty()) {
      pattern = std::u16string_view(key_path).find(u"ODFC") != std::u16string_view::npos ? u"ODFC*" : u"Profile*";
    }
    config.name_patterns.push_back(std::move(pattern));
  }

  if (config.cloud_cache) {
    const std::u16string cache = normalise(read_string_or(u"SYSTEM\\CurrentControlSet\\Services\\frxccd\\Parameters",
                                                          u"CacheDirectory", u"%ProgramData%\\FSLogix\\Cache"));
    if (!cache.empty()) config.container_roots.push_back(cache);
    const std::u16string proxy = normalise(read_string_or(u"SYSTEM\\CurrentControlSet\\Services\\frxccds\\Parameters",
                                                          u"ProxyDirectory", u"%ProgramData%\\FSLogix\\Proxy"));
    if (!proxy.empty()) config.container_roots.push_back(proxy);
  }

  auto& roots = config.container_roots;
  // Sorting and removing duplicates must use the same comparison, or equal paths would not end up
  // side by side. By elements, "D:/a" and "D:\a" are one root; spellings that differ in case both
  // stay.
  std::sort(roots.begin(), roots.end(), [](const auto& a, const auto& b) { return elements(a) < elements(b); });
  roots.erase(
      std::unique(roots.begin(), roots.end(), [](const auto& a, const auto& b) { return elements(a) == elements(b); }),
      roots.end());
  // An empty root has no elements and is_path_under_root would find every non-empty path below it,
  // so none may remain.
  roots.erase(std::remove(roots.begin(), roots.end(), std::u16string()), roots.end());

  auto& patterns = config.name_patterns;
  std::sort(patterns.begin(), patterns.end());
  patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
  patterns.erase(std::remove(patterns.begin(), patterns.end(), std::u16string()), patterns.end());
  std::vector<std::u16string> kept;
  for (auto& pattern : patterns) {
    try {
      // The matcher is built before the pattern is kept. When building throws, neither list grows,
      // and the two stay in step.
      config.name_matchers.push_back(glob_to_regex(to_utf8(pattern)));
      kept.push_back(std::move(pattern));
    } catch (const std::regex_error& e) {
      // One unusable setting must not cost the others, nor discovery.
      log_warning("FSLogix: skipping name pattern {} ({})", to_utf8(pattern), e.what());
    }
  }
  patterns = std::move(kept);

  log_info("FSLogix config: present={} enabled={} cloud_cache={} container_roots={} name_matchers={}", config.present,
           config.enabled, config.cloud_cache, config.container_roots.size(), config.name_matchers.size());
  return config;
}

// The root's elements must be the first elements of the path. Under "D:\Prof", "d:\prof\a.vhdx"
// matches, but "D:\Profiles\a.vhdx" does not, although its text begins the same way.
bool is_path_under_root(const std::u16string& root, const std::u16string& path) {
  if (root.size() >= path.size()) return false;
  const auto root_elements = elements(root);
  const auto path_elements = elements(path);
  for (size_t i = 0; i < root_elements.size(); ++i) {
    if (i >= path_elements.size() || !equal_ignoring_case(root_elements[i], path_elements[i])) return false;
  }
  return true;
}

bool matches_fslogix_naming(const std::u16string& backing_file, const std::vector<std::regex>& matchers) {
  const std::u16string name = file_name(backing_file);
  const size_t dot = name.rfind(u'.');
  // As the file system's extension: none for "." and "..", nor for a name
  // whose only dot leads it.
  if (dot == std::u16string::npos || dot == 0 || name == u"..") return false;
  std::u16string extension = name.substr(dot);
  std::transform(extension.begin(), extension.end(), extension.begin(), ascii_lower);
  if (extension != u".vhd" && extension != u".vhdx") return false;
  // The matcher sees the name with its extension: "Profile*" covers "Profile_1.vhdx", while a
  // plain "Profile" would not match "Profile.vhdx".
  const std::string utf8 = to_utf8(name);
  return std::any_of(matchers.begin(), matchers.end(),
                     [&](const std::regex& matcher) { return std::regex_match(utf8, matcher); });
}

std::optional<std::u16string> resolve_fslogix_backing_file(platform::VolumeHandle& volume) {
  uint32_t capacity = 4488;
  std::vector<platform::StorageDependencyEntry> entries;
  int32_t error = platform::kErrorSuccess;
  for (int call = 0; call < 2; ++call) {
    uint32_t needed = 0;
    entries.clear();
    error = volume.get_storage_dependency(capacity, entries, needed);
    if (error != platform::kErrorInsufficientBuffer) break;
    // Gives up after the second refusal, and also when the reported size would already have
    // fitted, since a larger buffer is then no answer.
    if (call == 1 || needed <= capacity) return std::nullopt;
    // Grows by at least half: a need of 5000 gives 6732, a need of 9000 gives 9000.
    capacity = std::max(capacity + capacity / 2, needed);
  }
  if (error != platform::kErrorSuccess || entries.empty()) return std::nullopt;

  const std::u16string host = to_wstring(entries.front().dependent_volume_name);
  const std::u16string relative = to_wstring(entries.front().dependent_volume_relative_path);
  log_debug("FSLogix backing: host <{}> rel <{}>", to_utf8(host), to_utf8(relative));

  std::u16string base;
  if (!host.empty()) {
    // The volume name itself stays the base when no mount path can be read, so the result may be a
    // volume path instead of one with a drive letter.
    base = host;
    const std::string volume_name = to_utf8(host.back() == u'\\' ? host : host + u"\\");
    std::vector<std::string> paths;
    uint32_t needed = 0;
    const auto machine = platform::current_machine();
    int32_t mounts = machine->get_volume_path_names(volume_name, 260, paths, needed);
    if (mounts == platform::kErrorMoreData && needed > 260) {
      mounts = machine->get_volume_path_names(volume_name, needed, paths, needed);
    }
    if (mounts == platform::kErrorSuccess && !paths.empty()) base = to_wstring(paths.front());
  }
  if (base.empty()) return relative;
  // The relative path may begin with a separator. Cutting its root lets exactly one be placed at
  // the join: "D:\" and "\a\b.vhdx" give "D:\a\b.vhdx".
  const std::u16string rest = relative.substr(split_path(relative).relative_start);
  if (rest.empty()) return base;
  return is_separator(base.back()) ? base + rest : base + u"\\" + rest;
}

bool fslogix_exclude_volume(platform::VolumeHandle& volume, const std::u16string& volume_name,
                            const FslogixConfig& config) {
  // Without any container root nothing is excluded, not even by file name. These checks and the
  // bus type come first so that the backing file is looked up only for virtual disks.
  if (!config.present || !config.enabled || config.container_roots.empty()) return false;
  uint32_t bus_type = 0;
  if (volume.query_adapter_bus_type(bus_type) != platform::kErrorSuccess) return false;
  if (bus_type != platform::kBusTypeVirtual && bus_type != platform::kBusTypeFileBackedVirtual) return false;
  const std::optional<std::u16string> backing = resolve_fslogix_backing_file(volume);
  if (!backing) return false;

  const std::string name = to_utf8(volume_name);
  const PathParts parts = split_path(*backing);
  // Only a full path can be compared with the roots; a path without root name or root directory is
  // judged by its file name alone.
  if (!parts.root_name.empty() && parts.root_directory) {
    for (const auto& root : config.container_roots) {
      if (is_path_under_root(root, *backing)) {
        log_info("FSLogix: excluding volume {} (backing file {} under a configured location)", name, to_utf8(*backing));
        return true;
      }
    }
  }
  // Catches containers kept outside the configured folders, or whose path is spelled differently
  // from the setting, such as by volume name.
  if (matches_fslogix_naming(*backing, config.name_matchers)) {
    log_info("FSLogix: excluding volume {} (backing file {} matches FSLogix naming)", name,
             to_utf8(file_name(*backing)));
    return true;
  }
  log_info("FSLogix: not excluding volume {} backed by {}(virtual disk but no FSLogix match)", name, to_utf8(*backing));
  log_info("FSLogix roots:");
  for (const auto& root : config.container_roots) log_info("  root {}", to_utf8(root));
  log_info("FSLogix matchers:");
  for (const auto& pattern : config.name_patterns) log_info("  glob {}", to_utf8(pattern));
  return false;
}

} // namespace virel
