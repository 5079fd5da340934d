/*
 * Checks how load_http_client_settings turns a Config into HttpClientSettings: an empty Config
 * gives the defaults, YAML text replaces them, and values it cannot use leave the defaults in
 * place.
 */
#include "service/http_client_settings.h"

#include <gtest/gtest.h>

#include "common/config.h"

namespace virel {
namespace {

TEST(HttpClientSettings, DefaultsAndConfiguredValues) {
  Config config(false);
  HttpClientSettings defaults = load_http_client_settings(config);
  EXPECT_GE(defaults.max_body_size, uint64_t{1} << 30);
  EXPECT_TRUE(defaults.extra_ca_file.empty());
  EXPECT_TRUE(defaults.connect_to.empty());
  EXPECT_FALSE(defaults.resources_host.empty());

  config.load_yaml(
      "tls:\n  extra_ca_file: /etc/dxq/ca.pem\n"
      "http:\n  max_body_size: 64M\n  connect_to: \"a:443:127.0.0.1:9000, b:443:127.0.0.1:9001\"\n"
      "resources:\n  host: localhost:8443\n");
  const HttpClientSettings loaded = load_http_client_settings(config);
  EXPECT_EQ(loaded.extra_ca_file, "/etc/dxq/ca.pem");
  // The M suffix is binary: 64M becomes 64 * 2^20 = 67108864 bytes.
  EXPECT_EQ(loaded.max_body_size, 64u << 20);
  // The single string is split at the comma, and the space after it is dropped.
  EXPECT_EQ(loaded.connect_to, (std::vector<std::string>{"a:443:127.0.0.1:9000", "b:443:127.0.0.1:9001"}));
  EXPECT_EQ(loaded.resources_host, "localhost:8443");
}

TEST(HttpClientSettings, BadValuesKeepTheDefaults) {
  Config config(false);
  // One value is not a size, the other is a list where a comma-separated string is expected.
  config.load_yaml("http:\n  max_body_size: lots\n  connect_to: [a, b]\n");
  const HttpClientSettings loaded = load_http_client_settings(config);
  EXPECT_EQ(loaded.max_body_size, kDefaultMaxBodySize);
  EXPECT_TRUE(loaded.connect_to.empty());
}

} // namespace
} // namespace virel
