#pragma once
// The simulated machine's wireless LAN client (inside the platform layer
// only): the "wireless" key of state.json (see platform/README.md,
// "Wireless").

#include <cstdint>
#include <memory>

#include "platform/sim_disks.h"
#include "platform/wlan.h"

namespace platform::sim {

int32_t open_wlan(std::shared_ptr<const SimState> state, uint32_t client_version, std::unique_ptr<WlanClient>& client);

} // namespace platform::sim
