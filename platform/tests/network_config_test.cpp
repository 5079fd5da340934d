/*
 * Drives the network configuration, system tool and clock calls of the simulated machine and
 * compares the answers with the ones expected of Windows. A test builds a JSON state, with any
 * faults or scripted return values in it, and writes it to state.json before it makes a machine
 * over that folder. The network tests then read the same file back to see what a call changed, so
 * the file is the shared state between test and machine. The clock test puts a fixed time in place
 * of the host's, so that it can compare times exactly.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/machine.h"
#include "platform/sim_machine.h"
#include "platform/testing/temp_folder.h"
#include "platform/win_error.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kCim = "\\\\.\\ROOT\\CIMV2";
constexpr const char* kConfigClass = "Win32_NetworkAdapterConfiguration";

// The WMI methods used here take addresses as string arrays, so even a single address is wrapped
// in a list.
WmiValue texts(std::vector<std::string> values) {
  WmiValue value;
  value.vt = kVtArrayBstr;
  value.texts = std::move(values);
  return value;
}

// A parameter that is passed but null. This differs from leaving it out: the cases below use it to
// clear the gateway and the DNS servers.
WmiValue null_value() {
  WmiValue value;
  value.vt = kVtNull;
  return value;
}

class SimNetworkConfigTest : public ::testing::Test {
protected:
  // Overwrites state.json, so changes and recorded calls from an earlier machine are gone. The
  // stream closes at the end of the statement, before the machine is made.
  std::shared_ptr<const Machine> machine(const Json& state) {
    std::ofstream(folder_ / "state.json") << state.dump();
    return make_sim_machine(folder_);
  }
  // Parses the file again on each call, so it shows what the machine last stored and not what the
  // test passed in.
  Json state() const {
    std::ifstream in(folder_ / "state.json");
    return Json::parse(in);
  }
  // n is the place in the list, counted from 0. It is neither the adapter's "index" nor its
  // "config_index".
  Json adapter(size_t n) const { return state()["adapters"][n]; }

  // Connects and expects all three steps to succeed. The checks are EXPECT and not ASSERT because
  // an ASSERT can only be used in a function that returns void.
  std::unique_ptr<WmiServices> services(const Machine& m) {
    WmiConnection connection;
    m.connect_wmi(kCim, connection);
    EXPECT_EQ(connection.locator_result, 0);
    EXPECT_EQ(connection.connect_result, 0);
    EXPECT_EQ(connection.proxy_blanket_result, 0);
    return std::move(connection.services);
  }

  // The values are chosen so that a mix-up shows: the first adapter has index 12 but config index
  // 7, and its lease differs from its present address, mask and gateway. The second has no config
  // index, DHCP flag, gateway or lease.
  static Json two_adapters() {
    return Json::parse(R"({"adapters": [
      {"name": "{A}", "index": 12, "config_index": 7, "mac": "00:1A:2B:3C:4D:5E", "dhcp": true,
       "ipv4": "10.0.0.9", "mask": "255.0.0.0", "gateway": "10.0.0.1", "dns": ["10.0.0.1"],
       "lease": {"ipv4": "10.0.0.50", "mask": "255.255.0.0", "gateway": "10.0.0.254"}},
      {"name": "{B}", "index": 13, "mac": "00:1A:2B:3C:4D:5F", "ipv4": "192.168.1.2", "mask": "255.255.255.0"}]})");
  }

  virel::testing::TempFolder temp_{"dxq-netcfg-"};
  const fs::path folder_ = temp_.path();
};

TEST_F(SimNetworkConfigTest, EachConnectionStepCanBeScriptedToFail) {
  struct Case {
    const char* operation;
    // Points at the result that must carry the scripted error, so that one loop can check three
    // different fields.
    int32_t WmiConnection::*field;
    bool services_left;
  };
  const Case cases[] = {
      {"locator", &WmiConnection::locator_result, false},
      {"connect", &WmiConnection::connect_result, false},
      {"proxy_blanket", &WmiConnection::proxy_blanket_result, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    Json state = two_adapters();
    // The outermost braces make an array and the next ones an object, so this is a list with one
    // fault in it.
    state["faults"] = {{{"interface", "wmi"}, {"operation", c.operation}, {"error", -2147217405}}};
    auto m = machine(state);
    WmiConnection connection;
    m->connect_wmi(kCim, connection);
    EXPECT_EQ(connection.*c.field, -2147217405);
    // A failure to locate or connect leaves no services, but a failed proxy blanket does. A caller
    // therefore can't take a non-null pointer as proof that all steps worked.
    ASSERT_EQ(connection.services != nullptr, c.services_left);
    if (connection.services) {
      // Without proxy security every call is refused.
      std::vector<WmiObject> objects;
      EXPECT_EQ(connection.services->exec_query(
                    "SELECT * from Win32_NetworkAdapter where MACAddress='00:1A:2B:3C:4D:5E'", objects),
                kWbemEAccessDenied);
    }
  }
  // Another namespace does not exist here; the host has no WMI at all.
  WmiConnection other;
  machine(two_adapters())->connect_wmi("\\\\.\\ROOT\\Other", other);
  EXPECT_EQ(other.connect_result, kWbemEInvalidNamespace);
  WmiConnection host;
  make_host_machine()->connect_wmi(kCim, host);
  EXPECT_EQ(host.locator_result, kRegdbEClassNotReg);
  EXPECT_EQ(host.services, nullptr);
}

TEST_F(SimNetworkConfigTest, QueriesFindTheAdapterByMacAndItsConfiguration) {
  auto m = machine(two_adapters());
  auto wmi = services(*m);
  std::vector<WmiObject> objects;
  // WQL compares strings without regard to case.
  ASSERT_EQ(wmi->exec_query("SELECT * from Win32_NetworkAdapter where MACAddress='00:1a:2b:3c:4d:5e'", objects), 0);
  ASSERT_EQ(objects.size(), 1u);
  // The device ID is the config index 7, not the index 12. The same number then leads to the
  // configuration object through the association query.
  EXPECT_EQ(objects[0]["DeviceID"].text, "7");
  ASSERT_EQ(wmi->exec_query("ASSOCIATORS OF {Win32_NetworkAdapter.DeviceID='7'} where AssocClass = "
                            "Win32_NetworkAdapterSetting ",
                            objects),
            0);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["Index"].vt, kVtI4);
  EXPECT_EQ(objects[0]["Index"].number, 7);
  // The second adapter's config index is its place in the list.
  ASSERT_EQ(wmi->exec_query("SELECT * from Win32_NetworkAdapter where MACAddress='00:1A:2B:3C:4D:5F'", objects), 0);
  ASSERT_EQ(objects.size(), 1u);
  // Places are counted from 1 here, so the second adapter gets 2; its own "index" is 13.
  EXPECT_EQ(objects[0]["DeviceID"].text, "2");
  ASSERT_EQ(wmi->exec_query("SELECT * from Win32_NetworkAdapter where MACAddress='00:00:00:00:00:00'", objects), 0);
  EXPECT_TRUE(objects.empty());
  EXPECT_EQ(wmi->exec_query("SELECT Name FROM Win32_Process", objects), kWbemEInvalidQuery);
}

TEST_F(SimNetworkConfigTest, MethodsChangeTheAdapterAndAnswerAsWindows) {
  struct Case {
    const char* method;
    std::vector<std::pair<std::string, WmiValue>> parameters;
    int64_t return_value;
    Json expected; // keys of the first adapter afterwards; null: absent
  };
  const std::vector<Case> cases = {
      {"EnableStatic",
       {{"IPAddress", texts({"10.1.2.3"})}, {"SubnetMask", texts({"255.255.0.0"})}},
       0,
       {{"ipv4", "10.1.2.3"}, {"mask", "255.255.0.0"}, {"dhcp", false}}},
      {"EnableStatic",
       {{"IPAddress", texts({"10.1.2.3"})}, {"SubnetMask", texts({"255.0.255.0"})}},
       66,
       {{"ipv4", "10.0.0.9"}, {"dhcp", true}}},
      {"EnableStatic",
       {{"IPAddress", texts({"10.1.2"})}, {"SubnetMask", texts({"255.0.0.0"})}},
       70,
       {{"ipv4", "10.0.0.9"}}},
      {"SetGateways", {{"DefaultIPGateway", texts({"10.9.9.9"})}}, 0, {{"gateway", "10.9.9.9"}}},
      {"SetGateways", {{"DefaultIPGateway", texts({"bad"})}}, 71, {{"gateway", "10.0.0.1"}}},
      {"SetGateways", {{"DefaultIPGateway", null_value()}}, 0, {{"gateway", nullptr}}},
      {"SetDNSServerSearchOrder",
       {{"DNSServerSearchOrder", texts({"1.1.1.1", "8.8.8.8"})}},
       0,
       {{"dns", {"1.1.1.1", "8.8.8.8"}}}},
      {"SetDNSServerSearchOrder", {{"DNSServerSearchOrder", null_value()}}, 0, {{"dns", Json::array()}}},
      {"RenewDHCPLease", {}, 0, {{"ipv4", "10.0.0.50"}, {"mask", "255.255.0.0"}, {"gateway", "10.0.0.254"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.expected.dump());
    // Each case starts from the same two adapters, so no row depends on the one before it.
    auto m = machine(two_adapters());
    auto outcome =
        services(*m)->exec_method(kConfigClass, "Win32_NetworkAdapterConfiguration.Index=7", c.method, c.parameters);
    ASSERT_EQ(outcome.step, WmiMethodStep::done);
    // Two answers have to be told apart: result says whether the call itself worked, return_value
    // what the method said. A bad mask still ends with step done and result 0, and just the return
    // value of 66 shows the refusal.
    EXPECT_EQ(outcome.result, 0);
    ASSERT_TRUE(outcome.return_value);
    EXPECT_EQ(outcome.return_value->number, c.return_value);
    const Json changed = adapter(0);
    for (const auto& [key, value] : c.expected.items()) {
      // Null in the table means that the key is gone. Clearing the gateway removes its key, while
      // clearing the DNS servers leaves an empty array.
      if (value.is_null()) {
        EXPECT_FALSE(changed.contains(key)) << key;
      } else {
        // A missing key reads as null, so it fails the comparison with its name shown instead of
        // throwing.
        EXPECT_EQ(changed.value(key, Json()), value) << key;
      }
    }
    EXPECT_EQ(adapter(1), two_adapters()["adapters"][1]); // the other adapter is untouched
  }
}

TEST_F(SimNetworkConfigTest, RenewalWithoutDhcpFailsAndScriptedReturnValuesDecideTheChange) {
  Json state = two_adapters();
  auto m = machine(state);
  auto outcome =
      services(*m)->exec_method(kConfigClass, "Win32_NetworkAdapterConfiguration.Index=2", "RenewDHCPLease", {});
  // Index 2 is the second adapter, whose state has no "dhcp" entry, so there is no lease to renew.
  EXPECT_EQ(outcome.return_value->number, 82);

  // 1 (reboot needed) still changes the adapter; 66 changes nothing.
  for (int64_t scripted : {1, 66}) {
    state["wmi"] = {{"return_values", {{"EnableStatic", scripted}}}, {"call_status_polls", 2}};
    m = machine(state);
    outcome = services(*m)->exec_method(kConfigClass, "Win32_NetworkAdapterConfiguration.Index=7", "EnableStatic",
                                        {{"IPAddress", texts({"10.1.2.3"})}, {"SubnetMask", texts({"255.0.0.0"})}});
    EXPECT_EQ(outcome.return_value->number, scripted);
    EXPECT_EQ(outcome.pending_status_polls, 2u);
    EXPECT_EQ(adapter(0)["ipv4"], scripted == 1 ? "10.1.2.3" : "10.0.0.9");
    // The machine records its method calls in the state. Since machine() rewrote the file for this
    // round, exactly one call is expected.
    const Json calls = this->state()["wmi"]["method_calls"];
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["method"], "EnableStatic");
    EXPECT_EQ(calls[0]["parameters"]["IPAddress"], Json({"10.1.2.3"}));
  }
}

TEST_F(SimNetworkConfigTest, MethodStepsFailWhereWindowsWould) {
  struct Case {
    const char* fault; // scripted wmi operation, or "" for none
    std::string class_name, path, method;
    std::vector<std::pair<std::string, WmiValue>> parameters;
    WmiMethodStep step;
    int32_t result;
  };
  const std::string path = "Win32_NetworkAdapterConfiguration.Index=7";
  // The rows come in pairs for the four steps, in the order they run: first a scripted fault with
  // error 5, then a request that is wrong at that step. The wrong requests are an unknown class,
  // method and parameter, and an index 99 that no adapter has.
  const std::vector<Case> cases = {
      {"get_object", kConfigClass, path, "EnableDHCP", {}, WmiMethodStep::get_object, 5},
      {"", "Win32_Nothing", path, "EnableDHCP", {}, WmiMethodStep::get_object, kWbemEInvalidClass},
      {"get_method", kConfigClass, path, "EnableDHCP", {}, WmiMethodStep::get_method, 5},
      {"", kConfigClass, path, "Reboot", {}, WmiMethodStep::get_method, kWbemEInvalidMethod},
      {"put", kConfigClass, path, "SetGateways", {{"DefaultIPGateway", null_value()}}, WmiMethodStep::put, 5},
      {"", kConfigClass, path, "SetGateways", {{"Metric", null_value()}}, WmiMethodStep::put, kWbemENotFoundResult},
      {"exec_method", kConfigClass, path, "EnableDHCP", {}, WmiMethodStep::exec_method, 5},
      {"",
       kConfigClass,
       "Win32_NetworkAdapterConfiguration.Index=99",
       "EnableDHCP",
       {},
       WmiMethodStep::exec_method,
       kWbemENotFoundResult},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.fault);
    Json state = two_adapters();
    // An empty string begins with the terminating zero, so those rows run without a fault.
    if (*c.fault) state["faults"] = {{{"interface", "wmi"}, {"operation", c.fault}, {"error", 5}}};
    auto m = machine(state);
    auto outcome = services(*m)->exec_method(c.class_name, c.path, c.method, c.parameters);
    EXPECT_EQ(outcome.step, c.step);
    EXPECT_EQ(outcome.result, c.result);
    // A call that stops at a step has no method return value, so callers must look at step before
    // they read it. The adapters must also be as they were.
    EXPECT_FALSE(outcome.return_value);
    EXPECT_EQ(this->state()["adapters"], two_adapters()["adapters"]);
  }
}

TEST_F(SimNetworkConfigTest, RouteStandInDropsTheDefaultGatewayOfThatInterface) {
  auto m = machine(two_adapters());
  std::string output;
  // Starts at 99, so that the 0 below must have been written by the call.
  uint32_t exit_code = 99;
  // The number after IF is matched with the adapter's "index" of 12, unlike the WMI paths, which
  // use the config index 7.
  ASSERT_TRUE(m->run_system_tool({"route", "delete", "0.0.0.0", "IF", "12"}, output, exit_code));
  EXPECT_EQ(exit_code, 0u);
  EXPECT_FALSE(adapter(0).contains("gateway"));
  // Nothing left to delete, another interface, another form: the tool's failure.
  for (const std::vector<std::string>& command : {std::vector<std::string>{"route", "delete", "0.0.0.0", "IF", "12"},
                                                  std::vector<std::string>{"route", "delete", "0.0.0.0", "IF", "77"},
                                                  std::vector<std::string>{"route", "print"}}) {
    // True says that the machine answered for this program, not that the tool succeeded; success
    // is in the exit code.
    ASSERT_TRUE(m->run_system_tool(command, output, exit_code));
    EXPECT_EQ(exit_code, 1u);
  }
  // One successful and three failed runs: failures are recorded as well.
  EXPECT_EQ(state()["system_tool_runs"].size(), 4u);
  EXPECT_EQ(state()["system_tool_runs"][0], Json({"route", "delete", "0.0.0.0", "IF", "12"}));
  // Other programs are the host's.
  EXPECT_FALSE(m->run_system_tool({"sh", "-c", "true"}, output, exit_code));
  EXPECT_FALSE(make_host_machine()->run_system_tool({"route", "print"}, output, exit_code));

  Json state = two_adapters();
  state["faults"] = {{{"interface", "tool"}, {"operation", "route"}, {"error", 5}}};
  m = machine(state);
  // The program is recognised in another case and with its extension. The scripted error becomes
  // the exit code, and the gateway stays because the fault takes the place of the deletion.
  ASSERT_TRUE(m->run_system_tool({"ROUTE.EXE", "delete", "0.0.0.0", "IF", "12"}, output, exit_code));
  EXPECT_EQ(exit_code, 5u);
  EXPECT_EQ(adapter(0)["gateway"], "10.0.0.1");
}

// Builds on the network fixture for its machine() helper. The host's time comes from host_now_, so
// a test moves the host's clock by changing that member.
class SystemClockTest : public SimNetworkConfigTest {
protected:
  void SetUp() override {
    // The function captures this fixture, so it must not stay installed after the test; TearDown
    // replaces it with an empty one.
    testing_hooks::set_host_wall_time_source([this] { return host_now_; });
  }
  void TearDown() override { testing_hooks::set_host_wall_time_source({}); }
  // 2024-02-29 23:59:58.750 UTC, a Thursday.
  WallTimePoint host_now_{std::chrono::milliseconds(1'709'251'198'750)};
};

TEST_F(SystemClockTest, SimulatedClockIsTheHostsPlusTheOffsetThatSettingChanges) {
  auto m = machine(Json::object());
  SystemTime now;
  ASSERT_EQ(m->get_system_time(now), 0);
  // The third field is the day of the week, counted from Sunday as 0, so Thursday is 4 and the day
  // of the month, 29, follows it. An empty state has no offset, so this is the host's time
  // unchanged.
  EXPECT_EQ(now, (SystemTime{2024, 2, 4, 29, 23, 59, 58, 750}));

  // Setting it keeps the difference to the host's clock, which moves on.
  ASSERT_EQ(m->set_system_time(SystemTime{2030, 1, 2, 1, 0, 0, 5, 0}), 0);
  // Two seconds pass on the host, so the machine's clock goes from second 5 to second 7 without
  // being set again.
  host_now_ += std::chrono::seconds(2);
  ASSERT_EQ(m->get_system_time(now), 0);
  EXPECT_EQ(now, (SystemTime{2030, 1, 2, 1, 0, 0, 7, 0}));
  // There is no month 13, so the time is refused as a whole.
  EXPECT_EQ(m->set_system_time(SystemTime{2030, 13, 0, 1, 0, 0, 0, 0}), kErrorInvalidParameter);

  Json state;
  state["faults"] = {{{"interface", "clock"}, {"operation", "set_time"}, {"error", 1314}}};
  m = machine(state);
  EXPECT_EQ(m->set_system_time(SystemTime{2030, 1, 2, 1, 0, 0, 5, 0}), 1314);

  // The host's clock is read, never set.
  auto host = make_host_machine();
  ASSERT_EQ(host->get_system_time(now), 0);
  // The host machine reads the replaced time source too, hence 2024, and the times set on the
  // simulated machines have not reached it.
  EXPECT_EQ(now.year, 2024);
  EXPECT_EQ(host->set_system_time(SystemTime{2030, 1, 2, 1, 0, 0, 5, 0}), kErrorPrivilegeNotHeld);
}

} // namespace
} // namespace platform
