#pragma once
// Pieces of the snapshot of the machine's SMB state that a failed share
// sign-in logs for support staff: the split of a share path into server and
// share, and the texts of a network resource's scope, type, display type
// and usage. Pure functions; any thread.

#include <cstdint>
#include <string>

namespace virel {

struct ResourcePathSplit {
  std::u16string server;
  std::u16string share;  // may hold further "\"-separated folders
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
