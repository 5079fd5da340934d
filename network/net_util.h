#pragma once
// NetUtil: the process's one network configuration utility. It reads the
// machine's adapters (network_adapter_info.h), changes their IPv4
// configuration through WMI's Win32_NetworkAdapterConfiguration (DHCP,
// static address, gateway, DNS servers, lease renewal), and runs the
// connectivity monitor, which keeps a pre-installation environment's system
// clock in step with the backup service and tests whether the internet is
// reachable.
//
// Construction never fails: when WMI or the adapter list is unusable the
// utility is unavailable, and every configuration call answers E_FAIL.
// Configuration calls answer an HRESULT: 0 (or another success code) when
// WMI ran the method and its "ReturnValue" was 0 or 1 (done, or done once
// the machine restarts); WBEM_E_FAILED when the method reported any other
// value (logged "COM Call failed | ... | Reason := ReturnValue n | ...");
// otherwise the HRESULT of the WMI step that failed.
//
// Threads: construction, teardown and the configuration calls belong to one
// thread (the user interface's); they block it while WMI runs a method. The
// monitor runs on a thread of its own from the end of construction until the
// destructor, which ends the monitor's pause at once and waits only for a
// request under way. is_connected and clock_synced may be read from any
// thread. The monitor logs when reachability changes, not every test.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "network/network_adapter_info.h"
#include "platform/system_time.h"
#include "platform/wlan.h"
#include "platform/wmi_services.h"
#include "service/http_client_settings.h"

namespace virel {

inline constexpr const char* kConnectionTestPath = "/Brennick/connection_test/readme.txt";

struct NetUtilSettings {
  // The backup service's host (get_agent_server_url's answer, without a
  // scheme), whose "/ws/clock" gives its time; empty when it is not known.
  std::string clock_host;
  // The connectivity test's client: its resources_host serves the test file
  // over HTTPS.
  HttpClientSettings http;
  // The monitor's pauses and the waits of WMI calls run on this clock.
  Clock* clock = &system_clock();
  std::chrono::milliseconds connected_pause{30'000};
  std::chrono::milliseconds disconnected_pause{1'000};
  std::chrono::milliseconds wmi_pause{500};
  // While the internet stays unreachable the monitor repeats its log line
  // at most this often (a change is always logged).
  std::chrono::milliseconds offline_log_interval{60'000};
};

class NetUtil {
public:
  explicit NetUtil(NetUtilSettings settings);
  ~NetUtil();
  NetUtil(const NetUtil&) = delete;
  NetUtil& operator=(const NetUtil&) = delete;

  // Reads the adapter list afresh; true when it holds an adapter. Works
  // also while the utility is unavailable.
  bool refresh_adapters();
  const std::vector<NetworkAdapterInfo>& adapters() const { return adapters_; }
  bool available() const { return available_; }

  // The config index (Win32_NetworkAdapterConfiguration.Index) of the
  // adapter with this MAC text; none without WMI or for an unknown MAC.
  std::optional<int32_t> find_adapter_index(const std::u16string& mac) const;

  // The configuration operations. Absent texts are absent from the lists
  // WMI gets; a list left empty is passed as null, which clears it.
  int32_t enable_dhcp(uint32_t interface_index, int32_t config_index);
  int32_t enable_static(int32_t config_index, const std::optional<std::u16string>& address,
                        const std::optional<std::u16string>& mask);
  // Clears the interface's default route (`route delete 0.0.0.0 IF n`; a
  // failure is logged and the call goes on), then SetGateways.
  int32_t set_gateways(uint32_t interface_index, int32_t config_index, const std::optional<std::u16string>& gateway);
  int32_t set_dns_servers(int32_t config_index, const std::optional<std::u16string>& first,
                          const std::optional<std::u16string>& second);
  int32_t renew_dhcp_lease(int32_t config_index);

  // A method with at most one scalar parameter (none when name is absent);
  // logs a failed ExecMethod with its reason.
  int32_t exec_wmi_method(const std::string& class_name, const std::string& object_path, const std::string& method,
                          const std::optional<std::string>& parameter_name, const platform::WmiValue& value);
  // A method whose parameters are string arrays, in order; an entry with an
  // empty name is skipped, one whose texts are all empty is passed as null.
  int32_t exec_wmi_method_arrays(const std::string& class_name, const std::string& object_path,
                                 const std::string& method,
                                 const std::vector<std::pair<std::string, std::vector<std::u16string>>>& parameters);

  // Wireless networks. Interfaces are named by their GUID text
  // ("{XXXXXXXX-...}", upper case, as adapters name themselves) and tied to
  // the adapter of that name once, at construction; networks by their place
  // in the interface's last scan list. Without the wireless library (or
  // while the utility is unavailable) scans report false.
  bool refresh_wlan_interfaces();
  // The interface of the adapter with this MAC text (compared exactly);
  // empty when none.
  std::u16string find_wlan_interface(const std::u16string& mac) const;
  // Switches the radio on, starts a scan (not waited for) and stores the
  // interface's network list as it stands; true when it holds a network.
  bool scan_wifi_networks(const std::u16string& interface_guid);
  // The list of the last scan, or null before the first.
  const std::vector<platform::WlanAvailableNetwork>* get_wlan_network_list(const std::u16string& interface_guid) const;
  // The n-th network's authentication and cipher texts; both empty for a
  // position outside the list.
  void get_network_security(const std::u16string& interface_guid, size_t n, std::u16string& authentication,
                            std::u16string& cipher) const;
  static void supported_auth_types(std::vector<std::u16string>& texts);
  static void supported_cipher_types(std::vector<std::u16string>& texts);
  // Disconnects the interface's connected network (when its last list
  // shows one), then, unless disconnect_only, connects to the network of
  // that SSID text of the last list with a temporary profile holding the
  // pass phrase, through all its BSSIDs. True when the system accepted the
  // connection (disconnect_only: when the disconnection succeeded or none
  // was needed). The pass phrase goes into the profile only, never a log.
  bool connect_to_wifi(const std::u16string& interface_guid, const std::u16string& ssid,
                       const std::u16string& pass_phrase, const std::u16string& authentication,
                       const std::u16string& cipher, bool disconnect_only);

  // The last connectivity test's result (false until the first has ended).
  bool is_connected() const { return connected_.load(); }
  // Asks the monitor to end: a pause ends at once, a request under way is
  // finished first. Any thread; the destructor asks, then waits.
  void stop_monitor();
  // True once the system clock counts as agreeing with the service's.
  bool clock_synced() const { return clock_synced_.load(); }

  // At most `attempts` tries to bring the system clock within 60 seconds of
  // the backup service's (in a pre-installation environment only). The
  // monitor calls it with 3 on every pass until the clock counts as synced.
  void sync_clock(int attempts);

private:
  void connection_monitor();
  bool sync_clock_once();
  int32_t finish_method(const platform::WmiMethodOutcome& outcome, const std::string& object_path,
                        const std::string& method, bool log_exec_failure);

  struct WlanInterfaceEntry {
    std::u16string mac;
    std::optional<std::vector<platform::WlanAvailableNetwork>> networks;
  };
  const platform::WlanInterfaceInfo* find_interface_info(const std::u16string& interface_guid) const;

  NetUtilSettings settings_;
  std::unique_ptr<platform::WmiServices> wmi_services_;
  std::unique_ptr<platform::WlanClient> wlan_;
  std::vector<platform::WlanInterfaceInfo> wlan_interfaces_;
  std::map<std::u16string, WlanInterfaceEntry> interface_table_;
  bool available_ = true;
  std::vector<NetworkAdapterInfo> adapters_;
  std::atomic<bool> clock_synced_{false};
  std::atomic<bool> connected_{false};
  // The monitor's stop request belongs to its utility, so that tests may
  // make several; the monitor's pause waits on it through the clock.
  bool stopping() const;
  mutable std::mutex stop_mutex_;
  std::condition_variable_any stop_signal_;
  bool stop_requested_ = false; // guarded by stop_mutex_
  std::future<void> monitor_;
};

// A GET over plain HTTP or HTTPS with a 10-second limit: the status and the
// body, or nothing when the transfer failed. connect_to holds curl's
// "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" overrides (the http.connect_to
// setting), so that the clock's host goes where the other backend requests
// go.
struct CurlReply {
  long status = 0;
  std::string body;
};
std::optional<CurlReply> curl_get(const std::string& url, const std::vector<std::string>& connect_to = {});

// The first run of decimal digits of text; empty when it holds none.
std::string leading_digits(std::string_view text);

// "MM/DD/YYYY hh:mm:ss".
std::string format_system_time(const platform::SystemTime& time);

// The service's clock reply: decimal digits (blanks around allowed) of
// milliseconds since 1970 for a time from 2020-01-01 to 2100-01-01 UTC;
// nullopt for anything else.
std::optional<int64_t> parse_clock_reply(std::string_view body);

} // namespace virel
