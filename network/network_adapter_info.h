#pragma once
// The machine's physical network adapters with their hardware and IPv4
// addresses, from the current machine's adapter tables (platform/adapters.h):
// kept interface types only, no description holding one of the filter words,
// the first adapter of each MAC text, sorted by name. Every call asks the
// system afresh; nothing is cached or thrown for system failures (they are
// logged and shorten the list). Any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace virel {

struct NetworkAdapterInfo {
  std::string name; // the system name, "{GUID}"
  int32_t index = -1;
  std::string gateway;
  std::vector<std::string> dns_servers;
  std::u16string description;
  std::string type_name;
  std::string ip_address;
  std::string mac_address; // "AA:BB:...", "" without a hardware address
  std::string status;
  std::string subnet_mask;
  bool dhcp_enabled = false;
};

// The lower-case words whose presence in a description marks an adapter as
// virtual, USB or otherwise not the machine's own, in their order.
extern const std::vector<std::u16string> adapter_description_filters;

std::vector<NetworkAdapterInfo> get_network_adapters();

// Two upper-case hexadecimal digits per byte, joined by ":"; "" for none.
std::string format_mac_address(const uint8_t* bytes, size_t length);

// The interface type's text and the operational status's text.
std::string adapter_type_name(uint32_t if_type);
std::string adapter_status_text(uint32_t oper_status);

} // namespace virel
