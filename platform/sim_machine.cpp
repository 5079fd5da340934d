#include "platform/sim_machine.h"

#include <fstream>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/win_error.h"

namespace platform {
namespace {

using Json = nlohmann::json;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A key path as lower-case components; Windows compares key names without
// regard to case and ignores doubled or outer backslashes.
std::vector<std::string> key_components(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(ascii_lower(path.substr(start, end - start)));
    start = end + 1;
  }
  return parts;
}

std::optional<RegistryRoot> parse_root(const std::string& lower_name) {
  if (lower_name == "hkey_local_machine" || lower_name == "hklm") return RegistryRoot::local_machine;
  if (lower_name == "hkey_current_user" || lower_name == "hkcu") return RegistryRoot::current_user;
  if (lower_name == "hkey_classes_root" || lower_name == "hkcr") return RegistryRoot::classes_root;
  if (lower_name == "hkey_users" || lower_name == "hku") return RegistryRoot::users;
  return std::nullopt;
}

struct StoredKey {
  RegistryRoot root;
  std::vector<std::string> components;
};

// A "HKEY_...\a\b" path from the state file; nullopt when its root is unknown.
std::optional<StoredKey> parse_stored_key(std::string_view path) {
  auto parts = key_components(path);
  if (parts.empty()) return std::nullopt;
  auto root = parse_root(parts.front());
  if (!root) return std::nullopt;
  parts.erase(parts.begin());
  return StoredKey{*root, std::move(parts)};
}

// Whether `prefix` names `key` or one of its ancestors.
bool is_prefix(const std::vector<std::string>& prefix, const std::vector<std::string>& key) {
  if (prefix.size() > key.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (prefix[i] != key[i]) return false;
  }
  return true;
}

// Volume folders live inside the machine folder: a relative path that never
// climbs out of it.
bool is_contained_relative(const std::filesystem::path& path) {
  if (path.empty() || path.is_absolute() || path.has_root_name()) return false;
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  return true;
}

class SimMachine final : public Machine {
public:
  explicit SimMachine(std::filesystem::path folder) : folder_(std::move(folder)) {}

  int32_t open_registry_key(RegistryRoot root, std::string_view sub_key,
                            uint32_t access) const override {
    Json state;
    if (int32_t error = load(state)) return error;
    const auto wanted = key_components(sub_key);

    bool found = wanted.empty();  // a root key always opens
    if (auto it = state.find("registry"); it != state.end()) {
      if (!it->is_object()) return kErrorInvalidData;
      for (const auto& [path, values] : it->items()) {
        auto key = parse_stored_key(path);
        if (!key || !values.is_object()) return kErrorInvalidData;
        if (key->root == root && is_prefix(wanted, key->components)) found = true;
      }
    }
    if (!found) return kErrorFileNotFound;

    constexpr uint32_t kWriteRights = kKeySetValue | kKeyCreateSubKey;
    if ((access & kWriteRights) == 0) return kErrorSuccess;
    if (auto it = state.find("registry_read_only"); it != state.end()) {
      if (!it->is_array()) return kErrorInvalidData;
      for (const auto& entry : *it) {
        if (!entry.is_string()) return kErrorInvalidData;
        auto key = parse_stored_key(entry.get<std::string>());
        if (!key) return kErrorInvalidData;
        if (key->root == root && is_prefix(key->components, wanted)) return kErrorAccessDenied;
      }
    }
    return kErrorSuccess;
  }

  int32_t list_volumes(std::vector<VolumeInfo>& volumes) const override {
    volumes.clear();
    Json state;
    if (int32_t error = load(state)) return error;
    auto it = state.find("volumes");
    if (it == state.end()) return kErrorSuccess;
    if (!it->is_array()) return kErrorInvalidData;

    std::vector<VolumeInfo> found;
    for (const auto& entry : *it) {
      if (!entry.is_object()) return kErrorInvalidData;
      auto folder = entry.find("folder");
      if (folder == entry.end() || !folder->is_string()) return kErrorInvalidData;
      std::filesystem::path relative(folder->get<std::string>());
      if (!is_contained_relative(relative)) return kErrorInvalidData;

      VolumeInfo volume;
      volume.root_path = (folder_ / relative).lexically_normal().string();
      if (volume.root_path.back() != '/') volume.root_path += '/';
      volume.name = fmt::format("\\\\?\\Volume{{00000000-0000-0000-0000-{:012d}}}\\", found.size());
      if (auto name = entry.find("name"); name != entry.end()) {
        if (!name->is_string()) return kErrorInvalidData;
        volume.name = name->get<std::string>();
      }
      if (auto label = entry.find("label"); label != entry.end()) {
        if (!label->is_string()) return kErrorInvalidData;
        volume.label = label->get<std::string>();
      }
      found.push_back(std::move(volume));
    }
    volumes = std::move(found);
    return kErrorSuccess;
  }

private:
  int32_t load(Json& state) const {
    const auto path = folder_ / "state.json";
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      state = Json::object();
      return kErrorSuccess;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return kErrorInvalidData;
    state = Json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (state.is_discarded() || !state.is_object()) return kErrorInvalidData;
    return kErrorSuccess;
  }

  std::filesystem::path folder_;
};

} // namespace

std::shared_ptr<const Machine> make_sim_machine(const std::filesystem::path& folder) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(folder, ec);
  return std::make_shared<SimMachine>(ec ? folder : absolute);
}

} // namespace platform
