// The settings document (DXQ_SETTINGS): loaded into the configuration
// service, then every key it holds and the keys the tool reads asked for in
// each of the three kinds, as callers do. A malformed document and a value
// of the wrong kind are the refusals the service names; everything else must
// come back.

#include <functional>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "common/config.h"
#include "fuzz/targets.h"

namespace virel::fuzz {
namespace {

// Dotted keys of every map entry, depth first, at most a few hundred.
void collect_keys(const YAML::Node& node, const std::string& prefix, std::vector<std::string>& keys, int depth) {
  if (!node.IsMap() || depth > 8 || keys.size() > 300) return;
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) continue;
    const std::string key = prefix.empty() ? entry.first.Scalar() : prefix + "." + entry.first.Scalar();
    keys.push_back(key);
    collect_keys(entry.second, key, keys, depth + 1);
  }
}

const char* const kKnownKeys[] = {
    "backup.io_threads",
    "backup.io_thread_background_priority",
    "aws_connection_pool.max_idle",
    "logs.tlskeys.path",
    "replication_server.max_receive_message_size",
    "resources.host",
    "ui.browser",
    "ui.launch_url_file",
    "http.connect_to",
    "tls.extra_ca_file",
    "s3.connect_override",
    "nas.smb_port",
};

void run(std::string_view input) {
  Config config(false);
  try {
    config.load_yaml(std::string(input));
  } catch (const YAML::ParserException&) {
    return;
  }
  std::vector<std::string> keys(std::begin(kKnownKeys), std::end(kKnownKeys));
  // The same text, read again for the keys it holds.
  collect_keys(YAML::Load(std::string(input)), "", keys, 0);
  const std::function<void(const std::string&)> readers[] = {
      [&](const std::string& key) { (void)config.get_int(key, 7); },
      [&](const std::string& key) { (void)config.get_bool(key, true); },
      [&](const std::string& key) { (void)config.get_string(key, "default"); },
      [&](const std::string& key) { (void)config.has(key); },
  };
  for (const auto& key : keys) {
    for (const auto& read : readers) {
      try {
        read(key);
      } catch (const YAML::BadConversion&) {
      } catch (const YAML::BadSubscript&) {
      }
    }
  }
}

} // namespace

FuzzTarget settings_yaml_target() {
  FuzzTarget target;
  target.name = "settings_yaml";
  target.dictionary = {
      "backup:",   "io_threads:", "  ",       "\n",         "- ",           ": ",
      "[",         "]",           "{",        "}",          "&a ",          "*a",
      "!!binary ", "!!int ",      "? ",       "|\n",        ">\n",          "---\n",
      "...\n",     "~",           "null",     "true",       "0x7fffffff",   "-9999999999999999999",
      "\"\\x00\"", "%YAML 1.2\n", "<<: *a\n", "[[[[[[[[[[", "{a: {a: {a: ",
  };
  target.run = run;
  return target;
}

} // namespace virel::fuzz
