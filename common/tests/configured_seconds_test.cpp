// The one rule of duration settings: 1 s to 31 days, anything else logged
// and the default used.

#include "common/configured_seconds.h"

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/config.h"
#include "common/service_registry.h"
#include "common/tests/log_capture.h"

namespace virel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "sample.timeout_seconds";

// Registers a Config holding yaml (reading the environment when env_override)
// for the life of the object.
class RegisteredConfig {
public:
  RegisteredConfig(const std::string& yaml, bool env_override) {
    push_stack();
    auto config = std::make_unique<Config>(env_override);
    config->load_yaml(yaml);
    push_service(std::make_unique<Initializer<Config>>(std::move(config)));
  }
  ~RegisteredConfig() { destroy_stack(); }
  RegisteredConfig(const RegisteredConfig&) = delete;
  RegisteredConfig& operator=(const RegisteredConfig&) = delete;
};

TEST(ConfiguredSecondsTest, OneSecondToThirtyOneDaysElseTheDefault) {
  struct Case {
    const char* yaml;
    const char* environment; // SAMPLE_TIMEOUT_SECONDS, nullptr: unset
    std::chrono::seconds expected;
    bool refused; // logged as out of range
  };
  const Case cases[] = {
      {"", nullptr, 60s, false},
      {"sample:\n  timeout_seconds: 1\n", nullptr, 1s, false},
      {"sample:\n  timeout_seconds: 300\n", nullptr, 300s, false},
      {"sample:\n  timeout_seconds: 2678400\n", nullptr, 2678400s, false}, // 31 days
      {"sample:\n  timeout_seconds: 0\n", nullptr, 60s, true},
      {"sample:\n  timeout_seconds: 2678401\n", nullptr, 60s, true},
      {"sample:\n  timeout_seconds: 18446744073709551615\n", nullptr, 60s, true},
      {"sample:\n  timeout_seconds: 7\n", "9", 9s, false}, // the environment first
      {"", "-1", 60s, true},                               // all ones
      {"", "0", 60s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.yaml) + " / " + (c.environment ? c.environment : "unset"));
    if (c.environment != nullptr) {
      ::setenv("SAMPLE_TIMEOUT_SECONDS", c.environment, 1);
    } else {
      ::unsetenv("SAMPLE_TIMEOUT_SECONDS");
    }
    testing::LogCapture log;
    {
      RegisteredConfig config(c.yaml, c.environment != nullptr);
      EXPECT_EQ(configured_seconds(kKey, 60s), c.expected);
    }
    EXPECT_EQ(log.count("sample.timeout_seconds = "), c.refused ? 1u : 0u) << log.text();
    if (c.refused) {
      EXPECT_EQ(log.count("is out of range, using 60 seconds"), 1u);
    }
  }
  ::unsetenv("SAMPLE_TIMEOUT_SECONDS");
}

TEST(ConfiguredSecondsTest, WithoutConfigTheDefault) { EXPECT_EQ(configured_seconds(kKey, 5s), 5s); }

} // namespace
} // namespace virel
