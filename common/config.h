#pragma once
// Config: the configuration service, a yaml-cpp tree of named values
// addressed by dotted keys ("backup.io_threads"). The program reads it
// through the settings table (common/settings.h), which declares each key
// with its default and keeps the default for a value of the wrong kind; the
// getters here take the default given and let conversion errors through.
//
// With env_override on, the environment is consulted before the tree: the
// variable of a key is the key with '.' turned into '_' and upper-cased
// (BACKUP_IO_THREADS). The application constructs Config with the mode off.
//
// Every Config starts from the process's settings document
// (set_config_settings_document; the application's DXQ_SETTINGS file for
// tests and the demo), else from an empty tree, where the defaults apply.
//
// Any thread may read. One mutex guards the tree; the environment is read
// without it. A value of the wrong kind in the tree raises yaml-cpp's
// conversion error (YAML::BadConversion); stepping through a scalar raises
// YAML::BadSubscript.

#include <cstdint>
#include <mutex>
#include <string>

#include <yaml-cpp/yaml.h>

namespace virel {

class Config {
public:
  explicit Config(bool env_override);

  // Replaces the tree by an empty map.
  void reset();
  // Replaces the tree by the given YAML document (an empty document gives an
  // empty map). For tests and tools: the application never calls it. A
  // malformed document raises YAML::ParserException and keeps the old tree.
  void load_yaml(const std::string& text);

  bool has(const std::string& key, bool skip_env = false);
  // An environment value is read like strtol on a 32-bit long (leading
  // blanks and a sign allowed, stops at the first non-digit, no digits give
  // 0, saturates at the 32-bit limits) and sign-extended: -1 gives all ones.
  uint64_t get_int(const std::string& key, const uint64_t& default_value);
  // An environment value is true when it starts with t, T, 1, y or Y.
  bool get_bool(const std::string& key, bool default_value);
  // A null node in the tree reads as "null".
  std::string get_string(const std::string& key, const std::string& default_value);

  // The node at the key (sharing the tree). The caller holds mutex().
  // Throws zuz_error "config value not found: <key>" when it is missing.
  YAML::Node find_node(const std::string& key);
  std::mutex& mutex() noexcept { return mutex_; }

  bool env_override() const noexcept { return env_override_; }

private:
  std::mutex mutex_;
  YAML::Node root_;
  const bool env_override_;
};

// The YAML document that every Config constructed from now on starts from;
// "" for none. Parses it first: a malformed document raises
// YAML::ParserException and changes nothing. Start-up sets it once, before
// other threads run; tests restore "" when done.
void set_config_settings_document(const std::string& text);
const std::string& config_settings_document();

// "backup.io_threads" -> "BACKUP_IO_THREADS".
std::string config_env_name(const std::string& key);

} // namespace virel
