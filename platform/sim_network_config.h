#pragma once
// The simulated machine's network configuration (inside the platform layer
// only): WMI's ROOT\CIMV2 over the "adapters" of state.json, the `route`
// stand-in, and the system clock's offset (see platform/README.md,
// "Network configuration" and "System clock").

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim_disks.h"
#include "platform/system_time.h"
#include "platform/wmi_services.h"

namespace platform::sim {

void connect_wmi(std::shared_ptr<const SimState> state, const std::string& wmi_namespace, WmiConnection& connection);

// The machine's stand-ins for Windows tools; false for a command that is
// none of them.
bool run_system_tool(const SimState& state, const std::vector<std::string>& command, std::string& output,
                     uint32_t& exit_code);

int32_t get_system_time(const SimState& state, SystemTime& time);
int32_t set_system_time(const SimState& state, const SystemTime& time);

} // namespace platform::sim
