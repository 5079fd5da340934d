#include "app/app_seams.h"

#include "network/net_util.h"

namespace virel {

std::shared_ptr<NetUtil> AppSeams::create_net_util(const std::string& agent_host, const HttpClientSettings& settings) {
  NetUtilSettings net;
  net.clock_host = agent_host;
  net.http = settings;
  return std::make_shared<NetUtil>(std::move(net));
}

} // namespace virel
