#pragma once
// The simulated machine's adapters (inside the platform layer only): the
// "adapters" key of state.json (see platform/README.md) in the two forms the
// IP helper interface gives. A malformed entry fails the whole list with
// ERROR_INVALID_DATA.

#include <vector>

#include <nlohmann/json.hpp>

#include "platform/adapters.h"

namespace platform::sim {

int32_t adapter_addresses(const nlohmann::json& state, std::vector<AdapterAddresses>& adapters);
int32_t adapter_ipv4_info(const nlohmann::json& state, std::vector<AdapterIpv4Info>& adapters);

} // namespace platform::sim
