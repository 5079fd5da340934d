#pragma once
// The snapshot of the machine's SMB state that a failed share sign-in logs
// for support staff: the sessions other computers hold on this machine, the
// connections between this machine and the share's server, and the whole
// browsable network tree, read from the current machine
// (platform::current_machine). It changes nothing and reports nothing to
// its caller: every failed call is logged and the walk goes on. Info lines,
// except the failures (error) and the path split (debug).
//
// Also the pure pieces: the split of a share path into server and share,
// and the texts of a network resource's scope, type, display type and usage.
//
// Threads: any; no shared state.

#include <cstdint>
#include <string>

namespace platform {
struct NetResource;
}

namespace virel {

// The whole snapshot for the share's remote name: sessions, then the
// connections for the path, then the network tree.
void log_nas_diagnostics(const std::string& path);

void log_net_sessions();
void log_session_info(const std::u16string& client, const std::u16string& user);
void log_resource_connections(const std::string& path);
void log_local_connections(const std::u16string& server);
void log_share_connections(const std::u16string& server, const std::u16string& share);
void log_net_connections(const std::u16string& server, const std::u16string& qualifier);
void log_network_resources();
// Depth first below container (null: the network's root), without a depth
// limit; the enumeration is closed on every path.
void enumerate_network_resources(const platform::NetResource* container);
// The local DNS host name; empty when it cannot be read.
std::string get_dns_host_name();

struct ResourcePathSplit {
  std::u16string server;
  std::u16string share; // may hold further "\"-separated folders
};

// "\\server\share\folder" -> server "server", share "share\folder";
// "\\server" -> server, no share; "\\" -> both empty; anything else (a
// drive path) -> no server, the whole text as the share.
ResourcePathSplit split_resource_path(const std::u16string& path);

std::string resource_scope_text(uint32_t scope);
std::string resource_type_text(uint32_t type);
std::string display_type_text(uint32_t display_type);
// The names of the usage bits that are set, joined by ", ", "0" for none.
std::string usage_text(uint32_t usage);

} // namespace virel
