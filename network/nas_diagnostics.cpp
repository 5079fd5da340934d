/*
 * Logs the SMB state around a failed sign-in in three stages: sessions, connections and the
 * network tree. Each stage asks the current machine for records and logs them, converting UTF-16
 * text to UTF-8 on the way. A failed call ends only its own query or tree level, so the later
 * stages still run. split_resource_path supplies the server and share for the connection queries,
 * and the small text functions render the numeric codes of the tree's entries.
 */
#include "network/nas_diagnostics.h"

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/text.h"
#include "network/nas_authenticator.h"
#include "platform/machine.h"
#include "platform/shares.h"
#include "platform/win_error.h"

namespace virel {
namespace {

// GetComputerNameExA's buffer: 256 bytes, 255 characters announced.
constexpr size_t kHostNameCapacity = 255;
// WNetEnumResourceW's buffer per level, and its count: as many as fit.
constexpr uint32_t kEnumerationBufferBytes = 16384;
constexpr uint32_t kAllEntries = 0xFFFFFFFF;
// Not a failure: the call has filled in sessions, and log_net_sessions logs them and asks for the
// next part.
constexpr int32_t kErrorMoreData = 234;

// Keeps a missing text apart from one that is present but empty.
std::string text_or_null(const std::optional<std::u16string>& text) { return text ? to_utf8(*text) : "<null>"; }

// Closes the enumeration once, on every path out of a level.
class EnumerationCloser {
public:
  explicit EnumerationCloser(std::unique_ptr<platform::NetworkEnumeration> enumeration)
      : enumeration_(std::move(enumeration)) {}
  ~EnumerationCloser() {
    if (!enumeration_) return;
    // A destructor has no caller to report to, so a failed close is only logged.
    if (int32_t result = enumeration_->close()) wnet_error_text("close network resource enumeration", result);
  }
  EnumerationCloser(const EnumerationCloser&) = delete;
  EnumerationCloser& operator=(const EnumerationCloser&) = delete;
  platform::NetworkEnumeration& operator*() const { return *enumeration_; }

private:
  std::unique_ptr<platform::NetworkEnumeration> enumeration_;
};

} // namespace

void log_nas_diagnostics(const std::string& path) {
  log_net_sessions();
  log_resource_connections(path);
  log_network_resources();
}

void log_net_sessions() {
  log_info("enumerating sessions...");
  const auto machine = platform::current_machine();
  // Lives outside the loop because it carries the position from one call to the next; starting
  // again from 0 would list the first part repeatedly.
  uint32_t resume_handle = 0;
  for (;;) {
    std::vector<platform::SessionInfo502> sessions;
    const int32_t result = machine->enum_net_sessions(resume_handle, sessions);
    if (result != 0 && result != kErrorMoreData) {
      log_error_code(result, "NetSessionEnum() API failed");
      return;
    }
    for (const auto& session : sessions) {
      log_info("name: {} user: {} time: {} idle: {} flags: {} type name: {} transport: {}",
               to_utf8(session.client_name), to_utf8(session.user_name), session.time, session.idle_time,
               session.user_flags, to_utf8(session.client_type_name), to_utf8(session.transport));
      log_session_info(session.client_name, session.user_name);
    }
    if (result == 0) return;
  }
}

void log_session_info(const std::u16string& client, const std::u16string& user) {
  platform::SessionInfo10 info;
  // The lookup takes the client in the form "\\name": "PC7" is asked for as "\\PC7".
  const int32_t result = platform::current_machine()->get_net_session_info(u"\\\\" + client, user, info);
  if (result != 0) {
    log_error_code(result, "NetSessionGetInfo() API failed");
    return;
  }
  log_info("name: {} username: {} time: {} idle time: {}", to_utf8(info.client_name), to_utf8(info.user_name),
           info.time, info.idle_time);
}

void log_resource_connections(const std::string& path) {
  log_info("enumerating connections for resource: {}", path);
  const ResourcePathSplit split = split_resource_path(to_wstring(path));
  log_debug("resource string split into: server `{}`, share `{}`", to_utf8(split.server), to_utf8(split.share));
  log_local_connections(split.server);
  log_share_connections(split.server, split.share);
}

void log_local_connections(const std::u16string& server) {
  log_info("enumerating local connections to server {}...", to_utf8(server));
  // When the host name cannot be read, the qualifier is just "\\".
  log_net_connections(server, to_wstring("\\\\" + get_dns_host_name()));
}

void log_share_connections(const std::u16string& server, const std::u16string& share) {
  log_info("enumerating connections to share {} on server {}...", to_utf8(share), to_utf8(server));
  log_net_connections(server, share);
}

// NetConnectionEnum reads a qualifier of the form "\\name" as a computer and one without the
// backslashes as a share, which is how one helper serves both kinds of query.
void log_net_connections(const std::u16string& server, const std::u16string& qualifier) {
  std::vector<platform::ConnectionInfo1> connections;
  const int32_t result = platform::current_machine()->enum_net_connections(server, qualifier, connections);
  if (result != 0) {
    log_error_code(result, "NetConnectionEnum() API failed");
    return;
  }
  for (const auto& c : connections) {
    log_info("id: {} type: {} num_opens: {} num_users: {} time: {} username: {} netname: {}", c.id, c.type, c.num_opens,
             c.num_users, c.time, to_utf8(c.user_name), to_utf8(c.net_name));
  }
  if (connections.empty()) log_info("no connections found");
}

std::string get_dns_host_name() {
  std::string name;
  // A failed read and a name over 255 bytes give the same empty result.
  if (platform::current_machine()->get_dns_host_name(name) != 0 || name.size() > kHostNameCapacity) return {};
  return name;
}

void log_network_resources() {
  log_info("enumerating network...");
  enumerate_network_resources(nullptr);
}

void enumerate_network_resources(const platform::NetResource* container) {
  std::unique_ptr<platform::NetworkEnumeration> opened;
  // As with WNetOpenEnum, usage 0 sets no filter, so containers and connectable resources are both
  // listed.
  const int32_t opening = platform::current_machine()->open_network_enumeration(
      platform::kResourceGlobalnet, platform::kResourceTypeAny, 0, container, opened);
  if (opening != 0) {
    wnet_error_text("start network resource enumeration", opening);
    return;
  }
  // Each level of the recursion holds its own enumeration open until everything below it has been
  // logged.
  EnumerationCloser enumeration(std::move(opened));
  for (;;) {
    std::vector<platform::NetResource> entries;
    const int32_t result = (*enumeration).next(kAllEntries, kEnumerationBufferBytes, entries);
    // A level can take several calls; its end is this code, not an empty list.
    if (result == platform::kErrorNoMoreItems) break;
    if (result != 0) {
      wnet_error_text("enumerate network resources", result);
      break;
    }
    for (const auto& entry : entries) {
      log_info("scope: {} type: {} display type: {} usage: {} provider: {} local name: {} remote name: {} comment: {}",
               resource_scope_text(entry.scope), resource_type_text(entry.type), display_type_text(entry.display_type),
               usage_text(entry.usage), text_or_null(entry.provider), text_or_null(entry.local_name),
               text_or_null(entry.remote_name), text_or_null(entry.comment));
      // Recursing inside the loop puts a container's contents directly after its own line. The
      // entry stays in this level's vector during the nested call, which keeps the pointer valid.
      if ((entry.usage & platform::kResourceUsageContainer) != 0) enumerate_network_resources(&entry);
    }
  }
}

ResourcePathSplit split_resource_path(const std::u16string& path) {
  const bool unc = path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\';
  if (!unc) return {u"", path};
  if (path.size() == 2) return {};
  // The search starts behind the two leading backslashes. For "\\nas\backup\2024" next is 5, so
  // the server is the 3 characters from 2, "nas", and the share is the rest from 6, "backup\2024".
  // "\\nas\" gives an empty share.
  const size_t next = path.find(u'\\', 2);
  if (next == std::u16string::npos) return {path.substr(2), u""};
  return {path.substr(2, next - 2), path.substr(next + 1)};
}

// This lookup and the next two keep an unlisted code readable in the log: scope 9 gives "unknown
// scope 9".
std::string resource_scope_text(uint32_t scope) {
  switch (scope) {
    case 1: return "connected";
    case 2: return "all resources";
    case 3: return "remembered";
    default: return fmt::format("unknown scope {}", scope);
  }
}

std::string resource_type_text(uint32_t type) {
  switch (type) {
    case 0: return "any";
    case 1: return "disk";
    case 2: return "print";
    default: return fmt::format("unknown type {}", type);
  }
}

std::string display_type_text(uint32_t display_type) {
  switch (display_type) {
    case 0: return "generic";
    case 1: return "domain";
    case 2: return "server";
    case 3: return "share";
    case 4: return "file";
    case 5: return "group";
    case 6: return "network";
    case 7: return "root";
    case 8: return "share admin";
    case 9: return "directory";
    default: return fmt::format("unknown display type {}", display_type);
  }
}

std::string usage_text(uint32_t usage) {
  if (usage == 0) return "0";
  static const std::pair<uint32_t, const char*> kBits[] = {
      {1, "connectable"}, {2, "container"}, {4, "no local device"}, {16, "attached"}};
  std::string text;
  auto add = [&](const std::string& name) { text += (text.empty() ? "" : ", ") + name; };
  // Each named bit is cleared from rest, so what remains is what the table does not know. Usage 19
  // (1 + 2 + 16) gives "connectable, container, attached"; usage 10 (2 + 8) gives "container,
  // unknown(8)".
  uint32_t rest = usage;
  for (const auto& [bit, name] : kBits) {
    if ((usage & bit) == 0) continue;
    add(name);
    rest &= ~bit;
  }
  if (rest != 0) add(fmt::format("unknown({})", rest));
  return text;
}

} // namespace virel
