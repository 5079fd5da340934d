// The network settings dialog's native side over a simulated machine, with
// no browser: what it asks of the system (the machine records every WMI
// method), the boxes it shows and the adapter JSON it hands the page.
#include "pages/dialogs/network_settings_page.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/tests/log_capture.h"
#include "ui/testing/test_navigator.h"
#include "common/text.h"
#include "common/testing/fake_clock.h"
#include "network/net_util.h"
#include "platform/machine.h"
#include "platform/testing/refused_port.h"
#include "platform/testing/temp_folder.h"

namespace vrui::pages {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Must stay equal to the "mac" of wired_adapter, by which the dialog finds the adapter.
constexpr const char16_t* kWiredMac = u"00:1A:2B:3C:4D:5E";

// One adapter as the simulated machine's state file describes it; the tests vary only the DHCP
// flag and the DNS list. Type 6 and status 5 are what the JSON test expects to see as "Ethernet
// 802.3" and "Not Connected".
json wired_adapter(bool dhcp, json dns) {
  return {{"name", "{11111111-0000-4E5F-8A9B-00C0FFEE0101}"},
          {"index", 12},
          {"config_index", 7},
          {"type", 6},
          {"status", 5},
          {"description", "Intel Ethernet Connection I219-LM"},
          {"mac", "00:1A:2B:3C:4D:5E"},
          {"dhcp", dhcp},
          {"ipv4", "10.0.0.9"},
          {"mask", "255.0.0.0"},
          {"gateway", "10.0.0.1"},
          {"dns", std::move(dns)}};
}

// Runs the dialog over a machine whose state is a JSON file in a temporary folder. A test calls
// start() with a state, usually refreshes the adapters, calls the dialog, and then reads the
// outcome from method_calls() and boxes(). A test that starts more than once calls stop_net()
// before each start.
class NetworkSettingsPageTest : public ::testing::Test {
protected:
  // The utility has to be gone before the machine it was started on is taken away.
  ~NetworkSettingsPageTest() override {
    stop_net();
    platform::set_machine(nullptr);
  }

  // The monitor's pause waits on the fake clock: time passes for it until
  // the utility has gone.
  void stop_net() {
    // The dialog was given the same shared pointer, so it goes first: net_.reset() ends the
    // utility only if it drops the last owner.
    dialog_.reset();
    if (!net_) return;
    // The reset waits for the monitor, which itself waits on the fake clock. It therefore runs on
    // a second thread while this one moves the clock; on a single thread it would never return.
    auto done = std::async(std::launch::async, [this] { net_.reset(); });
    while (done.wait_for(0ms) != std::future_status::ready) clock_.advance_to_next_wait(20ms);
  }

  // The order matters: the state file is written and closed at the end of its statement, then the
  // machine is pointed at the folder, and only then is the utility built on it.
  NetworkManager& start(const json& state) {
    std::ofstream(folder_ / "state.json") << state.dump();
    platform::set_machine_folder(folder_.string());
    virel::NetUtilSettings settings;
    settings.clock = &clock_;
    settings.http.resources_host = refused_.host();
    settings.wmi_pause = 0ms;
    net_ = std::make_shared<virel::NetUtil>(settings);
    dialog_ = std::make_unique<NetworkManager>(net_, navigator_, nullptr);
    return *dialog_;
  }
  // The machine writes its calls back into the state file, so the file is read anew each time. The
  // names keep the order of the calls, which lets tests compare whole sequences; no record at all
  // gives an empty list.
  std::vector<std::string> method_calls() const {
    std::ifstream in(folder_ / "state.json");
    const json state = json::parse(in);
    std::vector<std::string> names;
    if (state.contains("wmi") && state["wmi"].contains("method_calls")) {
      for (const auto& call : state["wmi"]["method_calls"]) names.push_back(call["method"]);
    }
    return names;
  }
  // Empties the navigator's list as it reads it, so each call returns only the boxes shown since
  // the one before. The tests that loop over cases depend on this.
  std::vector<std::u16string> boxes() {
    std::vector<std::u16string> texts;
    for (const auto& box : navigator_.boxes) texts.push_back(box.text);
    navigator_.boxes.clear();
    return texts;
  }

  // The order of declaration counts: the queue is built from the clock and the navigator from the
  // queue. Destruction runs in reverse, so the dialog and the utility go before the clock and
  // navigator they use.
  virel::FakeClock clock_;
  virel::testing::RefusedPort refused_;
  virel::testing::TempFolder temp_{"dxq-network-page-"};
  const fs::path folder_ = temp_.path();
  UiQueue queue_{clock_};
  testing::TestNavigator navigator_{queue_};
  std::shared_ptr<virel::NetUtil> net_;
  std::unique_ptr<NetworkManager> dialog_;
};

TEST_F(NetworkSettingsPageTest, AdapterJsonOfADormantAdapterWithOneDnsServer) {
  NetworkManager& dialog = start({{"adapters", {wired_adapter(true, {"10.0.0.1"})}}});
  ASSERT_TRUE(net_->refresh_adapters());
  // Both sides are compared as parsed JSON, so key order and spacing do not matter. The flags are
  // expected as the texts "true" and "false", and the absent second DNS server as an empty text,
  // not a missing key.
  const json sent = json::parse(dialog.adapter_json(net_->adapters().at(0)));
  EXPECT_EQ(sent, json::parse(R"({"mac_addr": "00:1A:2B:3C:4D:5E", "friendly_name": "Intel Ethernet Connection I219-LM",
    "conx_status": "false", "status": "Not Connected", "dhcp_enabled": "true", "dhcp_txt": "DHCP Enabled",
    "if_type": "Ethernet 802.3", "ip_addr": "10.0.0.9", "subnet": "255.0.0.0", "gateway": "10.0.0.1",
    "dns_1": "10.0.0.1", "dns_2": ""})"));
}

TEST_F(NetworkSettingsPageTest, MacsThatNameNoAdapterChangeNothing) {
  NetworkManager& dialog = start({{"adapters", {wired_adapter(false, {"10.0.0.1"})}}});
  // With the list filled, the refusals below come from the MAC and not from an empty list.
  ASSERT_TRUE(net_->refresh_adapters());
  // The MAC is compared exactly: another case is another adapter.
  for (const std::u16string mac : {u"00:00:00:00:00:01", u"00:1a:2b:3c:4d:5e", u""}) {
    SCOPED_TRACE(virel::to_utf8(mac));
    EXPECT_FALSE(dialog.getAdapterData(mac));
    EXPECT_FALSE(dialog.enableDHCP(mac));
    EXPECT_FALSE(dialog.enableStatic(mac, u"10.0.0.20", u"255.0.0.0"));
    EXPECT_FALSE(dialog.setGateway(mac, u"10.0.0.1"));
    EXPECT_FALSE(dialog.setDNS(mac, u"10.0.0.1", u""));
    EXPECT_FALSE(dialog.renewDHCPLease(mac));
    EXPECT_FALSE(dialog.reScanWifiNetworks(mac));
    EXPECT_FALSE(dialog.connectToWifiNetwork(mac, 0, u"", u"open", u"none", 0));
    EXPECT_TRUE(boxes().empty());
    // The three steps together report their failure as any other.
    EXPECT_FALSE(dialog.setStaticConfig(mac, u"10.0.0.20", u"255.0.0.0", u"10.0.0.1", u"10.0.0.1", u""));
    EXPECT_EQ(boxes(), std::vector<std::u16string>{u"Action Failed"});
  }
  // Checked once for all three MACs, as the machine was started once and its record adds up.
  EXPECT_TRUE(method_calls().empty());
}

// A refused call is recorded too, so each expected list ends with the refused method: with
// SetGateways refused it is EnableStatic, SetGateways, and SetDNSServerSearchOrder is never
// reached.
TEST_F(NetworkSettingsPageTest, StaticSettingsStopAtTheFirstRefusedStep) {
  struct Case {
    const char* refused; // the WMI method scripted to refuse, "" for none
    std::vector<std::string> calls;
    const char* line;
    std::u16string box;
  };
  const Case cases[] = {
      {"",
       {"EnableStatic", "SetGateways", "SetDNSServerSearchOrder"},
       "Applying static config completed successfully.",
       u"Operation finished!"},
      {"EnableStatic", {"EnableStatic"}, "Applying static config failed.", u"Action Failed"},
      {"SetGateways", {"EnableStatic", "SetGateways"}, "Applying static config failed.", u"Action Failed"},
      {"SetDNSServerSearchOrder",
       {"EnableStatic", "SetGateways", "SetDNSServerSearchOrder"},
       "Applying static config failed.",
       u"Action Failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    json state = {{"adapters", {wired_adapter(false, {"10.0.0.1"})}}};
    // The value 70 makes the named method fail. The empty name leaves the script out, so that all
    // three steps succeed.
    if (*c.refused) state["wmi"] = {{"return_values", {{c.refused, 70}}}};
    // Without this, start() would replace the previous utility itself, on a thread where nothing
    // moves the clock its monitor waits on. In the first round there is none yet and the call does
    // nothing.
    stop_net();
    NetworkManager& dialog = start(state);
    ASSERT_TRUE(net_->refresh_adapters());
    virel::testing::LogCapture log;
    EXPECT_EQ(dialog.setStaticConfig(kWiredMac, u"10.0.0.20", u"255.0.0.0", u"10.0.0.254", u"10.0.0.1", u"9.9.9.9"),
              *c.refused == '\0');
    EXPECT_EQ(method_calls(), c.calls);
    EXPECT_GT(log.count(c.line), 0u) << log.text();
    EXPECT_EQ(boxes(), std::vector<std::u16string>{c.box});
  }
}

TEST_F(NetworkSettingsPageTest, DhcpIsAskedForOnlyWhenItIsOff) {
  struct Case {
    bool dhcp;
    std::vector<std::string> calls;
    std::vector<std::u16string> boxes;
  };
  // With DHCP already on, the call succeeds without any WMI method or box. With it off, the DNS
  // and gateway calls come before EnableDHCP, and the lease is renewed last.
  const Case cases[] = {
      {true, {}, {}},
      {false, {"SetDNSServerSearchOrder", "SetGateways", "EnableDHCP", "RenewDHCPLease"}, {u"Operation finished!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dhcp);
    stop_net();
    NetworkManager& dialog = start({{"adapters", {wired_adapter(c.dhcp, json::array())}}});
    ASSERT_TRUE(net_->refresh_adapters());
    EXPECT_TRUE(dialog.enableDHCP(kWiredMac));
    EXPECT_EQ(method_calls(), c.calls);
    EXPECT_EQ(boxes(), c.boxes);
  }
}

TEST_F(NetworkSettingsPageTest, NoAdaptersAbortTheList) {
  // An empty state describes no adapters at all.
  NetworkManager& dialog = start(json::object());
  virel::testing::LogCapture log;
  dialog.collectSysAdapters();
  EXPECT_GT(log.count("Operation aborted: initAdapterList failed"), 0u) << log.text();
  EXPECT_EQ(boxes(), std::vector<std::u16string>{u"Operation aborted!"});

  // Without the utility every method reports a failure.
  NetworkManager without(nullptr, navigator_, nullptr);
  without.collectSysAdapters();
  // The earlier box was removed when it was read, so this one comes from the dialog without a
  // utility.
  EXPECT_EQ(boxes(), std::vector<std::u16string>{u"Operation aborted!"});
  EXPECT_FALSE(without.enableDHCP(kWiredMac));
  EXPECT_FALSE(without.reScanWifiNetworks(kWiredMac));
}

TEST(StaticSettingsProblemTest, TheFirstFieldThatIsNoAddressAndWhy) {
  using F = StaticSettingsProblem::Field;
  using R = StaticSettingsProblem::Reason;
  struct Case {
    std::u16string address, mask, gateway, first, second;
    std::optional<StaticSettingsProblem> problem;
  };
  const Case cases[] = {
      {u"10.0.0.20", u"255.0.0.0", u"10.0.0.1", u"10.0.0.1", u"", std::nullopt},
      {u"10.0.0.20", u"255.255.255.252", u"", u"", u"", std::nullopt}, // gateway and DNS may stay empty
      {u"0.0.0.0", u"255.255.255.255", u"", u"", u"", std::nullopt},
      {u"", u"", u"", u"", u"", StaticSettingsProblem{F::address, R::empty}},
      {u"abc", u"255.0.0.0", u"", u"", u"", StaticSettingsProblem{F::address, R::not_an_address}},
      {u"10.0.0.256", u"255.0.0.0", u"", u"", u"", StaticSettingsProblem{F::address, R::not_an_address}},
      {u"10.0.0", u"255.0.0.0", u"", u"", u"", StaticSettingsProblem{F::address, R::not_an_address}},
      {u"10.0.0.1.", u"255.0.0.0", u"", u"", u"", StaticSettingsProblem{F::address, R::not_an_address}},
      {u" 10.0.0.1", u"255.0.0.0", u"", u"", u"", StaticSettingsProblem{F::address, R::not_an_address}},
      {u"10.0.0.0001", u"255.0.0.0", u"", u"", u"", StaticSettingsProblem{F::address, R::not_an_address}},
      {u"10.0.0.1", u"", u"", u"", u"", StaticSettingsProblem{F::mask, R::empty}},
      {u"10.0.0.1", u"255.0.255.0", u"", u"", u"", StaticSettingsProblem{F::mask, R::not_a_mask}},
      {u"10.0.0.1", u"0.0.0.0", u"", u"", u"", StaticSettingsProblem{F::mask, R::not_a_mask}},
      {u"10.0.0.1", u"255.0.0.0", u"gw", u"", u"", StaticSettingsProblem{F::gateway, R::not_an_address}},
      {u"10.0.0.1", u"255.0.0.0", u"", u"1.1.1", u"", StaticSettingsProblem{F::first_dns, R::not_an_address}},
      {u"10.0.0.1", u"255.0.0.0", u"", u"", u"8.8.8.8x", StaticSettingsProblem{F::second_dns, R::not_an_address}},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the five inputs joined together identify the one that failed.
    SCOPED_TRACE(virel::to_utf8(c.address + u" " + c.mask + u" " + c.gateway + u" " + c.first + u" " + c.second));
    EXPECT_EQ(static_settings_problem(c.address, c.mask, c.gateway, c.first, c.second), c.problem);
  }
}

} // namespace
} // namespace vrui::pages
