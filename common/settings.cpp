/*
 * Turns entries of the settings table into typed values. A getter that is handed a Config asks it
 * for the key; when the value does not fit the setting's kind, it logs one warning through refuse
 * and returns the entry's default. The getters without a Config argument look up the registered
 * one and pass the work on to the first group, or return the default when there is none. The same
 * table is also rendered as the settings page.
 */
#include "common/settings.h"

#include <cstdlib>
#include <exception>
#include <mutex>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "common/config.h"
#include "common/logging.h"
#include "common/parse.h"
#include "common/service_registry.h"

namespace virel {
namespace {

// Asks has_service first because get_service ends the process for a type that no level holds. Null
// means that no Config is registered or that its holder has released it; callers then use the
// default.
Config* registered_config() {
  if (!has_service<Config>()) return nullptr;
  return get_service<Config>();
}

// The value as it stands in the environment or the tree, for the log.
std::string shown_value(Config& config, const Setting& setting) {
  // With overrides on, a variable that is set is shown ahead of the tree's value; an unset one
  // falls through to the tree.
  if (config.env_override()) {
    if (const char* value = std::getenv(config_env_name(setting.key).c_str())) return value;
  }
  try {
    // A yaml-cpp node refers into the tree instead of copying it, so the lock is held until the
    // text is made.
    std::lock_guard lock(config.mutex());
    const YAML::Node node = config.find_node(setting.key);
    if (node.IsScalar()) return node.Scalar();
    if (node.IsNull()) return "null";
    // Flow style writes a list or map inline, as in [1, 2], so that it fits into the warning's
    // single line.
    YAML::Emitter out;
    out << YAML::Flow << node;
    return out.c_str();
  } catch (const std::exception&) {
    // A path that steps through a scalar has no value of its own.
    return "(no value)";
  }
}

// Looks the value up again for the log. With "abc" under http.max_body_size the line reads
// "http.max_body_size = abc is no size, using 1G".
void refuse(Config& config, const Setting& setting, const char* why) {
  log_warning("{} = {} is {}, using {}", setting.key, shown_value(config, setting), why, setting_default_text(setting));
}

// Bytes in the largest unit that holds them whole: 8388608 is "8M".
std::string size_text(uint64_t bytes) {
  static constexpr const char* kUnits = "KMGT";
  int unit = -1;
  // Unit -1 stands for plain bytes and 3 for T, the last letter. 1536 leaves a remainder of 512
  // and stays "1536"; 2^30 divides three times and gives "1G". Without the test for 0, zero would
  // divide up to the last unit and read "0T".
  while (unit < 3 && bytes != 0 && bytes % 1024 == 0) {
    bytes /= 1024;
    ++unit;
  }
  return unit < 0 ? std::to_string(bytes) : std::to_string(bytes) + kUnits[unit];
}

} // namespace

// Checks the kind only. Limits that a setting's meaning names, such as 1 to 65535 for
// nas.smb_port, are not applied here.
uint64_t setting_int(Config& config, const Setting& setting) {
  try {
    return config.get_int(setting.key, setting.number);
  } catch (const YAML::Exception&) {
    refuse(config, setting, "no whole number");
    return setting.number;
  }
}

bool setting_bool(Config& config, const Setting& setting) {
  try {
    return config.get_bool(setting.key, setting.number != 0);
  } catch (const YAML::Exception&) {
    refuse(config, setting, "neither true nor false");
    return setting.number != 0;
  }
}

std::string setting_text(Config& config, const Setting& setting) {
  try {
    return config.get_string(setting.key, setting.text);
  } catch (const YAML::Exception&) {
    refuse(config, setting, "no text");
    return setting.text;
  }
}

// Works in two steps because a size may carry a unit letter: Config gives the text, parse_size
// turns it into bytes. A failure in either step falls back to setting.number, which is already in
// bytes.
uint64_t setting_size(Config& config, const Setting& setting) {
  std::string text;
  try {
    text = config.get_string(setting.key, setting.text);
  } catch (const YAML::Exception&) {
    refuse(config, setting, "no size");
    return setting.number;
  }
  try {
    return parse_size(text);
  } catch (const std::exception&) {
    refuse(config, setting, "no size");
    return setting.number;
  }
}

std::chrono::seconds setting_seconds(Config& config, const Setting& setting) {
  const std::chrono::seconds fallback = setting_default_seconds(setting);
  uint64_t value = 0;
  try {
    value = config.get_int(setting.key, setting.number);
  } catch (const YAML::Exception&) {
    refuse(config, setting, "no whole number");
    return fallback;
  }
  // 0 would fail every call or never retry; a negative environment value
  // reads as a huge one.
  if (value == 0 || value > static_cast<uint64_t>(kLongestConfiguredDuration.count())) {
    refuse(config, setting, "out of range");
    return fallback;
  }
  return std::chrono::seconds(static_cast<int64_t>(value));
}

// The Config is looked up anew on each call and not kept, so one registered later counts from the
// next call on.
uint64_t setting_int(const Setting& setting) {
  Config* config = registered_config();
  return config == nullptr ? setting.number : setting_int(*config, setting);
}

bool setting_bool(const Setting& setting) {
  Config* config = registered_config();
  return config == nullptr ? setting.number != 0 : setting_bool(*config, setting);
}

std::string setting_text(const Setting& setting) {
  Config* config = registered_config();
  return config == nullptr ? std::string(setting.text) : setting_text(*config, setting);
}

uint64_t setting_size(const Setting& setting) {
  Config* config = registered_config();
  return config == nullptr ? setting.number : setting_size(*config, setting);
}

std::chrono::seconds setting_seconds(const Setting& setting) {
  Config* config = registered_config();
  return config == nullptr ? setting_default_seconds(setting) : setting_seconds(*config, setting);
}

// Text leaves the switch and is quoted at the end, which keeps an empty default visible as "".
std::string setting_default_text(const Setting& setting) {
  switch (setting.kind) {
    case SettingKind::Integer: return std::to_string(setting.number);
    case SettingKind::Flag: return setting.number != 0 ? "true" : "false";
    case SettingKind::Seconds: return fmt::format("{} seconds", setting.number);
    case SettingKind::Size: return size_text(setting.number);
    case SettingKind::Text: break;
  }
  return fmt::format("\"{}\"", setting.text);
}

// Rows follow the table's order. The limit of 2678400 seconds in the introduction is written out
// by hand, so a change of kLongestConfiguredDuration has to be made there as well.
std::string settings_markdown() {
  std::string page =
      "# Settings\n"
      "\n"
      "<!-- Made from the settings table in common/settings.h by build/common/settings_doc;\n"
      "     a test fails when this page differs from it. -->\n"
      "\n"
      "`DXQ_SETTINGS` names a YAML file of settings. A key's dots step into\n"
      "nested maps: `backup.io_threads` is\n"
      "\n"
      "```yaml\n"
      "backup:\n"
      "  io_threads: 4\n"
      "```\n"
      "\n"
      "A key left out takes its default. A value of the wrong kind (text where a\n"
      "number belongs, a size that does not parse, a duration out of range) is\n"
      "logged as a warning naming the key, the value and the default, and the\n"
      "default is kept.\n"
      "\n"
      "Kinds: *integer* a whole number; *flag* `true` or `false`; *text*; *size* a\n"
      "byte count, digits with an optional `K`, `M`, `G` or `T` (`8M`); *seconds*\n"
      "whole seconds from 1 to 2678400 (31 days).\n"
      "\n"
      "| Key | Kind | Default | Meaning | Read by |\n"
      "| --- | --- | --- | --- | --- |\n";
  for (const Setting& entry : kSettings) {
    const char* kind = "";
    switch (entry.kind) {
      case SettingKind::Integer: kind = "integer"; break;
      case SettingKind::Flag: kind = "flag"; break;
      case SettingKind::Text: kind = "text"; break;
      case SettingKind::Size: kind = "size"; break;
      case SettingKind::Seconds: kind = "seconds"; break;
    }
    // The kind column already says seconds, so the default is the bare number: 5 for
    // s3.retry_delay, where the log would say "5 seconds".
    std::string default_text =
        entry.kind == SettingKind::Seconds ? std::to_string(entry.number) : setting_default_text(entry);
    // The meaning goes in as it stands, so a vertical bar in it would split the table cell.
    page += fmt::format("| `{}` | {} | `{}` | {} | {} |\n", entry.key, kind, default_text, entry.meaning, entry.reader);
  }
  return page;
}

} // namespace virel
