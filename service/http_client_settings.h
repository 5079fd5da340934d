#pragma once
// Settings of the HTTP clients (NetworkRequest, SimpleHttpDownloader).
//
// The defaults are the program's; the configuration may change them (keys
// below). Tests and the demo hand settings to the clients directly.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/settings.h"

namespace virel {

class Config;

// PEM file of further trusted CAs, besides the system CA bundle; "" = none.
// The same key names the object-storage client's extra CA file.
inline constexpr const Setting& kHttpExtraCaFileSetting = setting("tls.extra_ca_file");
// Largest GET body held in memory, as a parse_size text ("1G").
inline constexpr const Setting& kHttpMaxBodySizeSetting = setting("http.max_body_size");
// Connection overrides, blank- or comma-separated, each
// "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT": a request for HOST:PORT goes
// to the other address while TLS still checks the certificate for HOST.
inline constexpr const Setting& kHttpConnectToSetting = setting("http.connect_to");
// Host (with an optional ":port") of the resource web server that serves the
// connection-test file.
// A configured "" keeps the default.
inline constexpr const Setting& kResourcesHostSetting = setting("resources.host");

inline constexpr uint64_t kDefaultMaxBodySize = kHttpMaxBodySizeSetting.number;
inline constexpr const char* kDefaultResourcesHost = kResourcesHostSetting.text;

struct HttpClientSettings {
  std::filesystem::path extra_ca_file;
  uint64_t max_body_size = kDefaultMaxBodySize;
  std::vector<std::string> connect_to;
  std::string resources_host = kDefaultResourcesHost;
  // A connection must be made within connect_timeout; a transfer that moves
  // no byte for stall_timeout is given up.
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds stall_timeout{300'000};
};

// The settings with the configured values in place of the defaults. A value
// that does not parse is logged and its default kept.
HttpClientSettings load_http_client_settings(Config& config);
// The same from the registered Config; when none is registered, from a fresh
// Config (the process's settings document, else the defaults).
HttpClientSettings current_http_client_settings();

} // namespace virel
