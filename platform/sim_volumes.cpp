#include "platform/sim_volumes.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "platform/machine.h"
#include "platform/win_error.h"

namespace platform::sim {
namespace {

// WBEM_E_NOT_FOUND: IWbemClassObject::Get of a property the object lacks.
constexpr int32_t kWbemENotFound = static_cast<int32_t>(0x80041002);

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// "D:\dir" or "\\?\D:\dir" with every '/' a '\' and the letter upper-cased;
// nullopt for anything that is not a drive path.
std::optional<std::string> drive_path(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  if (path.rfind("\\\\?\\", 0) == 0) path.erase(0, 4);
  if (path.size() < 3 || path[1] != ':' || path[2] != '\\') return std::nullopt;
  const char letter = ascii_upper(path[0]);
  if (letter < 'A' || letter > 'Z') return std::nullopt;
  path[0] = letter;
  return path;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_upper(x) == ascii_upper(y); });
}

bool contained_relative(const std::filesystem::path& path) {
  if (path.empty() || path.is_absolute() || path.has_root_name()) return false;
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  return true;
}

WmiValue wmi_value(const Json& stored) {
  WmiValue value;
  if (stored.is_string()) {
    value.vt = kVtBstr;
    value.text = stored.get<std::string>();
  } else if (stored.is_boolean()) {
    value.vt = kVtBool;
    value.number = stored.get<bool>() ? 1 : 0;
  } else if (stored.is_number_integer()) {
    value.vt = kVtI4;
    value.number = stored.get<int64_t>();
  } else {
    value.vt = kVtNull;
  }
  return value;
}

} // namespace

int32_t disk_free_space(const SimState& state, const std::string& path, DiskFreeSpace& space) {
  if (int32_t error = state.fault("volume", "free_space", std::nullopt)) return error;
  const auto wanted = drive_path(path);
  if (!wanted) return host_disk_free_space(path, space);

  Json json;
  if (int32_t error = state.load(json)) return error;
  auto volumes = json.find("volumes");
  if (volumes == json.end()) return kErrorPathNotFound;
  if (!volumes->is_array()) return kErrorInvalidData;

  // The volume whose mount path is the longest that holds the path.
  const Json* best = nullptr;
  size_t best_length = 0;
  const std::string probe = *wanted + (wanted->back() == '\\' ? "" : "\\");
  for (const auto& entry : *volumes) {
    if (!entry.is_object()) return kErrorInvalidData;
    auto mounts = entry.find("mount_paths");
    if (mounts == entry.end()) continue;
    if (!mounts->is_array()) return kErrorInvalidData;
    for (const auto& mount : *mounts) {
      if (!mount.is_string()) return kErrorInvalidData;
      auto normal = drive_path(mount.get<std::string>());
      if (!normal) return kErrorInvalidData;
      if (normal->back() != '\\') *normal += '\\';
      if (normal->size() <= probe.size() && equal_ignoring_case(*normal, probe.substr(0, normal->size())) &&
          normal->size() > best_length) {
        best = &entry;
        best_length = normal->size();
      }
    }
  }
  if (best == nullptr) return kErrorPathNotFound;

  if (auto folder = best->find("folder"); folder != best->end()) {
    if (!folder->is_string()) return kErrorInvalidData;
    const std::filesystem::path relative(folder->get<std::string>());
    if (!contained_relative(relative)) return kErrorInvalidData;
    std::string rest = probe.substr(best_length);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    return host_disk_free_space((state.folder() / relative / rest).string(), space);
  }
  auto total = best->find("total_bytes");
  auto free = best->find("free_bytes");
  if (total == best->end() || free == best->end()) return kErrorNotSupported;  // files inside the partition
  if (!total->is_number_unsigned() || !free->is_number_unsigned()) return kErrorInvalidData;
  space.total = total->get<uint64_t>();
  space.free_to_caller = free->get<uint64_t>();
  space.total_free = space.free_to_caller;
  return kErrorSuccess;
}

uint8_t product_type(const SimState& state) {
  Json json;
  if (state.load(json) != kErrorSuccess) return kProductTypeWorkstation;
  auto type = json.find("product_type");
  if (type == json.end() || !type->is_number_unsigned() || type->get<uint64_t>() > 255) return kProductTypeWorkstation;
  return static_cast<uint8_t>(type->get<uint64_t>());
}

void query_dedup_volumes(const SimState& state, WmiDedupQuery& query) {
  query = WmiDedupQuery{};
  if ((query.locator_result = state.fault("wmi", "locator", std::nullopt)) != 0) return;
  Json json;
  const int32_t loaded = state.load(json);
  const Json* wmi = nullptr;
  if (loaded == kErrorSuccess) {
    if (auto it = json.find("wmi"); it != json.end() && it->is_object()) wmi = &*it;
  }
  const Json* listed = nullptr;
  if (wmi != nullptr) {
    if (auto it = wmi->find("dedup_volumes"); it != wmi->end() && it->is_array()) listed = &*it;
  }
  // Without the deduplication feature its namespace does not exist.
  query.connect_result = state.fault("wmi", "connect", std::nullopt);
  if (query.connect_result == 0 && listed == nullptr) query.connect_result = kWbemEInvalidNamespace;
  if (query.connect_result != 0) return;
  if ((query.query_result = state.fault("wmi", "query", std::nullopt)) != 0) return;
  for (const auto& entry : *listed) {
    WmiDedupVolume volume;
    auto property = [&](const char* name, int32_t& result, WmiValue& value) {
      auto it = entry.is_object() ? entry.find(name) : entry.end();
      if (!entry.is_object() || it == entry.end()) {
        result = kWbemENotFound;
      } else {
        value = wmi_value(*it);
      }
    };
    property("VolumeId", volume.volume_id_result, volume.volume_id);
    property("Enabled", volume.enabled_result, volume.enabled);
    query.volumes.push_back(std::move(volume));
  }
}

std::optional<std::string> environment_variable(const SimState& state, const std::string& name) {
  Json json;
  if (state.load(json) != kErrorSuccess) return std::nullopt;
  auto environment = json.find("environment");
  if (environment == json.end() || !environment->is_object()) return std::nullopt;
  for (const auto& [key, value] : environment->items()) {
    if (equal_ignoring_case(key, name) && value.is_string()) return value.get<std::string>();
  }
  return std::nullopt;
}

namespace {

// UTF-16 units of a UTF-8 text: one per sequence, two for those of four bytes.
uint32_t utf16_units(const std::string& text) {
  uint32_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;
  }
  return units;
}

} // namespace

int32_t volume_path_names(const SimState& state, const std::string& volume_name, uint32_t capacity,
                          std::vector<std::string>& paths, uint32_t& needed) {
  Json json;
  if (int32_t error = state.load(json)) return error;
  auto volumes = json.find("volumes");
  if (volumes == json.end()) return kErrorFileNotFound;
  if (!volumes->is_array()) return kErrorInvalidData;
  size_t index = 0;
  for (const auto& entry : *volumes) {
    if (!entry.is_object()) return kErrorInvalidData;
    // The made-up name that list_volumes gives an entry without one.
    std::string name = fmt::format("\\\\?\\Volume{{00000000-0000-0000-0000-{:012d}}}\\", index++);
    if (auto stored = entry.find("name"); stored != entry.end()) {
      if (!stored->is_string()) return kErrorInvalidData;
      name = stored->get<std::string>();
    }
    if (!equal_ignoring_case(name, volume_name)) continue;
    std::vector<std::string> letters, folders;
    if (auto mounts = entry.find("mount_paths"); mounts != entry.end()) {
      if (!mounts->is_array()) return kErrorInvalidData;
      for (const auto& mount : *mounts) {
        if (!mount.is_string()) return kErrorInvalidData;
        auto normal = drive_path(mount.get<std::string>());
        if (!normal) return kErrorInvalidData;
        if (normal->back() != '\\') *normal += '\\';
        (normal->size() == 3 ? letters : folders).push_back(std::move(*normal));
      }
    }
    letters.insert(letters.end(), folders.begin(), folders.end());
    uint32_t wanted = 1;
    for (const auto& path : letters) wanted += utf16_units(path) + 1;
    if (wanted > capacity) {
      needed = wanted;
      return kErrorMoreData;
    }
    paths = std::move(letters);
    return kErrorSuccess;
  }
  return kErrorFileNotFound;
}

} // namespace platform::sim
