#pragma once
// The machine's network adapters as the IP helper interface reports them:
// one entry per adapter of GetAdaptersAddresses (AF_UNSPEC, with gateways)
// and of GetAdaptersInfo (the IPv4 view). Plain values; the numbers are
// Windows' own (IfType, IF_OPER_STATUS).
//
// The simulated machine answers from the `adapters` of its state file (see
// platform/README.md); the host answers read-only from getifaddrs and
// /sys/class/net, and never changes anything.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// ERROR_NO_DATA: the machine has no adapters.
inline constexpr int32_t kErrorNoData = 232;

// A socket address of a DNS server: its family (AF_INET, AF_INET6) and its
// address bytes in network order.
struct SocketAddress {
  int family = 0;
  std::vector<uint8_t> bytes;
};

// One IP_ADAPTER_ADDRESSES entry.
struct AdapterAddresses {
  std::string adapter_name; // "{GUID}" on Windows; empty when the system gives none
  uint32_t if_index = 0;
  uint32_t if_type = 0;
  std::u16string description;
  std::vector<uint8_t> physical_address;
  uint32_t oper_status = 0;
  bool dhcp_enabled = false;
  std::vector<SocketAddress> dns_servers;
};

// One IP_ADAPTER_INFO entry: its first IPv4 address and mask and first
// gateway, as the texts the system gives ("" when it lists none).
struct AdapterIpv4Info {
  uint32_t index = 0;
  std::string ip_address;
  std::string ip_mask;
  std::string gateway;
};

// The host's answers (the Machine interface passes them on).
int32_t host_adapter_addresses(std::vector<AdapterAddresses>& adapters);
int32_t host_adapter_ipv4_info(std::vector<AdapterIpv4Info>& adapters);

} // namespace platform
