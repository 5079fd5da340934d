// The network utility against a simulated machine: its WMI configuration
// read back through the adapter inventory, and its monitor against the
// testbed's backup service clock and an HTTPS resources host, on a fake
// clock.
#include "network/net_util.h"

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/app_environment.h"
#include "common/testing/fake_clock.h"
#include "common/tests/log_capture.h"
#include "platform/machine.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/refused_port.h"
#include "service/tests/http_test_support.h"
#include "testbed/backup_service/backup_service.h"
#include "testbed/backup_service/routed_https_server.h"

namespace virel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Equals -2147217407 as a signed number, the code seen in the log lines below; a WMI method that
// ran but returned a refusing value ends in it.
constexpr int32_t kWbemEFailed = static_cast<int32_t>(0x80041001);
constexpr int32_t kEFail = static_cast<int32_t>(0x80004005);
// 7 is the key in the WMI object path, 12 the interface number handed to the route tool. Being
// unequal, they expose a call that swaps the two.
constexpr int32_t kConfigIndex = 7;
constexpr uint32_t kInterfaceIndex = 12;
const std::u16string kMac = u"00:1A:2B:3C:4D:5E";

Json one_adapter() {
  return Json::parse(R"({"adapters": [
    {"name": "{A}", "index": 12, "config_index": 7, "description": "Realtek PCIe GbE", "mac": "00:1A:2B:3C:4D:5E",
     "dhcp": true, "ipv4": "10.0.0.9", "mask": "255.0.0.0", "gateway": "10.0.0.1", "dns": ["10.0.0.1"],
     "lease": {"ipv4": "10.0.0.50", "mask": "255.255.0.0", "gateway": "10.0.0.254", "dns": ["10.0.0.254"]}}]})");
}

// Tests write the machine's state as JSON, build a NetUtil, call it, and read results from the
// adapter inventory or from the same file, where the simulated machine records method calls and
// tool runs.
class NetUtilTest : public ::testing::Test {
protected:
  NetUtilTest() { testing_hooks::reset_is_winpe(); }
  ~NetUtilTest() override {
    // The destructor body runs before the members are destroyed, so the machine is detached while
    // its folder still exists.
    platform::set_machine(nullptr);
    testing_hooks::reset_is_winpe();
  }

  void write_state(const Json& state) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the folder becomes the current machine.
    std::ofstream(folder_ / "state.json") << state.dump();
    platform::set_machine_folder(folder_.string());
  }
  Json state() const {
    std::ifstream in(folder_ / "state.json");
    return Json::parse(in);
  }
  std::vector<std::string> method_calls() const {
    std::vector<std::string> names;
    const Json all = state();
    // On a const Json, operator[] with a missing key is undefined, so both keys are tested first;
    // a machine without recorded calls gives an empty list.
    if (all.contains("wmi") && all["wmi"].contains("method_calls")) {
      for (const auto& call : all["wmi"]["method_calls"]) names.push_back(call["method"]);
    }
    return names;
  }

  NetUtilSettings settings() {
    NetUtilSettings s;
    s.clock = &clock_;
    // Nothing answers there: the monitor's test fails at once.
    s.http.resources_host = refused_.host();
    return s;
  }

  // Runs work on a thread of its own while letting the fake time pass for
  // every wait that begins (the work's and the monitor's), until it is done.
  template <typename Work>
  auto drive(Work work) {
    // launch::async is required: a deferred task would start only inside get(), and the loop below
    // would never see it ready.
    auto done = std::async(std::launch::async, std::move(work));
    while (done.wait_for(0ms) != std::future_status::ready) clock_.advance_to_next_wait(20ms);
    return done.get();
  }
  void destroy(std::unique_ptr<NetUtil>& util) {
    drive([&] { util.reset(); });
  }

  // Ended before anything else goes, also when a test failed midway.
  void TearDown() override {
    if (util_) destroy(util_);
  }

  // Members are destroyed in reverse order, so util_ would outlive temp_; TearDown therefore ends
  // the utility first. clock_ stands before util_ because the settings hold a pointer to it, and
  // folder_ after temp_, from which it is initialised.
  FakeClock clock_;
  testing::RefusedPort refused_;
  std::unique_ptr<NetUtil> util_;
  testing::TempFolder temp_{"dxq-netutil-"};
  const fs::path folder_ = temp_.path();
};

// A failed connect is the silent case: the utility is just as unavailable, but none of the error
// lines is logged.
TEST_F(NetUtilTest, UnusableWmiOrNoAdaptersLeaveTheUtilityUnavailable) {
  struct Case {
    const char* fault; // the wmi operation scripted to fail; "" for none
    bool adapters;
    const char* line; // the construction's error, "" for none
  };
  const Case cases[] = {
      {"locator", true, "Attaching to CLSID_WbemLocator failed. Net config utility unavailable"},
      {"connect", true, ""},
      {"proxy_blanket", true, "CoSetProxyBlanket call failed. Net config utility unavailable"},
      {"", false, "Must have 1 or more network adapters. Net config utility unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + (c.adapters ? "" : " no adapters"));
    Json state = c.adapters ? one_adapter() : Json::object();
    if (*c.fault) state["faults"] = {{{"interface", "wmi"}, {"operation", c.fault}, {"error", -2147217405}}};
    write_state(state);
    testing::LogCapture log;
    util_ = std::make_unique<NetUtil>(settings());
    EXPECT_FALSE(util_->available());
    if (*c.line) {
      EXPECT_EQ(log.count(c.line), 1u) << log.text();
    }
    // The three messages share this ending, so counting it shows that no second cause was logged
    // beside the expected one.
    EXPECT_EQ(log.count("Net config utility unavailable"), *c.line ? 1u : 0u);
    const std::u16string address = u"10.1.1.1";
    EXPECT_EQ(util_->enable_static(kConfigIndex, address, u"255.0.0.0"), kEFail);
    EXPECT_EQ(util_->set_gateways(kInterfaceIndex, kConfigIndex, address), kEFail);
    EXPECT_EQ(util_->set_dns_servers(kConfigIndex, address, std::nullopt), kEFail);
    EXPECT_EQ(util_->renew_dhcp_lease(kConfigIndex), kEFail);
    EXPECT_EQ(util_->enable_dhcp(kInterfaceIndex, kConfigIndex), kEFail);
    if (c.adapters) {
      EXPECT_EQ(util_->find_adapter_index(kMac), std::nullopt);
    }
    // The monitor runs all the same: its pause begins.
    EXPECT_TRUE(clock_.advance_to_next_wait());
    destroy(util_);
    // Neither a WMI method nor the route tool has run, so the refused calls returned before
    // touching the machine.
    EXPECT_TRUE(method_calls().empty());
    EXPECT_FALSE(this->state().contains("system_tool_runs"));
  }
}

// Each step starts from the state the one before left, so the order matters: enable_static turns
// DHCP off, and the refused renewal further down depends on it.
TEST_F(NetUtilTest, StaticAddressGatewayAndRenewalReadBackThroughTheInventory) {
  write_state(one_adapter());
  util_ = std::make_unique<NetUtil>(settings());
  ASSERT_TRUE(util_->available());
  ASSERT_EQ(util_->find_adapter_index(kMac), kConfigIndex);

  EXPECT_EQ(util_->enable_static(kConfigIndex, u"192.168.5.7", u"255.255.255.0"), 0);
  auto adapters = get_network_adapters();
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0].ip_address, "192.168.5.7");
  EXPECT_EQ(adapters[0].subnet_mask, "255.255.255.0");
  EXPECT_FALSE(adapters[0].dhcp_enabled);

  EXPECT_EQ(util_->set_gateways(kInterfaceIndex, kConfigIndex, u"192.168.5.1"), 0);
  EXPECT_EQ(get_network_adapters()[0].gateway, "192.168.5.1");
  EXPECT_EQ(state()["system_tool_runs"], Json::array({{"route", "delete", "0.0.0.0", "IF", "12"}}));

  // A failed route deletion is logged and the gateway is still set.
  Json with_fault = state();
  // Built on the machine's current state and not on one_adapter(), so the static address survives;
  // the running utility meets the fault at its next call.
  with_fault["faults"] = {{{"interface", "tool"}, {"operation", "route"}, {"error", 1}}};
  write_state(with_fault);
  {
    testing::LogCapture log;
    EXPECT_EQ(util_->set_gateways(kInterfaceIndex, kConfigIndex, u"192.168.5.254"), 0);
    EXPECT_EQ(log.count("SetGateway Not able to clear routes"), 1u);
  }
  EXPECT_EQ(get_network_adapters()[0].gateway, "192.168.5.254");

  // Renewal needs DHCP; once it is on, the lease's address arrives.
  EXPECT_EQ(util_->renew_dhcp_lease(kConfigIndex), kWbemEFailed);
  Json dhcp = state();
  dhcp["adapters"][0]["dhcp"] = true;
  write_state(dhcp);
  EXPECT_EQ(util_->renew_dhcp_lease(kConfigIndex), 0);
  EXPECT_EQ(get_network_adapters()[0].ip_address, "10.0.0.50");
  destroy(util_);
}

TEST_F(NetUtilTest, DnsServerTable) {
  struct Case {
    std::optional<std::u16string> first, second;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {u"1.1.1.1", u"8.8.4.4", {"1.1.1.1", "8.8.4.4"}},
      {u"", u"8.8.4.4", {"8.8.4.4"}},
      {std::nullopt, u"8.8.4.4", {"8.8.4.4"}},
      {u"1.1.1.1", std::nullopt, {"1.1.1.1"}},
      {std::nullopt, std::nullopt, {}},
      {u"", u"", {}},
  };
  write_state(one_adapter());
  util_ = std::make_unique<NetUtil>(settings());
  for (const auto& c : cases) {
    EXPECT_EQ(util_->set_dns_servers(kConfigIndex, c.first, c.second), 0);
    EXPECT_EQ(get_network_adapters()[0].dns_servers, c.expected);
  }
  destroy(util_);
}

// A refused method is itself recorded, but nothing after it: a refusal at SetGateways leaves two
// names, and EnableDHCP is not reached.
TEST_F(NetUtilTest, EnableDhcpRunsItsStepsInOrderAndStopsAtTheFirstRefusal) {
  struct Case {
    const char* refused; // the method whose ReturnValue is scripted to fail
    int32_t result;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> all = {"SetDNSServerSearchOrder", "SetGateways", "EnableDHCP", "RenewDHCPLease"};
  const Case cases[] = {
      {"", 0, all},
      {"SetDNSServerSearchOrder", kWbemEFailed, {"SetDNSServerSearchOrder"}},
      {"SetGateways", kWbemEFailed, {"SetDNSServerSearchOrder", "SetGateways"}},
      {"EnableDHCP", kWbemEFailed, {"SetDNSServerSearchOrder", "SetGateways", "EnableDHCP"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    Json state = one_adapter();
    state["adapters"][0]["dhcp"] = false;
    // 84 is neither 0 nor 1, so the method counts as refused and the caller gets kWbemEFailed, not
    // 84.
    if (*c.refused) state["wmi"] = {{"return_values", {{c.refused, 84}}}};
    write_state(state);
    util_ = std::make_unique<NetUtil>(settings());
    EXPECT_EQ(drive([&] { return util_->enable_dhcp(kInterfaceIndex, kConfigIndex); }), c.result);
    destroy(util_);
    EXPECT_EQ(method_calls(), c.calls);
    if (!*c.refused) {
      const auto adapter = get_network_adapters()[0];
      EXPECT_TRUE(adapter.dhcp_enabled);
      EXPECT_EQ(adapter.ip_address, "10.0.0.50");
      EXPECT_EQ(adapter.gateway, "10.0.0.254");
      EXPECT_EQ(adapter.dns_servers, std::vector<std::string>{"10.0.0.254"});
      // The pause before EnableDHCP.
      const auto sleeps = clock_.sleeps();
      // The monitor waits on the same clock, so the pause is looked for anywhere in the list.
      EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 500ms), sleeps.end());
    }
  }
}

TEST_F(NetUtilTest, OnlyReturnValuesZeroAndOneSucceed) {
  struct Case {
    std::optional<int64_t> scripted;
    const char16_t* mask;
    int32_t result;
    const char* address_after;
  };
  const Case cases[] = {
      {std::nullopt, u"255.255.0.0", 0, "10.1.2.3"},
      {1, u"255.255.0.0", 0, "10.1.2.3"},
      {std::nullopt, u"255.0.255.0", kWbemEFailed, "10.0.0.9"}, // 66: a bad mask
  };
  for (const auto& c : cases) {
    Json state = one_adapter();
    if (c.scripted) state["wmi"] = {{"return_values", {{"EnableStatic", *c.scripted}}}};
    write_state(state);
    util_ = std::make_unique<NetUtil>(settings());
    testing::LogCapture log;
    EXPECT_EQ(util_->enable_static(kConfigIndex, u"10.1.2.3", c.mask), c.result);
    EXPECT_EQ(get_network_adapters()[0].ip_address, c.address_after);
    const size_t lines = log.count(
        "COM Call failed | Class := Win32_NetworkAdapterConfiguration.Index=7 | Method := EnableStatic | Reason := "
        "ReturnValue 66 | Code := -2147217407");
    EXPECT_EQ(lines, c.result == 0 ? 0u : 1u) << log.text();
    destroy(util_);
  }
}

TEST_F(NetUtilTest, UnknownMacFindsNothingAndFailedExecutionIsLoggedWithItsReason) {
  Json state = one_adapter();
  state["wmi"] = {{"call_status_polls", 3}};
  write_state(state);
  util_ = std::make_unique<NetUtil>(settings());
  EXPECT_EQ(util_->find_adapter_index(u"00:00:00:00:00:01"), std::nullopt);
  EXPECT_EQ(this->state()["adapters"], one_adapter()["adapters"]);

  // The call status is asked again every 500 ms until WMI has finished.
  const size_t before = clock_.sleeps().size();
  // Three scripted polls make this renewal wait on the fake clock, so it needs drive(), unlike the
  // direct renewals elsewhere.
  EXPECT_EQ(drive([&] { return util_->renew_dhcp_lease(kConfigIndex); }), 0);
  size_t wmi_pauses = 0;
  const auto sleeps = clock_.sleeps();
  for (size_t i = before; i < sleeps.size(); ++i) wmi_pauses += sleeps[i] == 500ms;
  EXPECT_EQ(wmi_pauses, 3u);

  state["faults"] = {{{"interface", "wmi"}, {"operation", "exec_method"}, {"error", -2147217406}}};
  write_state(state);
  testing::LogCapture log;
  // An execution error is passed on unchanged, unlike a refusing return value. The call ends
  // without the clock being advanced, so no status is polled although three polls are still
  // scripted.
  EXPECT_EQ(util_->renew_dhcp_lease(kConfigIndex), -2147217406);
  EXPECT_EQ(log.count("COM Call failed | Class := Win32_NetworkAdapterConfiguration.Index=7 | Method := "
                      "RenewDHCPLease | Reason := Object cannot be found. | Code := -2147217406"),
            1u)
      << log.text();
  // The array executor logs no failed execution.
  EXPECT_EQ(util_->enable_static(kConfigIndex, u"10.1.2.3", u"255.0.0.0"), -2147217406);
  EXPECT_EQ(log.count("COM Call failed"), 1u);
  destroy(util_);
}

} // namespace
} // namespace virel
