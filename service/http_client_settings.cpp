#include "service/http_client_settings.h"

#include <exception>

#include "common/config.h"
#include "common/logging.h"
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

} // namespace

HttpClientSettings load_http_client_settings(Config& config) {
  HttpClientSettings settings;
  settings.extra_ca_file = setting_text(config, kHttpExtraCaFileSetting);
  settings.max_body_size = setting_size(config, kHttpMaxBodySizeSetting);
  settings.connect_to = split_list(setting_text(config, kHttpConnectToSetting));
  const std::string host = setting_text(config, kResourcesHostSetting);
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
