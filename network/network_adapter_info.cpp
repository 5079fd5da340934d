#include "network/network_adapter_info.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cwctype>

#include <fmt/format.h>

#include "common/logging.h"
#include "platform/machine.h"

namespace virel {

const std::vector<std::u16string> adapter_description_filters = {
    u"tap-", u"virtual", u"pan", u"awdl", u"lo", u"usb", u"p2p", u"vnic", u"bridge", u"surface ethernet adapter"};

namespace {

struct TypeEntry {
  uint32_t type;
  const char* name;
  bool kept;
};

constexpr TypeEntry kTypes[] = {
    {1, "Other", false},
    {6, "Ethernet 802.3", true},
    {9, "Token Ring", true},
    {15, "FDDI", true},
    {23, "PPP", true},
    {24, "Loopback", false},
    {28, "SLIP", true},
    {37, "ATM", true},
    {71, "Wireless", true},
    {131, "Tunnel encapsulation", false},
    {144, "IEEE 1394 (Firewire)", true},
};

bool kept_type(uint32_t if_type) {
  for (const auto& entry : kTypes) {
    if (entry.type == if_type) return entry.kept;
  }
  return false;
}

bool filtered(const std::u16string& description) {
  std::u16string lower;
  for (char16_t c : description) lower.push_back(static_cast<char16_t>(std::towlower(static_cast<wint_t>(c))));
  for (const auto& word : adapter_description_filters) {
    if (lower.find(word) != std::u16string::npos) return true;
  }
  return false;
}

std::string dns_text(const platform::SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  const size_t size = address.family == AF_INET ? 4 : address.family == AF_INET6 ? 16 : 0;
  if (size == 0 || address.bytes.size() != size) return {};
  if (::inet_ntop(address.family, address.bytes.data(), text, sizeof text) == nullptr) return {};
  return text;
}

} // namespace

std::string adapter_type_name(uint32_t if_type) {
  for (const auto& entry : kTypes) {
    if (entry.type == if_type) return entry.name;
  }
  return "Unknown type";
}

std::string adapter_status_text(uint32_t oper_status) {
  switch (oper_status) {
    case 1: return "Up";
    case 2: return "Down";
    case 3: return "Testing";
    case 5: return "Dormant";
    case 6: return "Not present";
    case 7: return "Lower layer down";
    default: return "Unknown";
  }
}

std::string format_mac_address(const uint8_t* bytes, size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += fmt::format("{:02X}", bytes[i]);
    if (i + 1 < length) text += ':';
  }
  return text;
}

std::vector<NetworkAdapterInfo> get_network_adapters() {
  const auto machine = platform::current_machine();
  std::vector<NetworkAdapterInfo> result;

  std::vector<platform::AdapterAddresses> adapters;
  const int32_t error = machine->list_adapter_addresses(adapters);
  if (error != 0 && error != platform::kErrorNoData) log_info("GetAdaptersAddresses failed.");
  if (error != 0) adapters.clear();

  for (const auto& adapter : adapters) {
    NetworkAdapterInfo info;
    info.description = adapter.description;
    info.type_name = adapter_type_name(adapter.if_type);
    info.mac_address = format_mac_address(adapter.physical_address.data(), adapter.physical_address.size());
    if (!kept_type(adapter.if_type) || adapter.adapter_name.empty() || adapter.description.empty() ||
        filtered(adapter.description)) {
      log_info("Skipping: {}", info.mac_address);
      continue;
    }
    info.name = adapter.adapter_name;
    info.index = static_cast<int32_t>(adapter.if_index);
    info.status = adapter_status_text(adapter.oper_status);
    info.dhcp_enabled = adapter.dhcp_enabled;
    for (const auto& server : adapter.dns_servers) {
      std::string text = dns_text(server);
      if (!text.empty()) info.dns_servers.push_back(std::move(text));
    }
    const bool repeated = std::any_of(result.begin(), result.end(), [&](const NetworkAdapterInfo& known) {
      return known.mac_address == info.mac_address;
    });
    if (repeated) {
      log_info("Not inserting network interface since mac already exists: {}", info.mac_address);
      continue;
    }
    result.push_back(std::move(info));
  }
  std::stable_sort(result.begin(), result.end(),
                   [](const NetworkAdapterInfo& a, const NetworkAdapterInfo& b) { return a.name < b.name; });

  std::vector<platform::AdapterIpv4Info> ipv4;
  if (machine->list_adapter_ipv4_info(ipv4) != 0) return result;
  for (const auto& entry : ipv4) {
    for (auto& info : result) {
      if (info.index != static_cast<int32_t>(entry.index)) continue;
      info.ip_address = entry.ip_address;
      info.subnet_mask = entry.ip_mask;
      info.gateway = entry.gateway;
      break;
    }
  }
  return result;
}

} // namespace virel
