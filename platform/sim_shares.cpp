#include "platform/sim_shares.h"

#include "platform/machine.h"
#include "platform/registry_path.h"
#include "platform/win_error.h"

namespace platform {

uint32_t net_resource_buffer_size(const NetResource& resource) {
  // Four DWORDs and four pointers, then each text with its terminator.
  uint32_t size = 4 * 4 + 4 * 8;
  for (const auto* text : {&resource.local_name, &resource.remote_name, &resource.comment, &resource.provider}) {
    if (*text) size += static_cast<uint32_t>(((*text)->size() + 1) * 2);
  }
  return size;
}

namespace sim {
namespace {

using Json = nlohmann::json;

bool wide(const std::string& text, std::u16string& out) {
  std::vector<uint8_t> units;
  if (!registry_detail::utf8_to_utf16le(text, units)) return false;
  out.clear();
  for (size_t i = 0; i + 1 < units.size(); i += 2) out.push_back(static_cast<char16_t>(units[i] | units[i + 1] << 8));
  return true;
}

std::u16string lower(std::u16string text) {
  for (auto& c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return text;
}

// Reads the keys of one table entry; false for an unknown key or a value of
// the wrong shape.
class Entry {
public:
  Entry(const Json& entry, std::initializer_list<const char*> keys) : entry_(entry) {
    ok_ = entry.is_object();
    if (!ok_) return;
    for (const auto& [key, ignored] : entry.items()) {
      bool known = false;
      for (const char* k : keys) known = known || key == k;
      ok_ = ok_ && known;
    }
  }
  Entry& text(const char* key, std::u16string& out) {
    auto it = entry_.find(key);
    if (ok_ && it != entry_.end()) ok_ = it->is_string() && wide(it->get<std::string>(), out);
    return *this;
  }
  Entry& optional_text(const char* key, std::optional<std::u16string>& out) {
    auto it = entry_.find(key);
    if (!ok_ || it == entry_.end() || it->is_null()) return *this;
    std::u16string value;
    ok_ = it->is_string() && wide(it->get<std::string>(), value);
    out = std::move(value);
    return *this;
  }
  Entry& number(const char* key, uint32_t& out) {
    auto it = entry_.find(key);
    if (!ok_ || it == entry_.end()) return *this;
    ok_ = it->is_number_unsigned() && it->get<uint64_t>() <= UINT32_MAX;
    if (ok_) out = static_cast<uint32_t>(it->get<uint64_t>());
    return *this;
  }
  bool ok() const { return ok_; }

private:
  const Json& entry_;
  bool ok_ = true;
};

// The "shares" object's list of this name: null when absent, or an error.
int32_t table(const Json& state, const char* name, const Json*& list) {
  list = nullptr;
  auto shares = state.find("shares");
  if (shares == state.end()) return kErrorSuccess;
  if (!shares->is_object()) return kErrorInvalidData;
  auto it = shares->find(name);
  if (it == shares->end()) return kErrorSuccess;
  if (!it->is_array()) return kErrorInvalidData;
  list = &*it;
  return kErrorSuccess;
}

bool parse_session(const Json& entry, SessionInfo502& session) {
  return Entry(entry, {"client", "user", "opens", "time", "idle", "flags", "client_type", "transport"})
      .text("client", session.client_name)
      .text("user", session.user_name)
      .number("opens", session.num_opens)
      .number("time", session.time)
      .number("idle", session.idle_time)
      .number("flags", session.user_flags)
      .text("client_type", session.client_type_name)
      .text("transport", session.transport)
      .ok();
}

bool parse_resource(const Json& entry, NetResource& resource) {
  resource.scope = kResourceGlobalnet;
  return Entry(entry, {"scope", "type", "display_type", "usage", "local_name", "remote_name", "comment", "provider",
                       "children"})
             .number("scope", resource.scope)
             .number("type", resource.type)
             .number("display_type", resource.display_type)
             .number("usage", resource.usage)
             .optional_text("local_name", resource.local_name)
             .optional_text("remote_name", resource.remote_name)
             .optional_text("comment", resource.comment)
             .optional_text("provider", resource.provider)
             .ok() &&
         (!entry.contains("children") || entry["children"].is_array());
}

// The node of the tree whose remote name is wanted, depth first.
const Json* find_node(const Json& list, const std::u16string& wanted) {
  for (const auto& entry : list) {
    NetResource resource;
    if (!parse_resource(entry, resource)) continue;
    if (resource.remote_name && *resource.remote_name == wanted) return &entry;
    if (auto children = entry.find("children"); children != entry.end()) {
      if (const Json* found = find_node(*children, wanted)) return found;
    }
  }
  return nullptr;
}

class SimEnumeration final : public NetworkEnumeration {
public:
  SimEnumeration(std::vector<NetResource> entries, ShareFault fault)
      : entries_(std::move(entries)), fault_(std::move(fault)) {}

  int32_t next(uint32_t count, uint32_t buffer_size, std::vector<NetResource>& entries) override {
    if (int32_t error = fault_("enum_resource")) return error;
    if (position_ >= entries_.size()) return kErrorNoMoreItems;
    std::vector<NetResource> batch;
    uint64_t used = 0;
    while (position_ < entries_.size() && batch.size() < count) {
      const uint32_t size = net_resource_buffer_size(entries_[position_]);
      if (used + size > buffer_size) break;
      used += size;
      batch.push_back(entries_[position_++]);
    }
    if (batch.empty()) return kErrorMoreData;
    entries = std::move(batch);
    return kErrorSuccess;
  }

  int32_t close() override { return fault_("close_enum"); }

private:
  std::vector<NetResource> entries_;
  size_t position_ = 0;
  ShareFault fault_;
};

} // namespace

int32_t net_sessions(const Json& state, uint32_t& resume_handle, std::vector<SessionInfo502>& sessions) {
  const Json* list = nullptr;
  if (int32_t error = table(state, "sessions", list)) return error;
  std::vector<SessionInfo502> all;
  if (list != nullptr) {
    for (const auto& entry : *list) {
      SessionInfo502 session;
      if (!parse_session(entry, session)) return kErrorInvalidData;
      all.push_back(std::move(session));
    }
  }
  // "session_page" makes the list come in pages, as a large one does.
  size_t page = all.size();
  if (auto shares = state.find("shares"); shares != state.end()) {
    if (auto it = shares->find("session_page"); it != shares->end()) {
      if (!it->is_number_unsigned() || it->get<uint64_t>() == 0) return kErrorInvalidData;
      page = static_cast<size_t>(it->get<uint64_t>());
    }
  }
  const size_t first = std::min<size_t>(resume_handle, all.size());
  const size_t end = std::min(all.size(), first + page);
  sessions.assign(all.begin() + static_cast<long>(first), all.begin() + static_cast<long>(end));
  resume_handle = static_cast<uint32_t>(end);
  return end < all.size() ? kErrorMoreData : kErrorSuccess;
}

int32_t net_session_info(const Json& state, const std::u16string& client, const std::u16string& user,
                         SessionInfo10& info) {
  const Json* list = nullptr;
  if (int32_t error = table(state, "sessions", list)) return error;
  std::u16string name = client;
  while (!name.empty() && name.front() == u'\\') name.erase(name.begin());
  if (list != nullptr) {
    for (const auto& entry : *list) {
      SessionInfo502 session;
      if (!parse_session(entry, session)) return kErrorInvalidData;
      if (lower(session.client_name) != lower(name) || lower(session.user_name) != lower(user)) continue;
      info = {session.client_name, session.user_name, session.time, session.idle_time};
      return kErrorSuccess;
    }
  }
  return kNerrClientNameNotFound;
}

int32_t net_connections(const Json& state, const std::u16string& server, const std::u16string& qualifier,
                        std::vector<ConnectionInfo1>& connections) {
  const Json* list = nullptr;
  if (int32_t error = table(state, "connections", list)) return error;
  std::vector<ConnectionInfo1> found;
  if (list != nullptr) {
    for (const auto& entry : *list) {
      std::u16string on_server, on_qualifier;
      ConnectionInfo1 connection;
      const bool ok = Entry(entry, {"server", "qualifier", "id", "type", "opens", "users", "time", "user", "netname"})
                          .text("server", on_server)
                          .text("qualifier", on_qualifier)
                          .number("id", connection.id)
                          .number("type", connection.type)
                          .number("opens", connection.num_opens)
                          .number("users", connection.num_users)
                          .number("time", connection.time)
                          .text("user", connection.user_name)
                          .text("netname", connection.net_name)
                          .ok();
      if (!ok) return kErrorInvalidData;
      if (lower(on_server) == lower(server) && lower(on_qualifier) == lower(qualifier)) {
        found.push_back(std::move(connection));
      }
    }
  }
  connections = std::move(found);
  return kErrorSuccess;
}

int32_t open_network_enumeration(const Json& state, const NetResource* container, ShareFault fault,
                                 std::unique_ptr<NetworkEnumeration>& enumeration) {
  const Json* list = nullptr;
  if (int32_t error = table(state, "network", list)) return error;
  static const Json kEmpty = Json::array();
  const Json* level = list != nullptr ? list : &kEmpty;
  if (container != nullptr && container->remote_name) {
    const Json* node = find_node(*level, *container->remote_name);
    if (node == nullptr) return kErrorBadNetName;
    NetResource resource;
    parse_resource(*node, resource);
    if ((resource.usage & kResourceUsageContainer) == 0) return kErrorNotContainer;
    auto children = node->find("children");
    level = children != node->end() ? &*children : &kEmpty;
  }
  std::vector<NetResource> entries;
  for (const auto& entry : *level) {
    NetResource resource;
    if (!parse_resource(entry, resource)) return kErrorInvalidData;
    entries.push_back(std::move(resource));
  }
  enumeration = std::make_unique<SimEnumeration>(std::move(entries), std::move(fault));
  return kErrorSuccess;
}

int32_t last_network_error(const Json& state, ExtendedNetworkError& error) {
  ExtendedNetworkError found;
  if (auto shares = state.find("shares"); shares != state.end()) {
    if (!shares->is_object()) return kErrorInvalidData;
    if (auto it = shares->find("last_error"); it != shares->end()) {
      std::u16string ignored;
      if (!Entry(*it, {"code", "text", "provider"}).number("code", found.code).ok()) return kErrorInvalidData;
      for (const auto& [key, field] : {std::pair{"text", &found.text}, std::pair{"provider", &found.provider}}) {
        if (!it->contains(key)) continue;
        if (!(*it)[key].is_string()) return kErrorInvalidData;
        *field = (*it)[key].get<std::string>();
      }
    }
  }
  error = std::move(found);
  return kErrorSuccess;
}

int32_t dns_host_name(const Json& state, std::string& name) {
  auto it = state.find("dns_host_name");
  if (it == state.end()) {
    name = "WIN-DXQSIM";
    return kErrorSuccess;
  }
  if (!it->is_string()) return kErrorInvalidData;
  name = it->get<std::string>();
  return kErrorSuccess;
}

} // namespace sim
} // namespace platform
