/*
 * Configures the network through WMI and the wireless service, and watches from a background
 * thread whether the internet is reachable. Wi-Fi calls build on each other:
 * refresh_wlan_interfaces fills the interface table, scan_wifi_networks stores the networks found,
 * and connect_to_wifi chooses from that stored list. Address, DNS, gateway and DHCP changes end in
 * finish_method, which reduces a WMI outcome to one result code. The monitor thread starts at the
 * end of construction and is stopped first on destruction; until the clock has been synchronised
 * once, it also tries that before each probe.
 */
#include "network/net_util.h"

#include <curl/curl.h>

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "common/app_environment.h"
#include "common/guid.h"
#include "common/logging.h"
#include "common/process.h"
#include "common/text.h"
#include "platform/machine.h"
#include "platform/win_error.h"
#include "network/wlan_profile.h"
#include "service/network_request.h"

namespace virel {
namespace {

using platform::WmiMethodOutcome;
using platform::WmiMethodStep;
using platform::WmiValue;

constexpr const char* kCimNamespace = "\\\\.\\ROOT\\CIMV2";
constexpr const char* kConfigurationClass = "Win32_NetworkAdapterConfiguration";

std::string configuration_path(int32_t config_index) {
  return fmt::format("Win32_NetworkAdapterConfiguration.Index={}", config_index);
}

const char* exec_failure_reason(int32_t result) {
  // These codes are negative as int32_t; the cast allows the cases to be written in their usual
  // hexadecimal form.
  switch (static_cast<uint32_t>(result)) {
    case 0x80041002: return "Object cannot be found.";
    case 0x80041003: return "Current user does not have permission to perform the action.";
    default: return "";
  }
}

// The first object's property of the query's answer, when it has one.
std::optional<WmiValue> first_property(platform::WmiServices& services, const std::string& wql, const char* name) {
  std::vector<platform::WmiObject> objects;
  if (services.exec_query(wql, objects) != 0 || objects.empty()) return std::nullopt;
  auto it = objects.front().find(name);
  if (it == objects.front().end()) return std::nullopt;
  return it->second;
}

std::optional<int64_t> seconds_since_epoch(const platform::SystemTime& time) {
  auto point = platform::from_system_time(time);
  if (!point) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(point->time_since_epoch()).count();
}

// The write callback for curl_get. libcurl may deliver one reply in several pieces, so each is
// appended, and a return value other than the full byte count would abort the transfer.
size_t append_body(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

} // namespace

NetUtil::NetUtil(NetUtilSettings settings) : settings_(std::move(settings)) {
  auto machine = platform::current_machine();
  platform::WmiConnection connection;
  machine->connect_wmi(kCimNamespace, connection);
  // May be null when connecting failed, so the methods that use it test the pointer themselves.
  wmi_services_ = std::move(connection.services);
  if (connection.locator_result != 0) {
    available_ = false;
    log_error("Attaching to CLSID_WbemLocator failed. Net config utility unavailable");
  } else if (connection.connect_result != 0) {
    available_ = false;
  } else if (connection.proxy_blanket_result != 0) {
    available_ = false;
    log_error("CoSetProxyBlanket call failed. Net config utility unavailable");
  }
  // The wireless library is absent on machines without wireless hardware:
  // that is no error.
  if (int32_t error = machine->open_wlan(2, wlan_); error != 0 && error != platform::kErrorModNotFound) {
    log_error("WlanOpenHandle Failed Error Code := {}", error);
  }
  if (available_) {
    adapters_ = get_network_adapters();
    if (adapters_.empty()) {
      available_ = false;
      log_error("Must have 1 or more network adapters. Net config utility unavailable");
    } else if (wlan_) {
      // Needs adapters_ filled first, since each interface's MAC text is taken from there.
      refresh_wlan_interfaces();
    }
  }
  // Started last, when the members that the thread reaches through this are set up. It also runs
  // when the utility is unavailable, because the reachability test needs neither WMI nor an
  // adapter list.
  monitor_ = std::async(std::launch::async, [this] { connection_monitor(); });
}

NetUtil::~NetUtil() {
  // The monitor works on this object's members, so it is told to stop and waited for before
  // anything is released. A request already under way is finished first, which can hold up the
  // destructor.
  stop_monitor();
  if (monitor_.valid()) monitor_.wait();
  interface_table_.clear();
  wlan_.reset();
}

namespace {

// StringFromCLSID's form: braced, upper case.
std::u16string interface_guid_text(const platform::GUID& guid) {
  std::string text = format_guid(guid);
  // The text is compared with adapter names and used as the table's key, so the letter case has to
  // be uniform.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return to_wstring(text);
}

std::optional<platform::GUID> parse_interface_guid(const std::u16string& text) {
  // A braced GUID has 38 characters: 32 hexadecimal digits, 4 hyphens and 2 braces.
  const std::string narrow = to_utf8(text);
  // CLSIDFromString wants the braces.
  if (narrow.size() != 38 || narrow.front() != '{' || narrow.back() != '}') return std::nullopt;
  const platform::GUID guid = parse_guid(narrow);
  // The zero GUID counts as unparsable, so it is refused even when the text spells it out.
  if (guid == platform::GUID{}) return std::nullopt;
  return guid;
}

void log_connect_failure(int32_t code) {
  switch (code) {
    case 87: log_error("WlanConnect Failed with ERROR_INVALID_PARAMETER"); break;
    case 6: log_error("WlanConnect Failed with ERROR_INVALID_HANDLE"); break;
    case 5: log_error("WlanConnect Failed with ERROR_ACCESS_DENIED"); break;
    default: log_error("WlanConnect Failed with Error Code: {}", code); break;
  }
}

} // namespace

// Matches each wireless interface to an adapter by GUID text to learn its MAC. A failed or empty
// enumeration returns before anything is changed, so the previous table stays. Success drops the
// stored network lists as well: pointers from get_wlan_network_list become invalid, and a new scan
// is needed before connecting.
bool NetUtil::refresh_wlan_interfaces() {
  if (!wlan_) return false;
  std::vector<platform::WlanInterfaceInfo> interfaces;
  if (wlan_->enum_interfaces(interfaces) != 0 || interfaces.empty()) return false;
  wlan_interfaces_ = std::move(interfaces);
  interface_table_.clear();
  for (const auto& info : wlan_interfaces_) {
    const std::u16string key = interface_guid_text(info.guid);
    // The entry is created even when no adapter matches; its MAC text then stays empty.
    WlanInterfaceEntry& entry = interface_table_[key];
    for (const auto& adapter : adapters_) {
      if (to_wstring(adapter.name) == key) {
        entry.mac = to_wstring(adapter.mac_address);
        break;
      }
    }
  }
  return true;
}

// Gives the braced GUID text that the other Wi-Fi methods take. The comparison is exact, so mac
// must be written as the adapter inventory writes it.
std::u16string NetUtil::find_wlan_interface(const std::u16string& mac) const {
  for (const auto& [key, entry] : interface_table_) {
    if (entry.mac == mac) return key;
  }
  return {};
}

// The pointer leads into wlan_interfaces_ and holds until the next successful
// refresh_wlan_interfaces. Null stands both for a malformed GUID and for an interface that is not
// in the list.
const platform::WlanInterfaceInfo* NetUtil::find_interface_info(const std::u16string& interface_guid) const {
  auto guid = parse_interface_guid(interface_guid);
  if (!guid) return nullptr;
  for (const auto& info : wlan_interfaces_) {
    if (info.guid == *guid) return &info;
  }
  return nullptr;
}

// Asks for the radio and a scan, then stores the list of networks the system reports. The results
// of the first two calls are ignored, so the list is read even when they fail. False covers an
// unavailable utility, an unknown interface, a failed query and an empty list.
bool NetUtil::scan_wifi_networks(const std::u16string& interface_guid) {
  if (!available_ || !wlan_) {
    log_warning("NetUtility is not available. Can't scan networks.");
    return false;
  }
  const platform::WlanInterfaceInfo* info = find_interface_info(interface_guid);
  if (info == nullptr) return false;
  (void)wlan_->set_radio_state(info->guid, true, true);
  (void)wlan_->scan(info->guid);
  std::vector<platform::WlanAvailableNetwork> networks;
  if (int32_t error = wlan_->get_available_networks(info->guid, 3, networks)) {
    log_error("WlanGetAvailableNetworkList Failed with error code := {}", error);
    return false;
  }
  // Read before the move below takes the contents away.
  const bool any = !networks.empty();
  // An empty list is stored too, and replaces what an earlier scan found.
  interface_table_[interface_guid].networks = std::move(networks);
  return any;
}

// Null means that no scan has stored a list for this interface; an empty list means that the scan
// found nothing. The contents change with the next scan.
const std::vector<platform::WlanAvailableNetwork>* NetUtil::get_wlan_network_list(
    const std::u16string& interface_guid) const {
  auto it = interface_table_.find(interface_guid);
  if (it == interface_table_.end() || !it->second.networks) return nullptr;
  return &*it->second.networks;
}

void NetUtil::get_network_security(const std::u16string& interface_guid, size_t n, std::u16string& authentication,
                                   std::u16string& cipher) const {
  // Cleared first, so that an interface without a list or an index past its end leaves empty texts
  // and not the caller's old ones.
  authentication.clear();
  cipher.clear();
  const auto* networks = get_wlan_network_list(interface_guid);
  if (networks == nullptr || n >= networks->size()) return;
  authentication = wlan_auth_text((*networks)[n].default_auth_algorithm);
  cipher = wlan_cipher_text((*networks)[n].default_cipher_algorithm);
}

void NetUtil::supported_auth_types(std::vector<std::u16string>& texts) { texts = wlan_auth_texts(); }
void NetUtil::supported_cipher_types(std::vector<std::u16string>& texts) { texts = wlan_cipher_texts(); }

// Works on the list of the last scan, so scan_wifi_networks has to come first. The current
// connection is dropped, then the SSID is looked up, its access points are fetched and a temporary
// profile is built for the connect call. True means that the system accepted the request;
// WlanConnect completes the connection later.
bool NetUtil::connect_to_wifi(const std::u16string& interface_guid, const std::u16string& ssid,
                              const std::u16string& pass_phrase, const std::u16string& authentication,
                              const std::u16string& cipher, bool disconnect_only) {
  const auto* networks = get_wlan_network_list(interface_guid);
  // Stays 0 when the stored list shows no connected network, so disconnect_only then returns true
  // without a call.
  int32_t disconnected = 0;
  if (networks != nullptr) {
    for (const auto& network : *networks) {
      if ((network.flags & platform::kWlanAvailableNetworkConnected) == 0) continue;
      auto guid = parse_interface_guid(interface_guid);
      // -1 stands for a disconnect that could not be attempted, for want of a valid GUID or a
      // wireless handle. A failure is logged and decides the result of disconnect_only, but it
      // does not prevent the new connection.
      disconnected = guid && wlan_ ? wlan_->disconnect(*guid) : -1;
      if (disconnected != 0) log_connect_failure(disconnected);
      break;
    }
  }
  if (disconnect_only) return disconnected == 0;

  const platform::WlanAvailableNetwork* chosen = nullptr;
  if (networks != nullptr) {
    for (const auto& network : *networks) {
      if (wlan_ssid_text(network.ssid) == ssid) {
        chosen = &network;
        break;
      }
    }
  }
  const platform::WlanInterfaceInfo* info = find_interface_info(interface_guid);
  if (chosen == nullptr || info == nullptr || !wlan_) return false;
  std::vector<platform::WlanBssEntry> entries;
  // At least one access point is required: their BSSIDs fill the parameters, and the first one
  // supplies the network type.
  if (wlan_->get_network_bss_list(info->guid, chosen->ssid, chosen->bss_type, chosen->security_enabled, entries) != 0 ||
      entries.empty()) {
    return false;
  }
  platform::WlanConnectionParameters parameters;
  parameters.connection_mode = 1; // wlan_connection_mode_temporary_profile
  parameters.header_type = 0x80;  // NDIS_OBJECT_TYPE_DEFAULT
  parameters.header_revision = 1; // DOT11_BSSID_LIST_REVISION_1
  parameters.header_size = 20;
  // Both counts are the same because the list is handed over whole, not in parts.
  parameters.number_of_entries = static_cast<uint32_t>(entries.size());
  parameters.total_number_of_entries = static_cast<uint32_t>(entries.size());
  for (const auto& entry : entries) parameters.bssids.push_back(entry.bssid);
  // An SSID is a byte string that need not be readable text, so the profile gets the raw bytes
  // beside the text. Bytes beyond the maximum length are cut off.
  std::vector<uint8_t> ssid_bytes(
      chosen->ssid.begin(),
      chosen->ssid.begin() + std::min<size_t>(chosen->ssid.size(), platform::kDot11SsidMaxLength));
  parameters.profile = to_wstring(build_wlan_profile_xml(pass_phrase, wlan_ssid_text(ssid_bytes), ssid_bytes, u"ESS",
                                                         u"manual", authentication, cipher, u"passPhrase", u"false"));
  parameters.ssid = ssid_bytes;
  parameters.bss_type = entries.front().bss_type;
  parameters.flags = 0;
  if (int32_t error = wlan_->connect(info->guid, parameters)) {
    log_connect_failure(error);
    return false;
  }
  return true;
}

// Leaves the interface table alone: its MAC texts follow only when refresh_wlan_interfaces runs
// again.
bool NetUtil::refresh_adapters() {
  adapters_.clear();
  adapters_ = get_network_adapters();
  return !adapters_.empty();
}

// Goes from the MAC to the adapter's DeviceID, and from there over the association to the
// configuration object's Index, the config_index that the setters take. The first match decides at
// both steps, and a value of an unexpected type ends the search like a missing one.
std::optional<int32_t> NetUtil::find_adapter_index(const std::u16string& mac) const {
  if (!wmi_services_) return std::nullopt;
  auto device_id =
      first_property(*wmi_services_,
                     fmt::format("SELECT * from Win32_NetworkAdapter where MACAddress='{}'", to_utf8(mac)), "DeviceID");
  if (!device_id || device_id->vt != platform::kVtBstr) return std::nullopt;
  // Doubled braces are fmt's escape for single ones: DeviceID 7 gives "ASSOCIATORS OF
  // {Win32_NetworkAdapter.DeviceID='7'} where ...".
  auto index = first_property(*wmi_services_,
                              fmt::format("ASSOCIATORS OF {{Win32_NetworkAdapter.DeviceID='{}'}} where AssocClass = "
                                          "Win32_NetworkAdapterSetting ",
                                          device_id->text),
                              "Index");
  if (!index || index->vt != platform::kVtI4) return std::nullopt;
  return static_cast<int32_t>(index->number);
}

int32_t NetUtil::finish_method(const WmiMethodOutcome& outcome, const std::string& object_path,
                               const std::string& method, bool log_exec_failure) {
  if (outcome.step != WmiMethodStep::done) {
    // Only a failure of the execution itself is logged, and only if the caller wants it; one in an
    // earlier step is returned without a line here.
    if (outcome.step == WmiMethodStep::exec_method && log_exec_failure) {
      log_error("COM Call failed | Class := {} | Method := {} | Reason := {} | Code := {}", object_path, method,
                exec_failure_reason(outcome.result), outcome.result);
    }
    return outcome.result;
  }
  // WMI finishes the call in its own time; ask again until it has.
  for (uint32_t poll = 0; poll < outcome.pending_status_polls; ++poll) settings_.clock->sleep_for(settings_.wmi_pause);
  // The method's own verdict: 0 done, 1 done once the machine restarts;
  // any other value is a refusal (a bad mask, address or gateway, ...).
  if (outcome.return_value && outcome.return_value->vt == platform::kVtI4 && outcome.return_value->number != 0 &&
      outcome.return_value->number != 1) {
    // WMI has carried out the call, so outcome.result alone would hide the refusal. ReturnValue
    // 70, for instance, becomes kWbemEFailed, which is negative and therefore stops enable_dhcp; 0
    // and 1 pass outcome.result on.
    log_error("COM Call failed | Class := {} | Method := {} | Reason := ReturnValue {} | Code := {}", object_path,
              method, outcome.return_value->number, platform::kWbemEFailed);
    return platform::kWbemEFailed;
  }
  return outcome.result;
}

int32_t NetUtil::exec_wmi_method(const std::string& class_name, const std::string& object_path,
                                 const std::string& method, const std::optional<std::string>& parameter_name,
                                 const WmiValue& value) {
  if (!wmi_services_) return platform::kEFail;
  std::vector<std::pair<std::string, WmiValue>> parameters;
  // Without a parameter name the method is called with no parameters and value is ignored.
  if (parameter_name) parameters.emplace_back(*parameter_name, value);
  return finish_method(wmi_services_->exec_method(class_name, object_path, method, parameters), object_path, method,
                       true);
}

int32_t NetUtil::exec_wmi_method_arrays(
    const std::string& class_name, const std::string& object_path, const std::string& method,
    const std::vector<std::pair<std::string, std::vector<std::u16string>>>& parameters) {
  if (!wmi_services_) return platform::kEFail;
  std::vector<std::pair<std::string, WmiValue>> values;
  for (const auto& [name, texts] : parameters) {
    if (name.empty()) continue;
    WmiValue value;
    for (const auto& text : texts) {
      if (!text.empty()) value.texts.push_back(to_utf8(text));
    }
    value.vt = value.texts.empty() ? platform::kVtNull : platform::kVtArrayBstr;
    values.emplace_back(name, std::move(value));
  }
  return finish_method(wmi_services_->exec_method(class_name, object_path, method, values), object_path, method, false);
}

int32_t NetUtil::enable_static(int32_t config_index, const std::optional<std::u16string>& address,
                               const std::optional<std::u16string>& mask) {
  if (!available_) return platform::kEFail;
  auto list = [](const std::optional<std::u16string>& text) {
    return text ? std::vector<std::u16string>{*text} : std::vector<std::u16string>{};
  };
  return exec_wmi_method_arrays(kConfigurationClass, configuration_path(config_index), "EnableStatic",
                                {{"IPAddress", list(address)}, {"SubnetMask", list(mask)}});
}

// The order of the arguments is the search order. With neither server given the parameter is null,
// which is how enable_dhcp drops the static servers.
int32_t NetUtil::set_dns_servers(int32_t config_index, const std::optional<std::u16string>& first,
                                 const std::optional<std::u16string>& second) {
  if (!available_) return platform::kEFail;
  std::vector<std::u16string> servers;
  if (first) servers.push_back(*first);
  if (second) servers.push_back(*second);
  return exec_wmi_method_arrays(kConfigurationClass, configuration_path(config_index), "SetDNSServerSearchOrder",
                                {{"DNSServerSearchOrder", servers}});
}

// Takes two different indexes: interface_index is what the route command expects after IF,
// config_index selects the WMI object.
int32_t NetUtil::set_gateways(uint32_t interface_index, int32_t config_index,
                              const std::optional<std::u16string>& gateway) {
  if (!available_) return platform::kEFail;
  uint32_t exit_code = 0;
  command_runner({"route", "delete", "0.0.0.0", "IF", std::to_string(interface_index)}, exit_code);
  // Only logged, and the gateway is still set: a machine without a default route has nothing to
  // delete.
  if (exit_code != 0) log_error("SetGateway Not able to clear routes ");
  std::vector<std::u16string> gateways;
  if (gateway) gateways.push_back(*gateway);
  return exec_wmi_method_arrays(kConfigurationClass, configuration_path(config_index), "SetGateways",
                                {{"DefaultIPGateway", gateways}});
}

int32_t NetUtil::renew_dhcp_lease(int32_t config_index) {
  if (!available_) return platform::kEFail;
  return exec_wmi_method(kConfigurationClass, configuration_path(config_index), "RenewDHCPLease", std::nullopt, {});
}

// Clears the static DNS servers and gateway before the switch, so that they do not outlast it, and
// renews the lease last, once DHCP is on. A negative result ends the sequence at that step and
// leaves the earlier changes in place.
int32_t NetUtil::enable_dhcp(uint32_t interface_index, int32_t config_index) {
  if (!available_) return platform::kEFail;
  if (int32_t result = set_dns_servers(config_index, std::nullopt, std::nullopt); result < 0) return result;
  if (int32_t result = set_gateways(interface_index, config_index, std::nullopt); result < 0) return result;
  settings_.clock->sleep_for(settings_.wmi_pause);
  // A refused switch to DHCP leaves nothing worth renewing.
  if (int32_t result =
          exec_wmi_method(kConfigurationClass, configuration_path(config_index), "EnableDHCP", std::nullopt, {});
      result < 0) {
    return result;
  }
  if (!available_) return platform::kEFail;
  return renew_dhcp_lease(config_index);
}

// Each round synchronises the clock if that is still due, probes the test address, publishes the
// answer in connected_ and waits. The clock comes first because a wrong date can make the
// certificate check of the https probe fail; the time service itself is asked over plain http.
void NetUtil::connection_monitor() {
  NetworkRequest request(settings_.http);
  const std::string test_url = fmt::format("https://{}{}", settings_.http.resources_host, kConnectionTestPath);
  // The request itself stays silent: an offline machine would log every
  // probe, one a second for as long as it runs. The monitor logs a change,
  // and while the machine stays offline one line per offline_log_interval.
  std::optional<bool> was_reachable;
  // Compared only when the previous probe failed too, and the first failure sets it, so this
  // starting value is not used in a comparison.
  Clock::SteadyTime offline_logged{};
  while (!stopping()) {
    sync_clock(3);
    std::string body;
    const bool reachable = request.get(test_url, body, PemvoRMM::Common::quiet | PemvoRMM::Common::silent, 0);
    const Clock::SteadyTime now = settings_.clock->steady_now();
    if (reachable) {
      // An empty was_reachable differs from both true and false, so the first probe is logged
      // whichever way it ends.
      if (was_reachable != true) log_info("The internet is reachable");
    } else if (was_reachable != false) {
      log_error("The internet is not reachable: the connection test {} failed with status {}", test_url,
                request.get_status_code());
      offline_logged = now;
    } else if (now - offline_logged >= settings_.offline_log_interval) {
      log_error("The internet is still not reachable: the connection test {} failed with status {}", test_url,
                request.get_status_code());
      offline_logged = now;
    }
    was_reachable = reachable;
    connected_.exchange(reachable);
    // stop_monitor sets the flag under this mutex, and the wait tests it under the same one. A
    // stop requested between the loop's test and the wait is therefore noticed at once and not
    // after the pause.
    std::unique_lock lock(stop_mutex_);
    settings_.clock->wait_for(lock, stop_signal_, reachable ? settings_.connected_pause : settings_.disconnected_pause,
                              [this] { return stop_requested_; });
  }
}

// Only asks the thread to end and returns without waiting for it; the destructor does the waiting.
void NetUtil::stop_monitor() {
  std::lock_guard lock(stop_mutex_);
  stop_requested_ = true;
  stop_signal_.notify_all();
}

bool NetUtil::stopping() const {
  std::lock_guard lock(stop_mutex_);
  return stop_requested_;
}

// Tries run directly after one another, and once clock_synced_ is set a call does nothing. With 3
// attempts and a service that never answers, the 10 second limit in curl_get lets one monitor
// round spend about 30 seconds here.
void NetUtil::sync_clock(int attempts) {
  for (int left = attempts; left > 0 && !clock_synced_.load(); --left) {
    if (sync_clock_once()) return;
  }
}

// One attempt; false when it failed and another may follow.
bool NetUtil::sync_clock_once() {
  if (!is_winpe()) {
    log_info("Consider that time is in sync when not running on WinPE");
    // Marked as done although nothing was compared, so that the monitor does not come back here
    // every round.
    clock_synced_.store(true);
    return true;
  }
  if (settings_.clock_host.empty()) {
    log_error("Unable to retrieve server URL");
    return false;
  }
  const std::string url = fmt::format("http://{}/ws/clock", settings_.clock_host);
  log_info("Time service url: {}", url);
  auto reply = curl_get(url, settings_.http.connect_to);
  // Only a 200 carries the service's time; an error page may hold digits too.
  if (!reply || reply->status != 200) {
    log_error("Unable to query web service");
    return false;
  }
  log_info("Time service returned UTC {}", reply->body);
  auto milliseconds = parse_clock_reply(reply->body);
  if (!milliseconds) {
    log_error("Unable to retrieve time from web service");
    return false;
  }
  const int64_t server_seconds = *milliseconds / 1000;
  auto server_time = platform::to_system_time(platform::WallTimePoint{std::chrono::seconds(server_seconds)});
  if (!server_time) {
    log_error_code(platform::kErrorInvalidParameter, "Unable to convert utc {} to local time", *milliseconds);
    return false;
  }
  auto machine = platform::current_machine();
  platform::SystemTime now;
  std::optional<int64_t> now_seconds;
  if (machine->get_system_time(now) == 0) now_seconds = seconds_since_epoch(now);
  if (!now_seconds) {
    log_error("Unable to read the system date/time");
    return false;
  }
  // Both sides are whole seconds since the epoch, and the sign is dropped: a clock 60 seconds
  // ahead or behind is left as it is, one 61 seconds off is set.
  const int64_t difference = std::llabs(*now_seconds - server_seconds);
  if (difference <= 60) {
    log_info("No conversion required, diff : {}", difference);
    clock_synced_.store(true);
    return true;
  }
  server_time->milliseconds = 0;
  // On failure clock_synced_ stays unset, so the next attempt or monitor round tries again.
  if (int32_t error = machine->set_system_time(*server_time)) {
    log_error_code(error, "Unable to change system date/time {} to {}", format_system_time(now),
                   format_system_time(*server_time));
    return false;
  }
  clock_synced_.store(true);
  log_info("System date/time {} have been changed to {}", format_system_time(now), format_system_time(*server_time));
  return true;
}

// An empty result means that the transfer failed. An HTTP error page is still a reply, which is
// why the caller has to look at the status.
std::optional<CurlReply> curl_get(const std::string& url, const std::vector<std::string>& connect_to) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::nullopt;
  std::string body;
  curl_slist* overrides = nullptr;
  for (const std::string& entry : connect_to) {
    // On failure curl_slist_append returns null and leaves the old list intact. Assigning that
    // null directly would lose the list, so the entry is left out instead.
    if (curl_slist* longer = curl_slist_append(overrides, entry.c_str())) overrides = longer;
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // libcurl keeps this pointer and makes no copy, so the list is freed only after the handle's
  // cleanup, on both ways out.
  if (overrides != nullptr) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, overrides);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&body));
  // Limits the whole transfer in seconds, and with it the time the destructor may wait for a
  // monitor that is in this call.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  // The monitor's thread is not the only one: libcurl's time-outs must not
  // use signals.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  log_info("curl get contacting: {}", url);
  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    log_error("curl_easy_perform() failed: {}", curl_easy_strerror(code));
    curl_easy_cleanup(curl);
    curl_slist_free_all(overrides);
    return std::nullopt;
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  log_info("curl get completed");
  curl_easy_cleanup(curl);
  curl_slist_free_all(overrides);
  return CurlReply{status, std::move(body)};
}

// Takes the first run of digits wherever it starts: "v12.5" gives "12", and a text without digits
// gives "".
std::string leading_digits(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && (text[start] < '0' || text[start] > '9')) ++start;
  size_t end = start;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return std::string(text.substr(start, end - start));
}

// Accepts digits alone, with blanks allowed around but not between them, and only for a time
// within the limits below. "1700000000000\n" is accepted, while the same moment in seconds,
// "1700000000", lies below kEarliest and is refused.
std::optional<int64_t> parse_clock_reply(std::string_view body) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t first = body.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view digits = body.substr(first, body.find_last_not_of(kBlanks) - first + 1);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t milliseconds = 0;
  // A number too large for int64_t comes back as an error here and is not wrapped around.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), milliseconds);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr int64_t kEarliest = 1'577'836'800'000; // 2020-01-01 00:00:00 UTC
  constexpr int64_t kLatest = 4'102'444'800'000;   // 2100-01-01 00:00:00 UTC
  if (milliseconds < kEarliest || milliseconds > kLatest) return std::nullopt;
  return milliseconds;
}

// The month comes first: 9 March 2024 is written "03/09/2024".
std::string format_system_time(const platform::SystemTime& time) {
  return fmt::format("{:02d}/{:02d}/{} {:02d}:{:02d}:{:02d}", time.month, time.day, time.year, time.hour, time.minute,
                     time.second);
}

} // namespace virel
