/*
 * Joins a version prefix, the firmware UUID and the sorted adapter addresses into one identifier
 * text.
 */
#include "network/machine_identifier.h"

#include <algorithm>

#include "common/logging.h"
#include "network/network_adapter_info.h"
#include "network/smbios_parser.h"

namespace virel {

std::string smbios_system_uuid() {
  try {
    return SmbiosParser("").system_information().uuid;
  } catch (...) {
    // An unread UUID leaves its place empty: "V5;;" and then the addresses.
    return {};
  }
}

std::string adapter_mac_list() {
  std::vector<std::string> macs;
  for (const auto& adapter : get_network_adapters()) macs.push_back(adapter.mac_address);
  // Sorting keeps the text independent of the order in which the inventory lists the adapters.
  std::sort(macs.begin(), macs.end());
  std::string list;
  for (const auto& mac : macs) list += mac + ";";
  if (!list.empty()) list.pop_back();
  return list;
}

std::string generate_machine_id() {
  std::string id = "V5;";
  log_info("Generating machine id.");
  id += smbios_system_uuid();
  log_info("Generating machine id. Part 1 : {}", id);
  id += ";" + adapter_mac_list();
  log_info("Generating machine id. Part Final : {}", id);
  return id;
}

} // namespace virel
