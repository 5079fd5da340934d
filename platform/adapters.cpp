/*
 * Answers two questions about the host's interfaces from one getifaddrs walk each: one entry per
 * interface name, completed from /sys/class/net, and one entry per IPv4 address. The helpers above
 * the two functions turn sysfs text into Windows numbers, and an unreadable sysfs file simply
 * becomes empty text that falls through to their defaults. Results gather in a local vector that
 * is moved to the caller at the end, so on an error the caller's vector keeps its old content.
 */
#include "platform/adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "platform/win_error.h"

namespace platform {
namespace {

std::string read_line(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// "aa:bb:..." as /sys/class/net gives it.
void parse_mac(const std::string& text, std::vector<uint8_t>& bytes) {
  bytes.clear();
  // Each step skips two digits and a separator, and i + 1 keeps a lone last character from being
  // read as a byte. "0a:ff" gives 10 at i = 0 and 255 at i = 3, then stops at 6.
  for (size_t i = 0; i + 1 < text.size(); i += 3) {
    unsigned value = 0;
    // One bad group drops the bytes already read, so a caller gets a whole address or none.
    if (std::sscanf(text.c_str() + i, "%2x", &value) != 1) return bytes.clear();
    bytes.push_back(static_cast<uint8_t>(value));
  }
}

// /sys/class/net/<name>/operstate to IF_OPER_STATUS.
uint32_t oper_status(const std::string& state) {
  static const std::map<std::string, uint32_t> kStates = {
      {"up", 1}, {"down", 2}, {"testing", 3}, {"unknown", 4}, {"dormant", 5}, {"notpresent", 6}, {"lowerlayerdown", 7}};
  auto it = kStates.find(state);
  // An unlisted or empty state gets 4, the same number as the text "unknown".
  return it == kStates.end() ? 4 : it->second;
}

// ARPHRD numbers of /sys/class/net/<name>/type to IfType.
uint32_t if_type(const std::string& folder) {
  std::ifstream wireless(folder + "/wireless");
  const std::string type = read_line(folder + "/type");
  if (type == "772") return 24; // loopback
  // Wireless interfaces share type 1 with wired ones, so either sysfs entry decides between 71 and
  // 6.
  if (type == "1") return std::ifstream(folder + "/phy80211").good() || wireless.good() ? 71 : 6;
  if (type == "768" || type == "769" || type == "776") return 131; // tunnels
  return 1;
}

} // namespace

int32_t host_adapter_addresses(std::vector<AdapterAddresses>& adapters) {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return kErrorNotSupported;
  std::vector<AdapterAddresses> found;
  // getifaddrs gives an entry per address, so an interface with IPv4 and IPv6 appears more than
  // once; the map lets only the first through.
  std::map<std::string, bool> seen;
  for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
    const std::string name = entry->ifa_name;
    if (seen[name]) continue;
    seen[name] = true;
    const std::string folder = "/sys/class/net/" + name;
    AdapterAddresses adapter;
    adapter.adapter_name = name;
    adapter.if_index = ::if_nametoindex(name.c_str());
    adapter.if_type = if_type(folder);
    adapter.description = std::u16string(name.begin(), name.end());
    const std::string mac = read_line(folder + "/address");
    // 17 characters are six two-digit groups and five colons. Hardware addresses of other lengths,
    // and the all-zero one of loopback, leave physical_address empty.
    if (mac.size() == 17 && mac != "00:00:00:00:00:00") parse_mac(mac, adapter.physical_address);
    adapter.oper_status = oper_status(read_line(folder + "/operstate"));
    found.push_back(std::move(adapter));
  }
  ::freeifaddrs(list);
  if (found.empty()) return kErrorNoData;
  adapters = std::move(found);
  return kErrorSuccess;
}

int32_t host_adapter_ipv4_info(std::vector<AdapterIpv4Info>& adapters) {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return kErrorNotSupported;
  std::vector<AdapterIpv4Info> found;
  for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // ifa_addr is null for an interface without an address, so that test must come before the
    // family is read. Names are not merged here: two IPv4 addresses on one interface give two
    // entries with the same index.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    AdapterIpv4Info info;
    info.index = ::if_nametoindex(entry->ifa_name);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text))
      info.ip_address = text;
    if (entry->ifa_netmask != nullptr &&
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_netmask)->sin_addr, text, sizeof text))
      info.ip_mask = text;
    found.push_back(std::move(info));
  }
  ::freeifaddrs(list);
  if (found.empty()) return kErrorNoData;
  adapters = std::move(found);
  return kErrorSuccess;
}

} // namespace platform
