/*
 * Turns the "adapters" array of the simulated machine's state into either of two lists: adapters
 * with their addresses, or IPv4 settings. walk() checks the array and has parse_entry() fill both
 * forms of each entry, then hands them to a callback that keeps the one it wants. The public
 * functions collect into a local list and replace the caller's only on success, so a bad entry
 * late in the array leaves the caller's list as it was.
 */
#include "platform/sim_adapters.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "platform/registry_path.h"
#include "platform/win_error.h"

namespace platform::sim {
namespace {

using Json = nlohmann::json;

// "config_index" and "lease" belong to the WMI configuration
// (sim_network_config.cpp), which checks them itself.
const char* const kKeys[] = {"name", "index", "type", "description", "mac",          "status", "dhcp",
                             "dns",  "ipv4",  "mask", "gateway",     "config_index", "lease"};

// A missing key is a success that leaves out untouched, so a value set beforehand acts as the
// default. Only a value of the wrong type fails.
bool text(const Json& entry, const char* key, std::string& out) {
  auto it = entry.find(key);
  if (it == entry.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool number(const Json& entry, const char* key, uint32_t& out) {
  auto it = entry.find(key);
  if (it == entry.end()) return true;
  // Refuses negative numbers, fractions and values above 32 bits, such as 4294967296, before the
  // cast could cut them.
  if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) return false;
  out = static_cast<uint32_t>(it->get<uint64_t>());
  return true;
}

// "00:1A:2B:3C:4D:5E" (any length, "" for none).
bool parse_mac(const std::string& text, std::vector<uint8_t>& bytes) {
  bytes.clear();
  if (text.empty()) return true;
  // n bytes take 3n - 1 characters: "00:1A" has 5, and 5 % 3 is 2. "00:1" has 4 and is refused, so
  // the loop below can read two digits at each step.
  if (text.size() % 3 != 2) return false;
  for (size_t i = 0; i < text.size(); i += 3) {
    // The last pair has no separator after it, hence the bound.
    if (i + 2 < text.size() && text[i + 2] != ':') return false;
    unsigned value = 0;
    for (size_t j = i; j < i + 2; ++j) {
      const char c = text[j];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return false;
      // "1A" gives 1 * 16 + 10 = 26.
      value = value * 16 + static_cast<unsigned>(d);
    }
    bytes.push_back(static_cast<uint8_t>(value));
  }
  return true;
}

bool parse_entry(const Json& entry, AdapterAddresses& adapter, AdapterIpv4Info& info, bool& has_ipv4) {
  if (!entry.is_object()) return false;
  // An unknown key fails the entry, so a misspelt one is reported instead of being silently
  // ignored. A new key must be added to kKeys as well as read below.
  for (const auto& [key, ignored] : entry.items()) {
    bool known = false;
    for (const char* k : kKeys) known = known || key == k;
    if (!known) return false;
  }
  std::string description, mac;
  // Defaults, set before the reads below, which replace them only if the entry has the key.
  adapter.if_type = 6;
  adapter.oper_status = 1;
  if (!text(entry, "name", adapter.adapter_name) || !number(entry, "index", adapter.if_index) ||
      !number(entry, "type", adapter.if_type) || !text(entry, "description", description) || !text(entry, "mac", mac) ||
      !parse_mac(mac, adapter.physical_address) || !number(entry, "status", adapter.oper_status)) {
    return false;
  }
  std::vector<uint8_t> units;
  if (!registry_detail::utf8_to_utf16le(description, units)) return false;
  // Joins each pair of bytes, low byte first: 0xE9 0x00 becomes the unit 0x00E9.
  for (size_t i = 0; i + 1 < units.size(); i += 2)
    adapter.description.push_back(static_cast<char16_t>(units[i] | units[i + 1] << 8));
  if (auto dhcp = entry.find("dhcp"); dhcp != entry.end()) {
    if (!dhcp->is_boolean()) return false;
    adapter.dhcp_enabled = dhcp->get<bool>();
  }
  if (auto dns = entry.find("dns"); dns != entry.end()) {
    if (!dns->is_array()) return false;
    for (const auto& server : *dns) {
      if (!server.is_string()) return false;
      const std::string address = server.get<std::string>();
      SocketAddress socket;
      uint8_t bytes[16];
      // IPv4 is tried first and fills 4 bytes of the buffer, IPv6 all 16. A host name parses as
      // neither and fails the entry.
      if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) {
        socket = {AF_INET, {bytes, bytes + 4}};
      } else if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
        socket = {AF_INET6, {bytes, bytes + 16}};
      } else {
        return false;
      }
      adapter.dns_servers.push_back(std::move(socket));
    }
  }
  info.index = adapter.if_index;
  // The presence of "ipv4" alone decides. The mask and gateway are still checked for their type in
  // an entry without it.
  has_ipv4 = entry.contains("ipv4");
  return text(entry, "ipv4", info.ip_address) && text(entry, "mask", info.ip_mask) &&
         text(entry, "gateway", info.gateway);
}

template <typename Take>
int32_t walk(const Json& state, Take take) {
  auto it = state.find("adapters");
  // A missing key and an empty array both mean no data; a value that is not an array is invalid.
  if (it == state.end()) return kErrorNoData;
  if (!it->is_array()) return kErrorInvalidData;
  for (const auto& entry : *it) {
    AdapterAddresses adapter;
    AdapterIpv4Info info;
    bool has_ipv4 = false;
    if (!parse_entry(entry, adapter, info, has_ipv4)) return kErrorInvalidData;
    // Called before the later entries are checked, so the callback must not publish what it gets
    // until walk() has returned success.
    take(std::move(adapter), std::move(info), has_ipv4);
  }
  return it->empty() ? kErrorNoData : kErrorSuccess;
}

} // namespace

int32_t adapter_addresses(const Json& state, std::vector<AdapterAddresses>& adapters) {
  std::vector<AdapterAddresses> found;
  const int32_t error = walk(state, [&](AdapterAddresses a, AdapterIpv4Info, bool) { found.push_back(std::move(a)); });
  if (error == 0) adapters = std::move(found);
  return error;
}

int32_t adapter_ipv4_info(const Json& state, std::vector<AdapterIpv4Info>& adapters) {
  std::vector<AdapterIpv4Info> found;
  const int32_t error = walk(state, [&](AdapterAddresses, AdapterIpv4Info i, bool has_ipv4) {
    if (has_ipv4) found.push_back(std::move(i));
  });
  if (error != 0) return error;
  // Reached when the adapters are valid but none has an "ipv4" key.
  if (found.empty()) return kErrorNoData;
  adapters = std::move(found);
  return kErrorSuccess;
}

} // namespace platform::sim
