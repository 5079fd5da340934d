#include "pages/dialogs/network_settings_page.h"

#include <map>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pages/dialogs/small_dialog_pages.h"
#include "ui/localized_strings.h"
#include "common/logging.h"
#include "common/text.h"
#include "network/net_util.h"
#include "network/wlan_profile.h"

namespace vrui::pages {

using nlohmann::json;

namespace {

constexpr uint32_t kOperationAborted = 3004;
constexpr uint32_t kOperationFinished = 3006;
constexpr uint32_t kConnected = 3111;
constexpr uint32_t kDisconnect = 3113;
constexpr uint32_t kActionFailed = 3280;
constexpr uint32_t kNotConnected = 3294;
constexpr uint32_t kEnableDhcp = 3308;
constexpr uint32_t kDhcpEnabled = 3309;
constexpr uint32_t kIpAddressLabel = 3311;
constexpr uint32_t kSubnetMaskLabel = 3312;
constexpr uint32_t kGatewayLabel = 3313;
constexpr uint32_t kDnsServerLabel = 3314;
constexpr uint32_t kFieldEmpty = 3442;
constexpr uint32_t kFieldNotAddress = 3443;
constexpr uint32_t kFieldNotMask = 3444;

std::u16string arg_text(const json& args, std::size_t i) {
  if (!args.is_array() || i >= args.size()) return {};
  if (args[i].is_string()) return virel::to_wstring(args[i].get<std::string>());
  if (args[i].is_number() || args[i].is_boolean()) return virel::to_wstring(args[i].dump());
  return {};
}

int64_t arg_number(const json& args, std::size_t i) {
  if (!args.is_array() || i >= args.size()) return 0;
  if (args[i].is_number()) return args[i].get<int64_t>();
  if (args[i].is_boolean()) return args[i].get<bool>() ? 1 : 0;
  if (args[i].is_string()) {
    try {
      return std::stoll(args[i].get<std::string>());
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

// The four bytes of a dotted IPv4 address ("192.168.1.20"): four decimal
// numbers from 0 to 255, nothing else around them.
std::optional<uint32_t> dotted_ipv4(const std::u16string& text) {
  uint32_t value = 0;
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != u'.') return std::nullopt;
      ++at;
    }
    size_t digits = 0;
    uint32_t number = 0;
    while (at < text.size() && text[at] >= u'0' && text[at] <= u'9' && digits < 4) {
      number = number * 10 + static_cast<uint32_t>(text[at] - u'0');
      ++at;
      ++digits;
    }
    if (digits == 0 || digits > 3 || number > 255) return std::nullopt;
    value = (value << 8) | number;
  }
  if (at != text.size()) return std::nullopt;
  return value;
}

} // namespace

std::optional<StaticSettingsProblem> static_settings_problem(const std::u16string& address, const std::u16string& mask,
                                                             const std::u16string& gateway, const std::u16string& first,
                                                             const std::u16string& second) {
  struct Field {
    const std::u16string& text;
    StaticSettingsProblem::Field field;
    bool required;
  };
  using F = StaticSettingsProblem::Field;
  const Field fields[] = {{address, F::address, true},
                          {mask, F::mask, true},
                          {gateway, F::gateway, false},
                          {first, F::first_dns, false},
                          {second, F::second_dns, false}};
  for (const Field& f : fields) {
    if (f.text.empty()) {
      if (f.required) return StaticSettingsProblem{f.field, StaticSettingsProblem::Reason::empty};
      continue;
    }
    const std::optional<uint32_t> value = dotted_ipv4(f.text);
    if (!value) return StaticSettingsProblem{f.field, StaticSettingsProblem::Reason::not_an_address};
    if (f.field == F::mask) {
      // A mask is ones then zeros, and not all zeros.
      const uint32_t inverted = ~*value;
      if (*value == 0 || (inverted & (inverted + 1)) != 0) {
        return StaticSettingsProblem{f.field, StaticSettingsProblem::Reason::not_a_mask};
      }
    }
  }
  return std::nullopt;
}

NetworkManager::NetworkManager(std::shared_ptr<virel::NetUtil> net, PageNavigator& navigator, PageBase* parent)
    : PageBase(navigator, kTemplate, kHtml, parent, {0, 11, 999, 501, true}), net_(std::move(net)) {}

std::u16string NetworkManager::text(uint32_t id, std::u16string_view english) const {
  return load_localized_string(id, english, navigator().ui_language());
}

const virel::NetworkAdapterInfo* NetworkManager::find_adapter(const std::u16string& mac) const {
  if (!net_) return nullptr;
  const std::string wanted = virel::to_utf8(mac);
  for (const virel::NetworkAdapterInfo& adapter : net_->adapters()) {
    if (adapter.mac_address == wanted) return &adapter;
  }
  return nullptr;
}

void NetworkManager::collectSysAdapters() {
  if (!net_ || !net_->refresh_adapters()) {
    virel::log_error("Operation aborted: initAdapterList failed");
    message_box(text(kOperationAborted, u"Operation aborted!"));
    return;
  }
  for (const virel::NetworkAdapterInfo& adapter : net_->adapters()) {
    const bool up = adapter.status == "Up";
    call_script("addAdapterToNetConfigAdapterList",
                {adapter.description, up ? text(kConnected, u"Connected") : text(kNotConnected, u"Not Connected"),
                 up ? u"true" : u"false", virel::to_wstring(adapter.mac_address)});
  }
}

std::string NetworkManager::adapter_json(const virel::NetworkAdapterInfo& adapter) const {
  const bool up = adapter.status == "Up";
  json object = {
      {"mac_addr", adapter.mac_address},
      {"friendly_name", virel::to_utf8(adapter.description)},
      {"conx_status", up ? "true" : "false"},
      {"status", virel::to_utf8(up ? text(kConnected, u"Connected") : text(kNotConnected, u"Not Connected"))},
      {"dhcp_enabled", adapter.dhcp_enabled ? "true" : "false"},
      {"dhcp_txt",
       virel::to_utf8(adapter.dhcp_enabled ? text(kDhcpEnabled, u"DHCP Enabled") : text(kEnableDhcp, u"Enable DHCP"))},
      {"if_type", adapter.type_name},
      {"ip_addr", adapter.ip_address},
      {"subnet", adapter.subnet_mask},
      {"gateway", adapter.gateway},
      {"dns_1", adapter.dns_servers.size() > 0 ? adapter.dns_servers[0] : std::string()},
      {"dns_2", adapter.dns_servers.size() > 1 ? adapter.dns_servers[1] : std::string()},
  };
  return object.dump();
}

bool NetworkManager::getAdapterData(const std::u16string& mac) {
  const virel::NetworkAdapterInfo* adapter = find_adapter(mac);
  if (!adapter) return false;
  call_script("setSelectedAdapterData", {virel::to_wstring(adapter_json(*adapter))});
  return true;
}

bool NetworkManager::enableDHCP(const std::u16string& mac) {
  const virel::NetworkAdapterInfo* adapter = find_adapter(mac);
  if (!adapter) return false;
  if (adapter->dhcp_enabled) return true;
  const std::optional<int32_t> config = net_->find_adapter_index(mac);
  const bool enabled = config && net_->enable_dhcp(static_cast<uint32_t>(adapter->index), *config) >= 0;
  // The adapters as the system now has them: a DHCP request after a
  // static apply must not be taken as already done.
  net_->refresh_adapters();
  if (!enabled) {
    virel::log_info("Enabling of DHCP failed.");
    message_box(text(kActionFailed, u"Action Failed"));
    return false;
  }
  virel::log_info("Enabling of DHCP completed successfully.");
  message_box(text(kOperationFinished, u"Operation finished!"));
  return true;
}

bool NetworkManager::enableStatic(const std::u16string& mac, const std::u16string& address,
                                  const std::u16string& mask) {
  if (!find_adapter(mac)) return false;
  const std::optional<int32_t> config = net_->find_adapter_index(mac);
  return config && net_->enable_static(*config, address, mask) >= 0;
}

bool NetworkManager::setGateway(const std::u16string& mac, const std::u16string& gateway) {
  const virel::NetworkAdapterInfo* adapter = find_adapter(mac);
  if (!adapter) return false;
  const std::optional<int32_t> config = net_->find_adapter_index(mac);
  return config && net_->set_gateways(static_cast<uint32_t>(adapter->index), *config, gateway) >= 0;
}

bool NetworkManager::setDNS(const std::u16string& mac, const std::u16string& first, const std::u16string& second) {
  if (!find_adapter(mac)) return false;
  const std::optional<int32_t> config = net_->find_adapter_index(mac);
  return config && net_->set_dns_servers(*config, first, second) >= 0;
}

bool NetworkManager::renewDHCPLease(const std::u16string& mac) {
  if (!find_adapter(mac)) return false;
  const std::optional<int32_t> config = net_->find_adapter_index(mac);
  return config && net_->renew_dhcp_lease(*config) >= 0;
}

bool NetworkManager::setStaticConfig(const std::u16string& mac, const std::u16string& address,
                                     const std::u16string& mask, const std::u16string& gateway,
                                     const std::u16string& first, const std::u16string& second) {
  // Settings the system would refuse are named before any is applied.
  if (const std::optional<StaticSettingsProblem> problem =
          static_settings_problem(address, mask, gateway, first, second)) {
    virel::log_info("Static config not applied: {} field, reason {}", static_cast<int>(problem->field),
                    static_cast<int>(problem->reason));
    message_box(problem_text(*problem, address, mask, gateway, first, second));
    return false;
  }
  // Each step only after the one before it took: a gateway or DNS servers
  // for an address the adapter did not get would leave it half configured.
  const bool done = enableStatic(mac, address, mask) && setGateway(mac, gateway) && setDNS(mac, first, second);
  // The adapters as the system now has them (a later DHCP request reads them).
  net_->refresh_adapters();
  if (done) {
    virel::log_info("Applying static config completed successfully.");
    message_box(text(kOperationFinished, u"Operation finished!"));
  } else {
    virel::log_info("Applying static config failed.");
    message_box(text(kActionFailed, u"Action Failed"));
  }
  return done;
}

std::u16string NetworkManager::problem_text(const StaticSettingsProblem& problem, const std::u16string& address,
                                            const std::u16string& mask, const std::u16string& gateway,
                                            const std::u16string& first, const std::u16string& second) const {
  using F = StaticSettingsProblem::Field;
  std::u16string label;
  std::u16string value;
  switch (problem.field) {
    case F::address:
      label = text(kIpAddressLabel, u"IP Address");
      value = address;
      break;
    case F::mask:
      label = text(kSubnetMaskLabel, u"Subnet Mask");
      value = mask;
      break;
    case F::gateway:
      label = text(kGatewayLabel, u"Gateway");
      value = gateway;
      break;
    case F::first_dns:
      label = text(kDnsServerLabel, u"DNS Server") + u" 1";
      value = first;
      break;
    case F::second_dns:
      label = text(kDnsServerLabel, u"DNS Server") + u" 2";
      value = second;
      break;
  }
  using R = StaticSettingsProblem::Reason;
  const std::string format = virel::to_utf8(
      problem.reason == R::empty        ? text(kFieldEmpty, u"{} is empty: enter a value.")
      : problem.reason == R::not_a_mask ? text(kFieldNotMask, u"{} \"{}\" is not a subnet mask, such as 255.255.255.0.")
                                        : text(kFieldNotAddress,
                                               u"{} \"{}\" is not an IPv4 address: four numbers from 0 "
                                               u"to 255 separated by dots, such as 192.168.1.20."));
  try {
    return virel::to_wstring(fmt::format(fmt::runtime(format), virel::to_utf8(label), virel::to_utf8(value)));
  } catch (const fmt::format_error&) {
    return virel::to_wstring(format);
  }
}

bool NetworkManager::reScanWifiNetworks(const std::u16string& mac) {
  if (!net_) return false;
  const std::u16string interface_guid = net_->find_wlan_interface(mac);
  if (!net_->scan_wifi_networks(interface_guid)) return false;
  const std::vector<platform::WlanAvailableNetwork>* networks = net_->get_wlan_network_list(interface_guid);
  if (!networks) return false;
  // One row per SSID text, standing for its first network in scan order;
  // rows in ascending order of the text's code units. A hidden network
  // (no SSID) has no row.
  std::map<std::u16string, size_t> rows;
  for (size_t position = 0; position < networks->size(); ++position) {
    const std::u16string ssid = virel::wlan_ssid_text((*networks)[position].ssid);
    if (!ssid.empty()) rows.emplace(ssid, position);
  }
  const std::u16string connected = text(kConnected, u"Connected");
  const std::u16string disconnect = text(kDisconnect, u"Disconnect");
  for (const auto& [ssid, position] : rows) {
    const std::u16string row_id = u"SSID_" + virel::to_wstring(std::to_string(position));
    virel::log_debug("Adding SSID to list: [{}]", virel::to_utf8(row_id));
    std::u16string authentication, cipher;
    net_->get_network_security(interface_guid, position, authentication, cipher);
    const bool is_connected = ((*networks)[position].flags & platform::kWlanAvailableNetworkConnected) != 0;
    call_script("addWifiNetworkToList",
                {row_id, ssid, authentication, cipher, is_connected ? connected : u"FALSE", disconnect});
  }
  return !rows.empty();
}

void NetworkManager::getSupportedWifiAuthTypes() {
  std::vector<std::u16string> texts;
  virel::NetUtil::supported_auth_types(texts);
  for (const std::u16string& name : texts) call_script("addWifiAuthTypeToList", {name});
}

void NetworkManager::getSupportedWifiCipherTypes() {
  std::vector<std::u16string> texts;
  virel::NetUtil::supported_cipher_types(texts);
  for (const std::u16string& name : texts) call_script("addWifiCipherTypeToList", {name});
}

bool NetworkManager::connectToWifiNetwork(const std::u16string& mac, int32_t position,
                                          const std::u16string& pass_phrase, const std::u16string& authentication,
                                          const std::u16string& cipher, int16_t disconnect) {
  if (!net_) return false;
  const std::u16string interface_guid = net_->find_wlan_interface(mac);
  const std::vector<platform::WlanAvailableNetwork>* networks = net_->get_wlan_network_list(interface_guid);
  if (!networks || position < 0 || static_cast<size_t>(position) >= networks->size()) return false;
  const std::u16string ssid = virel::wlan_ssid_text((*networks)[static_cast<size_t>(position)].ssid);
  if (net_->connect_to_wifi(interface_guid, ssid, pass_phrase, authentication, cipher, disconnect != 0)) {
    virel::log_info("Connecting to wireless network completed successfully.");
    message_box(text(kOperationFinished, u"Operation finished!"));
    return true;
  }
  virel::log_info("Connecting to wireless network failed.");
  message_box(text(kActionFailed, u"Action Failed"));
  return false;
}

std::vector<PageBase::DispatchEntry> NetworkManager::dispatch_map() {
  auto t = [](const json& a, std::size_t i) { return arg_text(a, i); };
  return {
      {"close",
       [this](const json&) {
         end_modal(kIdCancel);
         return json();
       }},
      {"collectSysAdapters",
       [this](const json&) {
         collectSysAdapters();
         return json();
       }},
      {"getAdapterData", [this, t](const json& a) { return json(getAdapterData(t(a, 0))); }},
      {"enableDHCP", [this, t](const json& a) { return json(enableDHCP(t(a, 0))); }},
      {"enableStatic", [this, t](const json& a) { return json(enableStatic(t(a, 0), t(a, 1), t(a, 2))); }},
      {"setGateway", [this, t](const json& a) { return json(setGateway(t(a, 0), t(a, 1))); }},
      {"setDNS", [this, t](const json& a) { return json(setDNS(t(a, 0), t(a, 1), t(a, 2))); }},
      {"renewDHCPLease", [this, t](const json& a) { return json(renewDHCPLease(t(a, 0))); }},
      {"setStaticConfig",
       [this, t](const json& a) {
         return json(setStaticConfig(t(a, 0), t(a, 1), t(a, 2), t(a, 3), t(a, 4), t(a, 5)));
       }},
      {"reScanWifiNetworks", [this, t](const json& a) { return json(reScanWifiNetworks(t(a, 0))); }},
      {"getSupportedWifiAuthTypes",
       [this](const json&) {
         getSupportedWifiAuthTypes();
         return json();
       }},
      {"getSupportedWifiCipherTypes",
       [this](const json&) {
         getSupportedWifiCipherTypes();
         return json();
       }},
      {"connectToWifiNetwork",
       [this, t](const json& a) {
         return json(connectToWifiNetwork(t(a, 0), static_cast<int32_t>(arg_number(a, 1)), t(a, 2), t(a, 3), t(a, 4),
                                          static_cast<int16_t>(arg_number(a, 5))));
       }},
  };
}

std::vector<PageBase::EventEntry> NetworkManager::event_map() {
  // The string table is the only element event: the page's texts in the UI
  // language.
  return {string_table_event(*this)};
}

} // namespace vrui::pages
