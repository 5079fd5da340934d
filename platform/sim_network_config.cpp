#include "platform/sim_network_config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>

#include "platform/win_error.h"
#include "platform/ascii.h"

namespace platform::sim {
namespace {

constexpr int32_t kWbemETypeMismatch = static_cast<int32_t>(0x80041005);

// Win32_NetworkAdapterConfiguration's method return values.
constexpr int64_t kReturnOk = 0;
constexpr int64_t kReturnInvalidSubnetMask = 66;
constexpr int64_t kReturnInvalidIpAddress = 70;
constexpr int64_t kReturnInvalidGateway = 71;
constexpr int64_t kReturnUnableToRenewLease = 82;

constexpr const char* kConfigurationClass = "Win32_NetworkAdapterConfiguration";

bool is_ipv4(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// A mask is a run of one bits from the top, then zeros.
bool is_subnet_mask(const std::string& text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  const uint32_t mask = ntohl(address.s_addr);
  return mask != 0 && ((~mask + 1) & ~mask) == 0;
}

WmiValue text_value(const std::string& text) {
  WmiValue value;
  value.vt = kVtBstr;
  value.text = text;
  return value;
}

WmiValue number_value(int64_t number) {
  WmiValue value;
  value.vt = kVtI4;
  value.number = number;
  return value;
}

// An adapter's config index (Win32_NetworkAdapterConfiguration.Index, also
// Win32_NetworkAdapter.DeviceID): its "config_index", else its place in the
// list from 1.
std::optional<int64_t> config_index(const Json& adapter, size_t position) {
  auto it = adapter.find("config_index");
  if (it == adapter.end()) return static_cast<int64_t>(position + 1);
  if (!it->is_number_unsigned() || it->get<uint64_t>() > INT32_MAX) return std::nullopt;
  return it->get<int64_t>();
}

const Json* adapters_of(const Json& state) {
  auto it = state.find("adapters");
  return it != state.end() && it->is_array() ? &*it : nullptr;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The texts of a string-array parameter; nullopt for VT_NULL.
std::optional<std::vector<std::string>> texts_of(const WmiValue& value) {
  if (value.vt == kVtNull) return std::nullopt;
  return value.texts;
}

const Json* wmi_settings(const Json& state) {
  auto it = state.find("wmi");
  return it != state.end() && it->is_object() ? &*it : nullptr;
}

// Applies method to adapter; returns the ReturnValue.
int64_t apply_method(const std::string& method, const std::map<std::string, WmiValue>& parameters, Json& adapter) {
  auto parameter = [&](const char* name) -> std::optional<std::vector<std::string>> {
    auto it = parameters.find(name);
    if (it == parameters.end()) return std::nullopt;
    return texts_of(it->second);
  };
  if (method == "EnableStatic") {
    auto addresses = parameter("IPAddress");
    auto masks = parameter("SubnetMask");
    if (!addresses || addresses->empty() || !std::all_of(addresses->begin(), addresses->end(), is_ipv4)) {
      return kReturnInvalidIpAddress;
    }
    if (!masks || masks->size() != addresses->size() || !std::all_of(masks->begin(), masks->end(), is_subnet_mask)) {
      return kReturnInvalidSubnetMask;
    }
    adapter["ipv4"] = addresses->front();
    adapter["mask"] = masks->front();
    adapter["dhcp"] = false;
    return kReturnOk;
  }
  if (method == "SetGateways") {
    auto gateways = parameter("DefaultIPGateway");
    if (!gateways || gateways->empty()) {
      adapter.erase("gateway");
      return kReturnOk;
    }
    if (!std::all_of(gateways->begin(), gateways->end(), is_ipv4)) return kReturnInvalidGateway;
    adapter["gateway"] = gateways->front();
    return kReturnOk;
  }
  if (method == "SetDNSServerSearchOrder") {
    auto servers = parameter("DNSServerSearchOrder");
    if (servers && !std::all_of(servers->begin(), servers->end(), is_ipv4)) return kReturnInvalidIpAddress;
    adapter["dns"] = servers ? Json(*servers) : Json::array();
    return kReturnOk;
  }
  if (method == "RenewDHCPLease") {
    auto dhcp = adapter.find("dhcp");
    if (dhcp == adapter.end() || !dhcp->is_boolean() || !dhcp->get<bool>()) return kReturnUnableToRenewLease;
    if (auto lease = adapter.find("lease"); lease != adapter.end() && lease->is_object()) {
      for (const char* key : {"ipv4", "mask", "gateway", "dns"}) {
        if (auto it = lease->find(key); it != lease->end()) adapter[key] = *it;
      }
    }
    return kReturnOk;
  }
  // EnableDHCP
  adapter["dhcp"] = true;
  return kReturnOk;
}

// The methods of Win32_NetworkAdapterConfiguration this machine knows, with
// their input parameters.
const std::map<std::string, std::vector<std::string>>& known_methods() {
  static const std::map<std::string, std::vector<std::string>> methods = {
      {"EnableStatic", {"IPAddress", "SubnetMask"}},
      {"SetGateways", {"DefaultIPGateway", "GatewayCostMetric"}},
      {"SetDNSServerSearchOrder", {"DNSServerSearchOrder"}},
      {"RenewDHCPLease", {}},
      {"EnableDHCP", {}},
  };
  return methods;
}

class SimCimServices final : public WmiServices {
public:
  SimCimServices(std::shared_ptr<const SimState> state, bool secured) : state_(std::move(state)), secured_(secured) {}

  int32_t exec_query(const std::string& wql, std::vector<WmiObject>& objects) override {
    if (!secured_) return kWbemEAccessDenied;
    if (int32_t error = state_->fault("wmi", "query", std::nullopt)) return error;
    Json state;
    if (state_->load(state) != kErrorSuccess) return kWbemEFailed;
    static const std::regex by_mac(
        R"(\s*SELECT\s+\*\s+from\s+Win32_NetworkAdapter\s+where\s+MACAddress\s*=\s*'([^']*)'\s*)", std::regex::icase);
    static const std::regex settings(
        R"(\s*ASSOCIATORS\s+OF\s+\{Win32_NetworkAdapter\.DeviceID\s*=\s*'([^']*)'\}\s+where\s+AssocClass\s*=\s*Win32_NetworkAdapterSetting\s*)",
        std::regex::icase);
    std::smatch match;
    const bool is_by_mac = std::regex_match(wql, match, by_mac);
    if (!is_by_mac && !std::regex_match(wql, match, settings)) return kWbemEInvalidQuery;
    const std::string wanted = match[1].str();
    std::vector<WmiObject> found;
    if (const Json* adapters = adapters_of(state)) {
      for (size_t i = 0; i < adapters->size(); ++i) {
        const Json& adapter = (*adapters)[i];
        if (!adapter.is_object()) return kWbemEFailed;
        auto index = config_index(adapter, i);
        if (!index) return kWbemEFailed;
        const std::string mac = adapter.value("mac", std::string());
        if (is_by_mac) {
          // WQL compares strings without regard to case.
          if (mac.empty() || !platform::ascii_iequals(mac, wanted)) continue;
          found.push_back({{"MACAddress", text_value(upper(mac))}, {"DeviceID", text_value(std::to_string(*index))}});
        } else {
          if (std::to_string(*index) != wanted) continue;
          found.push_back({{"Index", number_value(*index)}, {"MACAddress", text_value(upper(mac))}});
        }
      }
    }
    objects = std::move(found);
    return kWbemSNoError;
  }

  WmiMethodOutcome exec_method(const std::string& class_name, const std::string& object_path, const std::string& method,
                               const std::vector<std::pair<std::string, WmiValue>>& parameters) override {
    WmiMethodOutcome outcome;
    auto stop = [&](WmiMethodStep step, int32_t result) {
      outcome.step = step;
      outcome.result = result;
      return outcome;
    };
    if (!secured_) return stop(WmiMethodStep::get_object, kWbemEAccessDenied);
    if (int32_t error = state_->fault("wmi", "get_object", std::nullopt)) return stop(WmiMethodStep::get_object, error);
    if (!platform::ascii_iequals(class_name, kConfigurationClass))
      return stop(WmiMethodStep::get_object, kWbemEInvalidClass);
    if (int32_t error = state_->fault("wmi", "get_method", std::nullopt)) return stop(WmiMethodStep::get_method, error);
    auto known = known_methods().find(method);
    if (known == known_methods().end()) return stop(WmiMethodStep::get_method, kWbemEInvalidMethod);
    std::map<std::string, WmiValue> inputs;
    for (const auto& [name, value] : parameters) {
      if (int32_t error = state_->fault("wmi", "put", std::nullopt)) return stop(WmiMethodStep::put, error);
      if (std::find(known->second.begin(), known->second.end(), name) == known->second.end()) {
        return stop(WmiMethodStep::put, kWbemENotFoundResult);
      }
      if (value.vt != kVtNull && value.vt != kVtArrayBstr) return stop(WmiMethodStep::put, kWbemETypeMismatch);
      inputs[name] = value;
    }
    if (int32_t error = state_->fault("wmi", "exec_method", std::nullopt))
      return stop(WmiMethodStep::exec_method, error);
    static const std::regex path_form(R"(Win32_NetworkAdapterConfiguration\.Index=(\d{1,9}))", std::regex::icase);
    std::smatch match;
    if (!std::regex_match(object_path, match, path_form)) return stop(WmiMethodStep::exec_method, kWbemENotFoundResult);
    const int64_t wanted = std::stoll(match[1].str());

    int64_t return_value = 0;
    uint32_t polls = 0;
    bool adapter_found = false;
    const int32_t written = state_->update([&](Json& state) -> int32_t {
      auto adapters = state.find("adapters");
      if (adapters == state.end() || !adapters->is_array()) return kWbemENotFoundResult;
      Json* adapter = nullptr;
      for (size_t i = 0; i < adapters->size(); ++i) {
        if (config_index((*adapters)[i], i) == wanted) {
          adapter = &(*adapters)[i];
          break;
        }
      }
      if (adapter == nullptr || !adapter->is_object()) return kWbemENotFoundResult;
      adapter_found = true;
      const Json* settings = wmi_settings(state);
      std::optional<int64_t> scripted;
      if (settings != nullptr) {
        if (auto values = settings->find("return_values"); values != settings->end() && values->is_object()) {
          if (auto it = values->find(method); it != values->end() && it->is_number_integer()) {
            scripted = it->get<int64_t>();
          }
        }
        if (auto it = settings->find("call_status_polls"); it != settings->end() && it->is_number_unsigned()) {
          polls = static_cast<uint32_t>(std::min<uint64_t>(it->get<uint64_t>(), 1000));
        }
      }
      // A scripted return value of 0 or 1 (done, reboot needed) still
      // makes the change; any other stands for a refusal.
      Json changed = *adapter;
      return_value = apply_method(method, inputs, changed);
      if (scripted) return_value = *scripted;
      if (return_value == 0 || return_value == 1) *adapter = std::move(changed);
      Json& calls = state["wmi"]["method_calls"];
      if (!calls.is_array()) calls = Json::array();
      Json call = {{"method", method}, {"path", object_path}, {"return_value", return_value}};
      for (const auto& [name, value] : inputs) {
        call["parameters"][name] = value.vt == kVtNull ? Json(nullptr) : Json(value.texts);
      }
      calls.push_back(std::move(call));
      return 0;
    });
    if (!adapter_found) return stop(WmiMethodStep::exec_method, kWbemENotFoundResult);
    if (written != 0) return stop(WmiMethodStep::exec_method, kWbemEFailed);
    outcome.step = WmiMethodStep::done;
    outcome.result = kWbemSNoError;
    outcome.pending_status_polls = polls;
    outcome.return_value = number_value(return_value);
    return outcome;
  }

private:
  std::shared_ptr<const SimState> state_;
  bool secured_;
};

// "route", "route.exe", "C:\Windows\System32\ROUTE.EXE".
std::string tool_name(const std::string& program) {
  std::string name =
      program.substr(program.find_last_of("/\\") == std::string::npos ? 0 : program.find_last_of("/\\") + 1);
  name = platform::ascii_lower(name);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

// `route delete 0.0.0.0 IF <n>`: drops the default gateway of the adapter
// with interface index n, as Windows' tool deletes its default route.
void run_route(const SimState& state, const std::vector<std::string>& command, std::string& output,
               uint32_t& exit_code) {
  constexpr const char* kFailed = "The route deletion failed: Element not found.\r\n\r\n";
  if (command.size() != 5 || !platform::ascii_iequals(command[1], "delete") || command[2] != "0.0.0.0" ||
      !platform::ascii_iequals(command[3], "IF") || command[4].empty() ||
      !std::all_of(command[4].begin(), command[4].end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      command[4].size() > 9) {
    output = kFailed;
    exit_code = 1;
    return;
  }
  const uint64_t index = std::stoull(command[4]);
  bool dropped = false;
  const int32_t written = state.update([&](Json& json) -> int32_t {
    auto adapters = json.find("adapters");
    if (adapters == json.end() || !adapters->is_array()) return 0;
    for (auto& adapter : *adapters) {
      if (!adapter.is_object() || adapter.value("index", uint64_t{0}) != index) continue;
      dropped = adapter.erase("gateway") > 0;
      break;
    }
    return 0;
  });
  output = written == 0 && dropped ? "OK!\r\n" : kFailed;
  exit_code = written == 0 && dropped ? 0 : 1;
}

int64_t clock_offset_ms(const Json& state) {
  auto clock = state.find("clock");
  if (clock == state.end() || !clock->is_object()) return 0;
  auto offset = clock->find("offset_ms");
  return offset != clock->end() && offset->is_number_integer() ? offset->get<int64_t>() : 0;
}

} // namespace

void connect_wmi(std::shared_ptr<const SimState> state, const std::string& wmi_namespace, WmiConnection& connection) {
  connection = WmiConnection{};
  if ((connection.locator_result = state->fault("wmi", "locator", std::nullopt)) != 0) return;
  std::string name = wmi_namespace;
  if (name.rfind("\\\\.\\", 0) == 0) name = name.substr(4);
  if ((connection.connect_result = state->fault("wmi", "connect", std::nullopt)) != 0) return;
  if (!platform::ascii_iequals(name, "ROOT\\CIMV2")) {
    connection.connect_result = kWbemEInvalidNamespace;
    return;
  }
  connection.proxy_blanket_result = state->fault("wmi", "proxy_blanket", std::nullopt);
  connection.services = std::make_unique<SimCimServices>(std::move(state), connection.proxy_blanket_result == 0);
}

bool run_system_tool(const SimState& state, const std::vector<std::string>& command, std::string& output,
                     uint32_t& exit_code) {
  if (command.empty()) return false;
  const std::string name = tool_name(command[0]);
  if (name != "route") return false;
  // Every run is kept, so that tests see the argument vector a tool got.
  const int32_t recorded = state.update([&](Json& json) -> int32_t {
    Json& runs = json["system_tool_runs"];
    if (!runs.is_array()) runs = Json::array();
    runs.push_back(command);
    return 0;
  });
  if (recorded != 0) {
    output.clear();
    exit_code = static_cast<uint32_t>(recorded);
    return true;
  }
  if (int32_t error = state.fault("tool", name, std::nullopt)) {
    output.clear();
    exit_code = static_cast<uint32_t>(error);
    return true;
  }
  run_route(state, command, output, exit_code);
  return true;
}

int32_t get_system_time(const SimState& state, SystemTime& time) {
  Json json;
  if (int32_t error = state.load(json)) return error;
  auto now = to_system_time(host_wall_now() + std::chrono::milliseconds(clock_offset_ms(json)));
  if (!now) return kErrorInvalidData;
  time = *now;
  return kErrorSuccess;
}

int32_t set_system_time(const SimState& state, const SystemTime& time) {
  auto wanted = from_system_time(time);
  if (!wanted) return kErrorInvalidParameter;
  if (int32_t error = state.fault("clock", "set_time", std::nullopt)) return error;
  return state.update([&](Json& json) -> int32_t {
    const auto offset = std::chrono::duration_cast<std::chrono::milliseconds>(*wanted - host_wall_now());
    json["clock"]["offset_ms"] = offset.count();
    return 0;
  });
}

} // namespace platform::sim
