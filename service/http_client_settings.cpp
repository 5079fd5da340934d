#include "service/http_client_settings.h"

#include <exception>

#include "common/config.h"
#include "common/logging.h"
#include "common/parse.h"
#include "common/service_registry.h"

namespace virel {

namespace {

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  std::string item;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') {
      if (!item.empty()) items.push_back(std::move(item));
      item.clear();
    } else {
      item += c;
    }
  }
  if (!item.empty()) items.push_back(std::move(item));
  return items;
}

// The key's text; "" (after logging) when the configured value is no text.
std::string read_text(Config& config, const char* key) {
  try {
    return config.get_string(key, "");
  } catch (const std::exception& error) {
    log_error("Invalid {}: {}", key, error.what());
    return {};
  }
}

} // namespace

HttpClientSettings load_http_client_settings(Config& config) {
  HttpClientSettings settings;
  settings.extra_ca_file = read_text(config, kHttpExtraCaFileKey);
  const std::string max_body = read_text(config, kHttpMaxBodySizeKey);
  if (!max_body.empty()) {
    try {
      settings.max_body_size = parse_size(max_body);
    } catch (const std::exception& error) {
      log_error("Invalid {} '{}': {}", kHttpMaxBodySizeKey, max_body, error.what());
    }
  }
  settings.connect_to = split_list(read_text(config, kHttpConnectToKey));
  const std::string host = read_text(config, kResourcesHostKey);
  if (!host.empty()) settings.resources_host = host;
  return settings;
}

HttpClientSettings current_http_client_settings() {
  if (has_service<Config>()) {
    if (Config* config = get_service<Config>()) return load_http_client_settings(*config);
  }
  // Before the Config service exists (the clients of start-up), a Config of
  // its own carries the process's settings document all the same.
  Config settings(/*env_override=*/false);
  return load_http_client_settings(settings);
}

} // namespace virel
