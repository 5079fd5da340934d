#include "app/app_seams.h"

#include "common/config.h"
#include "common/settings.h"
#include "network/net_util.h"

namespace virel {

std::shared_ptr<NetUtil> AppSeams::create_net_util(const std::string& agent_host, const HttpClientSettings& settings) {
  NetUtilSettings net;
  net.clock_host = agent_host;
  net.http = settings;
  // Made before the Config service exists: a Config of its own carries the
  // process's settings document all the same.
  Config config(/*env_override=*/false);
  net.connected_pause = setting_seconds(config, setting("network.connection_check_interval"));
  return std::make_shared<NetUtil>(std::move(net));
}

} // namespace virel
