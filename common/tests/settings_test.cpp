// The settings table and its getters: defaults, the rule of duration
// settings, values of the wrong kind logged with the default kept, and the
// checked-in docs/SETTINGS.md made from the table.

#include "common/settings.h"

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/config.h"
#include "common/service_registry.h"
#include "common/tests/log_capture.h"

namespace virel {
namespace {

using namespace std::chrono_literals;

// Registers a Config holding yaml (reading the environment when env_override)
// for the life of the object.
class RegisteredConfig {
public:
  // A level must exist before push_service, which ends the process without one. The yaml is loaded
  // before the Config is handed over, so the getters find it filled.
  RegisteredConfig(const std::string& yaml, bool env_override) {
    push_stack();
    auto config = std::make_unique<Config>(env_override);
    config->load_yaml(yaml);
    push_service(std::make_unique<Initializer<Config>>(std::move(config)));
  }
  // Pops the newest level, so nested objects of this class must go in reverse order of creation,
  // which block scope ensures.
  ~RegisteredConfig() { destroy_stack(); }
  // A copy would pop a second level that it never pushed.
  RegisteredConfig(const RegisteredConfig&) = delete;
  RegisteredConfig& operator=(const RegisteredConfig&) = delete;
};

constexpr const Setting& kTimeout = setting("replication_server.deadline_seconds");

// The accepted range is 1 to 2678400 seconds (31 * 86400), both ends included. A value outside
// gives the default of 60 and not the nearest limit: 2678401 becomes 60, not 2678400.
TEST(SettingsTest, DurationsOneSecondToThirtyOneDaysElseTheDefault) {
  struct Case {
    const char* yaml;
    const char* environment; // REPLICATION_SERVER_DEADLINE_SECONDS, nullptr: unset
    std::chrono::seconds expected;
    bool refused; // logged as out of range
  };
  // Where both sources are given the environment wins: yaml 7 and variable 9 give 9. The largest
  // unsigned 64-bit number from yaml and -1 from the environment are both refused as out of range,
  // not reported as being no number.
  const Case cases[] = {
      {"", nullptr, 60s, false},
      {"replication_server:\n  deadline_seconds: 1\n", nullptr, 1s, false},
      {"replication_server:\n  deadline_seconds: 300\n", nullptr, 300s, false},
      {"replication_server:\n  deadline_seconds: 2678400\n", nullptr, 2678400s, false}, // 31 days
      {"replication_server:\n  deadline_seconds: 0\n", nullptr, 60s, true},
      {"replication_server:\n  deadline_seconds: 2678401\n", nullptr, 60s, true},
      {"replication_server:\n  deadline_seconds: 18446744073709551615\n", nullptr, 60s, true},
      {"replication_server:\n  deadline_seconds: 7\n", "9", 9s, false}, // the environment first
      {"", "-1", 60s, true},                                            // all ones
      {"", "0", 60s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.yaml) + " / " + (c.environment ? c.environment : "unset"));
    // Each row sets or clears the variable itself, so nothing carries over from the row before.
    if (c.environment != nullptr) {
      ::setenv("REPLICATION_SERVER_DEADLINE_SECONDS", c.environment, 1);
    } else {
      ::unsetenv("REPLICATION_SERVER_DEADLINE_SECONDS");
    }
    testing::LogCapture log;
    {
      RegisteredConfig config(c.yaml, c.environment != nullptr);
      EXPECT_EQ(setting_seconds(kTimeout), c.expected);
    }
    // A refusal is logged exactly once per read; an accepted or absent value logs nothing under
    // this key.
    EXPECT_EQ(log.count("replication_server.deadline_seconds = "), c.refused ? 1u : 0u) << log.text();
    if (c.refused) {
      EXPECT_EQ(log.count("is out of range, using 60 seconds"), 1u);
    }
  }
  ::unsetenv("REPLICATION_SERVER_DEADLINE_SECONDS");
}

// No level is pushed here, so the getters have to return the table's defaults without a registered
// Config.
TEST(SettingsTest, WithoutConfigTheDefaults) {
  EXPECT_EQ(setting_seconds(kTimeout), 60s);
  EXPECT_EQ(setting_int(setting("backup.io_threads")), 6u);
  EXPECT_TRUE(setting_bool(setting("backup.io_thread_background_priority")));
  EXPECT_EQ(setting_text(setting("archive.seven_zip")), "7zz");
  EXPECT_EQ(setting_size(setting("replication_server.max_receive_message_size")), 8u << 20);
}

// A value of the wrong kind never stops the caller: the getter logs the key,
// the value and the default it keeps, and returns the default.
TEST(SettingsTest, ValuesOfTheWrongKindKeepTheDefault) {
  struct Case {
    const char* yaml;
    const Setting& entry;
    std::string expected; // the getter's result, as text
    const char* logged;   // nullptr: nothing logged
  };
  const Setting& save_interval = setting("restore_state.save_interval");
  const Setting& bytes_per_task = setting("restore_state.bytes_per_task");
  const Setting& io_threads = setting("backup.io_threads");
  const Setting& background = setting("backup.io_thread_background_priority");
  const Setting& seven_zip = setting("archive.seven_zip");
  const Setting& receive = setting("replication_server.max_receive_message_size");
  // The logged value shows how the yaml was read: a list or map appears in its one-line form, a
  // key with nothing after the colon as null, and a key whose parent is the plain value 5 as (no
  // value).
  const Case cases[] = {
      {"restore_state:\n  save_interval: abc\n", save_interval, "5",
       "restore_state.save_interval = abc is no whole number, using 5"},
      {"restore_state:\n  bytes_per_task: lots\n", bytes_per_task, "67108864",
       "restore_state.bytes_per_task = lots is no whole number, using 67108864"},
      {"backup:\n  io_threads: many\n", io_threads, "6", "backup.io_threads = many is no whole number, using 6"},
      {"backup:\n  io_threads: -3\n", io_threads, "6", "backup.io_threads = -3 is no whole number, using 6"},
      {"backup:\n  io_threads: [1, 2]\n", io_threads, "6", "backup.io_threads = [1, 2] is no whole number, using 6"},
      {"backup:\n  io_threads:\n", io_threads, "6", "backup.io_threads = null is no whole number, using 6"},
      {"backup:\n  io_threads: 4\n", io_threads, "4", nullptr},
      {"backup:\n  io_thread_background_priority: maybe\n", background, "true",
       "backup.io_thread_background_priority = maybe is neither true nor false, using true"},
      {"backup:\n  io_thread_background_priority: false\n", background, "false", nullptr},
      {"archive:\n  seven_zip: {a: 1}\n", seven_zip, "7zz", "archive.seven_zip = {a: 1} is no text, using \"7zz\""},
      {"archive:\n  seven_zip: /opt/7zz\n", seven_zip, "/opt/7zz", nullptr},
      {"replication_server:\n  max_receive_message_size: lots\n", receive, "8388608",
       "replication_server.max_receive_message_size = lots is no size, using 8M"},
      {"replication_server:\n  max_receive_message_size: [8M]\n", receive, "8388608",
       "replication_server.max_receive_message_size = [8M] is no size, using 8M"},
      {"replication_server:\n  max_receive_message_size: 16M\n", receive, "16777216", nullptr},
      {"replication_server:\n  deadline_seconds: soon\n", kTimeout, "60",
       "replication_server.deadline_seconds = soon is no whole number, using 60 seconds"},
      {"replication_server: 5\n", kTimeout, "60",
       "replication_server.deadline_seconds = (no value) is no whole number, using 60 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    testing::LogCapture log;
    std::string got;
    {
      // Passing false keeps the environment out, so a variable set on the machine cannot change a
      // row.
      RegisteredConfig config(c.yaml, false);
      // Each result becomes text so that one expected column serves all kinds: 16M comes back from
      // setting_size as 16777216. There is no default branch, so a kind without a case leaves got
      // empty and the comparison fails.
      switch (c.entry.kind) {
        case SettingKind::Integer: got = std::to_string(setting_int(c.entry)); break;
        case SettingKind::Flag: got = setting_bool(c.entry) ? "true" : "false"; break;
        case SettingKind::Text: got = setting_text(c.entry); break;
        case SettingKind::Size: got = std::to_string(setting_size(c.entry)); break;
        case SettingKind::Seconds: got = std::to_string(setting_seconds(c.entry).count()); break;
      }
    }
    EXPECT_EQ(got, c.expected);
    // A bad value must produce the whole line, with key, value and default; a good one must leave
    // no trace of its key in the log.
    if (c.logged != nullptr) {
      EXPECT_EQ(log.count(c.logged), 1u) << log.text();
    } else {
      EXPECT_EQ(log.count(c.entry.key), 0u) << log.text();
    }
  }
}

TEST(SettingsTest, TableIsSortedUniqueAndComplete) {
  // Starts empty, which sorts before any key with text in it, so the first entry passes. The
  // strict comparison then catches both a wrong order and a duplicate.
  std::string_view previous;
  for (const Setting& entry : kSettings) {
    SCOPED_TRACE(entry.key);
    EXPECT_LT(previous, std::string_view(entry.key)) << "keys in order, each once";
    previous = entry.key;
    EXPECT_NE(std::string_view(entry.meaning), "");
    EXPECT_NE(std::string_view(entry.reader), "");
    // A duration's default needs a range check of its own, since it is what the getter falls back
    // on after refusing a configured value.
    if (entry.kind == SettingKind::Seconds) {
      EXPECT_GE(entry.number, 1u);
      EXPECT_LE(entry.number, static_cast<uint64_t>(kLongestConfiguredDuration.count()));
    }
    // Flags keep their default in the same number field, as 0 or 1.
    if (entry.kind == SettingKind::Flag) {
      EXPECT_LE(entry.number, 1u);
    }
  }
}

// The refusal lines end in the same forms, as in "using 8M" and "using 60 seconds", so changing a
// format here also affects the texts expected there.
TEST(SettingsTest, DefaultTexts) {
  EXPECT_EQ(setting_default_text(setting("backup.io_threads")), "6");
  EXPECT_EQ(setting_default_text(setting("backup.io_thread_background_priority")), "true");
  EXPECT_EQ(setting_default_text(setting("logs.tlskeys.path")), "\"\"");
  EXPECT_EQ(setting_default_text(setting("http.max_body_size")), "1G");
  EXPECT_EQ(setting_default_text(setting("replication_server.max_receive_message_size")), "8M");
  EXPECT_EQ(setting_default_text(kTimeout), "60 seconds");
}

// docs/SETTINGS.md is made from the table; rewrite it with
// build/common/settings_doc > docs/SETTINGS.md.
TEST(SettingsTest, CheckedInPageIsTheTables) {
  // Binary mode keeps line ends untouched, since the page is compared byte for byte.
  std::ifstream file(std::string(DXQ_SOURCE_DIR) + "/docs/SETTINGS.md", std::ios::binary);
  // Stops the test here, so that a missing page is not also reported as a stale one.
  ASSERT_TRUE(file) << "docs/SETTINGS.md is missing";
  std::ostringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(), settings_markdown())
      << "docs/SETTINGS.md is stale: run build/common/settings_doc > docs/SETTINGS.md";
  // Equality alone would still hold if settings_markdown() left out an entry and the page was made
  // from that output, so each key is also looked up as a table cell.
  for (const Setting& entry : kSettings) {
    EXPECT_NE(text.str().find("| `" + std::string(entry.key) + "` |"), std::string::npos) << entry.key;
  }
}

} // namespace
} // namespace virel
