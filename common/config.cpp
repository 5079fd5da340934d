/*
 * Looks settings up first in the environment, when that mode is on, and then in a yaml-cpp tree. A
 * dotted key is split and walked one map level at a time, and a missing step means the default.
 * The mutex is not recursive: has() takes it itself, while find_node() expects it to be held, so
 * the getters finish has() before they lock.
 */
#include "common/config.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace virel {
namespace {

// Empty parts are kept: "a..b" has three parts.
std::vector<std::string> split_key(const std::string& key) {
  // "backup.io_threads": the dot is at 6, giving "backup", then begin = 7 and the rest
  // "io_threads". An empty key gives one empty part.
  std::vector<std::string> parts;
  std::string::size_type begin = 0;
  for (;;) {
    const auto dot = key.find('.', begin);
    parts.push_back(key.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin));
    if (dot == std::string::npos) break;
    begin = dot + 1;
  }
  return parts;
}

// Walks from root along the key's parts. Only the const subscript is used:
// the mutable one would insert the missing entries into the tree.
std::optional<YAML::Node> walk(const YAML::Node& root, const std::string& key) {
  YAML::Node node;
  node.reset(root);
  for (const auto& part : split_key(key)) {
    const YAML::Node& current = node;
    const YAML::Node child = current[part];
    // A key whose value is null is defined, so it counts as found and the default is not used.
    if (!child.IsDefined()) return std::nullopt;
    // reset rebinds; assignment would overwrite the node's content.
    node.reset(child);
  }
  return node;
}

// A variable that getenv returns as an empty string still counts as set and hides the tree.
std::optional<std::string> env_value(const std::string& key) {
  const char* value = std::getenv(config_env_name(key).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// What strtol gives where long has 32 bits, sign-extended to 64 bits.
uint64_t env_to_int(const std::string& text) {
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  // strtoll saturates at 64 bits, so longer numbers clamp correctly too: "3000000000" becomes
  // 2147483647.
  value = std::clamp<long long>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  return static_cast<uint64_t>(static_cast<int64_t>(value));
}

} // namespace

std::string config_env_name(const std::string& key) {
  std::string name = key;
  for (char& c : name) {
    if (c == '.') c = '_';
    // toupper is undefined for negative values, which a plain char above 127 can be.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

namespace {
std::string& settings_document() {
  static std::string text;
  return text;
}
} // namespace

void set_config_settings_document(const std::string& text) {
  // Called only for its exception; a Config parses the stored text again, so no two share nodes.
  if (!text.empty()) YAML::Load(text);
  settings_document() = text;
}

const std::string& config_settings_document() { return settings_document(); }

Config::Config(bool env_override) : env_override_(env_override) {
  reset();
  if (!settings_document().empty()) load_yaml(settings_document());
}

void Config::reset() {
  std::lock_guard lock(mutex_);
  // reset rebinds the handle; assignment would turn the old root into a
  // reference to the new one.
  root_.reset(YAML::Node(YAML::NodeType::Map));
}

void Config::load_yaml(const std::string& text) {
  // Parsed before locking, so readers do not wait for it and a throw leaves root_ untouched.
  YAML::Node loaded = YAML::Load(text);
  if (loaded.IsNull()) loaded.reset(YAML::Node(YAML::NodeType::Map));
  std::lock_guard lock(mutex_);
  root_.reset(loaded);
}

bool Config::has(const std::string& key, bool skip_env) {
  if (env_override_ && !skip_env && env_value(key)) return true;
  std::lock_guard lock(mutex_);
  return walk(root_, key).has_value();
}

YAML::Node Config::find_node(const std::string& key) {
  auto node = walk(root_, key);
  if (!node) throw zuz_error("config value not found: " + key);
  return *node;
}

uint64_t Config::get_int(const std::string& key, const uint64_t& default_value) {
  if (env_override_) {
    if (auto value = env_value(key)) return env_to_int(*value);
  }
  // The environment was already consulted above, so has() is told to skip it.
  if (!has(key, true)) return default_value;
  std::lock_guard lock(mutex_);
  // The node shares the tree, so the conversion also runs under the lock.
  return find_node(key).as<uint64_t>();
}

bool Config::get_bool(const std::string& key, bool default_value) {
  if (env_override_) {
    if (auto value = env_value(key)) {
      // Only the first character counts: "yes" and "10" are true, "on" and "0" are false.
      return !value->empty() && std::string_view("tT1yY").find((*value)[0]) != std::string_view::npos;
    }
  }
  if (!has(key, true)) return default_value;
  std::lock_guard lock(mutex_);
  return find_node(key).as<bool>();
}

std::string Config::get_string(const std::string& key, const std::string& default_value) {
  if (env_override_) {
    if (auto value = env_value(key)) return *value;
  }
  if (!has(key, true)) return default_value;
  std::lock_guard lock(mutex_);
  return find_node(key).as<std::string>();
}

} // namespace virel
