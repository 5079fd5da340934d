#pragma once
// The simulated machine's tables for the share diagnostics (inside the
// platform layer only): the "shares" and "dns_host_name" keys of state.json
// (see platform/README.md). A malformed table fails its call with
// ERROR_INVALID_DATA; scripted faults are the caller's (fault is asked with
// the operation's name for each enumeration step).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shares.h"

namespace platform::sim {

using ShareFault = std::function<int32_t(const char* operation)>;

int32_t net_sessions(const nlohmann::json& state, uint32_t& resume_handle, std::vector<SessionInfo502>& sessions);
int32_t net_session_info(const nlohmann::json& state, const std::u16string& client, const std::u16string& user,
                         SessionInfo10& info);
int32_t net_connections(const nlohmann::json& state, const std::u16string& server, const std::u16string& qualifier,
                        std::vector<ConnectionInfo1>& connections);
int32_t open_network_enumeration(const nlohmann::json& state, const NetResource* container, ShareFault fault,
                                 std::unique_ptr<NetworkEnumeration>& enumeration);
int32_t last_network_error(const nlohmann::json& state, ExtendedNetworkError& error);
int32_t dns_host_name(const nlohmann::json& state, std::string& name);

} // namespace platform::sim
