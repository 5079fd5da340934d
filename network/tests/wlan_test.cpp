// The wireless side of the network utility: profiles checked by xmllint,
// and scans and connections against the simulated machine's networks.
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/app_environment.h"
#include "common/process.h"
#include "common/testing/fake_clock.h"
#include "common/tests/log_capture.h"
#include "common/text.h"
#include "network/net_util.h"
#include "platform/testing/refused_port.h"
#include "network/wlan_profile.h"
#include "platform/machine.h"
#include "platform/testing/temp_folder.h"

namespace virel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The GUID as narrow text for the machine's JSON state and, below, as UTF-16 for the NetUtil
// calls. Both must spell the same characters, or the scans would ask for an interface the state
// does not hold.
constexpr const char* kInterface = "{3F1C0A2B-0000-4E5F-8A9B-00C0FFEE0102}";
const std::u16string kInterfaceText = u"{3F1C0A2B-0000-4E5F-8A9B-00C0FFEE0102}";

// What xmllint says of a document: "valid" when it is well-formed, and the
// text of one element (by local name) otherwise asked for.
std::string xmllint(const std::string& document, const std::string& element = "") {
  testing::TempFolder folder{"dxq-profile-"};
  const fs::path file = folder.path() / "profile.xml";
  // The unnamed stream is closed at the end of this statement, so the whole document is on disk
  // before xmllint opens it.
  std::ofstream(file) << document;
  // Starts as a failure, so a run that never sets it cannot pass for "valid".
  uint32_t exit_code = 1;
  std::vector<std::string> command = {"xmllint", "--noout", file.string()};
  if (!element.empty()) {
    // The profile declares a default namespace, so a plain //hex would match nothing; local-name()
    // looks past it. string() takes the first match in document order, so "name" reads the
    // profile's own name and not the one inside SSID, and an element that is absent gives "".
    command = {"xmllint", "--xpath", "string(//*[local-name()='" + element + "'])", file.string()};
  }
  std::string output = execute_shell_command(command, exit_code);
  // xmllint prints nothing for a well-formed document under --noout. Otherwise its messages are
  // returned, so a failed comparison shows what was wrong.
  if (element.empty()) return exit_code == 0 && output.empty() ? "valid" : output;
  if (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// Builds one profile for each kind of security and reads every value back through xmllint. The key
// and the SSID hold markup characters, so a value that went in unescaped would break the document
// or come back changed.
TEST(WlanProfileTest, TheFourProfilesAreWellFormedAndHoldWhatTheyNeed) {
  struct Case {
    const char16_t* authentication;
    const char16_t* encryption;
    const char* one_x;
    const char* key_type; // "" for no sharedKey
  };
  // The caller passes "passPhrase" as key type in all four cases. WEP still has to give
  // "networkKey", and the two cases with an empty key_type must have no sharedKey at all.
  const Case cases[] = {
      {u"WPA2PSK", u"AES", "false", "passPhrase"},
      {u"WPA2", u"AES", "true", ""},
      {u"open", u"WEP", "false", "networkKey"},
      {u"open", u"none", "false", ""},
  };
  // The bytes of "Home&<1>", which are 48 6F 6D 65 26 3C 31 3E in the hex element.
  const std::vector<uint8_t> bytes = {'H', 'o', 'm', 'e', '&', '<', '1', '>'};
  for (const auto& c : cases) {
    SCOPED_TRACE(to_utf8(c.authentication) + "/" + to_utf8(c.encryption));
    const std::string xml = build_wlan_profile_xml(u"pa<ss>&\"phrase", wlan_ssid_text(bytes), bytes, u"ESS", u"manual",
                                                   c.authentication, c.encryption, u"passPhrase", u"false");
    EXPECT_EQ(xmllint(xml), "valid") << xml;
    EXPECT_EQ(xmllint(xml, "hex"), "486F6D65263C313E");
    EXPECT_EQ(xmllint(xml, "connectionType"), "ESS");
    EXPECT_EQ(xmllint(xml, "connectionMode"), "manual");
    EXPECT_EQ(xmllint(xml, "authentication"), to_utf8(c.authentication));
    EXPECT_EQ(xmllint(xml, "encryption"), to_utf8(c.encryption));
    EXPECT_EQ(xmllint(xml, "useOneX"), c.one_x);
    EXPECT_EQ(xmllint(xml, "keyType"), c.key_type);
    EXPECT_EQ(xmllint(xml, "keyMaterial"), *c.key_type ? "pa<ss>&\"phrase" : "");
    EXPECT_EQ(xmllint(xml, "protected"), *c.key_type ? "false" : "");
    // Searched for in the raw text, because the local-name() queries would pass with a wrong or
    // absent namespace.
    EXPECT_NE(xml.find("<WLANProfile xmlns=\"http://www.microsoft.com/networking/WLAN/profile/v1\">"),
              std::string::npos);
  }
}

TEST(WlanProfileTest, HexComesFromTheRawSsidAndNameKeepsWhatXmlHolds) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* hex;
    const char* name; // UTF-8
  };
  // Each byte becomes one character of the name, even where the bytes are UTF-8: C3 A9 reads as
  // two characters and comes out as four UTF-8 bytes, while a lone E9 reads as one and comes out
  // as C3 A9. The hex column is in each case the bytes as given.
  const Case cases[] = {
      {{0x43, 0x61, 0x66, 0xC3, 0xA9}, "436166C3A9", "Caf\xC3\x83\xC2\xA9"},
      {{0x43, 0x61, 0x66, 0xE9}, "436166E9", "Caf\xC3\xA9"},
      // Code page 1252 reads 0x82 as U+201A: the text's low byte is not the SSID's.
      {{0xC5, 0x82}, "C582", "\xC3\x85\xE2\x80\x9A"},
      // A control character cannot stand in XML; the hex still carries it.
      {{'a', 0x01, 'b'}, "610162", "ab"},
  };
  for (const auto& c : cases) {
    const std::string xml = build_wlan_profile_xml(std::nullopt, wlan_ssid_text(c.bytes), c.bytes, u"ESS", u"manual",
                                                   u"open", u"none", std::nullopt, std::nullopt);
    EXPECT_EQ(xmllint(xml), "valid") << xml;
    EXPECT_EQ(xmllint(xml, "hex"), c.hex);
    EXPECT_EQ(xmllint(xml, "name"), c.name);
  }
}

TEST(WlanProfileTest, SsidTextsAndVocabulary) {
  // 32 bytes is the most an SSID text takes: the 33rd, 'y', is dropped. A zero byte ends the text
  // earlier, so 'a', 'b', 0, 'c' gives "ab".
  const std::vector<uint8_t> full(32, 'x');
  std::vector<uint8_t> longer = full;
  longer.push_back('y');
  EXPECT_EQ(wlan_ssid_text(full).size(), 32u);
  EXPECT_EQ(wlan_ssid_text(longer).size(), 32u);
  EXPECT_EQ(wlan_ssid_text({'a', 'b', 0, 'c'}), u"ab");
  EXPECT_EQ(wlan_ssid_text({}), u"");
  // The two ends of the range that code page 1252 maps differently, and 0xA0, the first byte past
  // it, which keeps its own value.
  EXPECT_EQ(wlan_ssid_text({0x80, 0x9F, 0xA0}), u"\u20AC\u0178\u00A0");
  // 10 has no text of its own and falls back to "open", as 6 falls back to "none" among the
  // ciphers below.
  const std::pair<uint32_t, const char16_t*> auth[] = {{1, u"open"},    {2, u"shared"}, {3, u"WPA"},     {4, u"WPAPSK"},
                                                       {5, u"WPANone"}, {6, u"WPA2"},   {7, u"WPA2PSK"}, {8, u"WPA3"},
                                                       {9, u"WPA3SAE"}, {10, u"open"}};
  for (const auto& [value, text] : auth) EXPECT_EQ(wlan_auth_text(value), text);
  const std::pair<uint32_t, const char16_t*> cipher[] = {{0, u"none"}, {1, u"WEP"}, {5, u"WEP"}, {0x101, u"WEP"},
                                                         {2, u"TKIP"}, {4, u"AES"}, {6, u"none"}};
  for (const auto& [value, text] : cipher) EXPECT_EQ(wlan_cipher_text(value), text);
  std::vector<std::u16string> texts;
  NetUtil::supported_auth_types(texts);
  EXPECT_EQ(texts.size(), 9u);
  // The vector still holds the nine authentication texts here; the exact comparison that follows
  // requires the call to replace them, not append to them.
  NetUtil::supported_cipher_types(texts);
  EXPECT_EQ(texts, (std::vector<std::u16string>{u"none", u"WEP", u"TKIP", u"AES", u"OWE"}));
}

// Runs a NetUtil against a machine described by state.json in a temporary folder. A test calls
// start() with a state, acts through util_, then reads what the machine recorded with
// interface_state(). Time comes from clock_, which moves on only when told to.
class WlanTest : public ::testing::Test {
protected:
  WlanTest() { testing_hooks::reset_is_winpe(); }
  ~WlanTest() override {
    platform::set_machine(nullptr);
    testing_hooks::reset_is_winpe();
  }
  // Tests also call this themselves to end one NetUtil before starting another, so it returns at
  // once when there is none.
  void TearDown() override {
    if (!util_) return;
    // The reset runs on a second thread, which leaves this one free to move the fake clock on. If
    // both were done here, a destructor waiting on that clock would never return.
    auto done = std::async(std::launch::async, [&] { util_.reset(); });
    while (done.wait_for(0ms) != std::future_status::ready) clock_.advance_to_next_wait(20ms);
  }

  // One adapter and one wireless interface under the same GUID, which is what lets a MAC address
  // lead to the interface. The networks are the only part that differs between callers.
  static Json machine_state(Json networks) {
    Json state;
    state["adapters"] = {
        {{"name", kInterface}, {"index", 5}, {"type", 71}, {"description", "Wireless"}, {"mac", "0A:1B:2C:3D:4E:5F"}}};
    // The extra braces make "interfaces" an array holding one object; interface_state() reads its
    // element 0.
    state["wireless"] = {{"interfaces", {{{"guid", kInterface}, {"networks", std::move(networks)}}}}};
    return state;
  }
  // The order matters: the state is written, the machine is pointed at its folder, and only then
  // is NetUtil made, since its construction already tries to open the wireless library.
  void start(const Json& state) {
    std::ofstream(folder_ / "state.json") << state.dump();
    platform::set_machine_folder(folder_.string());
    NetUtilSettings settings;
    settings.clock = &clock_;
    settings.http.resources_host = refused_.host();
    util_ = std::make_unique<NetUtil>(settings);
  }
  // Reads the file anew on each call, as the machine writes its changes back to it. The result is
  // a copy and does not follow later calls.
  Json interface_state() const {
    std::ifstream in(folder_ / "state.json");
    return Json::parse(in)["wireless"]["interfaces"][0];
  }

  // Members are destroyed in reverse order, so util_, which holds the address of clock_, has to
  // stay below it. folder_ is set from temp_ and must follow it too.
  FakeClock clock_;
  testing::RefusedPort refused_;
  testing::TempFolder temp_{"dxq-wlan-"};
  const fs::path folder_ = temp_.path();
  std::unique_ptr<NetUtil> util_;
};

TEST_F(WlanTest, ScanFindsInterfacesByExactMacAndCountsHiddenNetworks) {
  start(machine_state({{{"ssid", ""}, {"bssids", {"00:11:22:33:44:55"}}}}));
  EXPECT_EQ(util_->find_wlan_interface(u"0A:1B:2C:3D:4E:5F"), kInterfaceText);
  // The same address in lower case finds nothing: the match is exact.
  EXPECT_EQ(util_->find_wlan_interface(u"0a:1b:2c:3d:4e:5f"), u"");
  // There is no list at all before the first scan, which differs from an empty one.
  EXPECT_EQ(util_->get_wlan_network_list(kInterfaceText), nullptr);
  EXPECT_TRUE(util_->scan_wifi_networks(kInterfaceText));
  ASSERT_NE(util_->get_wlan_network_list(kInterfaceText), nullptr);
  EXPECT_EQ(util_->get_wlan_network_list(kInterfaceText)->size(), 1u);
  EXPECT_EQ(interface_state()["radio_on"], true);
  EXPECT_EQ(interface_state()["scans"], 1);
  EXPECT_FALSE(util_->scan_wifi_networks(u"{00000000-0000-0000-0000-000000000001}"));
  std::u16string auth, cipher;
  util_->get_network_security(kInterfaceText, 0, auth, cipher);
  EXPECT_EQ(auth, u"open");
  EXPECT_EQ(cipher, u"none");
  // Index 1 is past the single network. auth still holds "open" from the call before, so this also
  // shows that it is cleared.
  util_->get_network_security(kInterfaceText, 1, auth, cipher);
  EXPECT_EQ(auth, u"");
}

TEST_F(WlanTest, ConnectionSendsEveryBssidAndMarksTheNetworkConnected) {
  const Json networks = {
      {{"ssid_hex", "436166C3A9"},
       {"bssids", {"00:11:22:33:44:55", "00:11:22:33:44:66"}},
       {"auth", 7},
       {"cipher", 4},
       {"key", "s3cret-phrase"}},
      {{"ssid_hex", "C582"}, {"bssids", {"02:00:00:00:00:01"}}, {"connected", true}},
  };
  start(machine_state(networks));
  testing::LogCapture log;
  ASSERT_TRUE(util_->scan_wifi_networks(kInterfaceText));
  std::u16string auth, cipher;
  // The texts found by the scan are handed back to connect_to_wifi() below, as a caller would do.
  util_->get_network_security(kInterfaceText, 0, auth, cipher);
  EXPECT_EQ(auth, u"WPA2PSK");
  EXPECT_EQ(cipher, u"AES");
  // A wrong pass phrase is refused by the machine; the right one connects.
  EXPECT_FALSE(util_->connect_to_wifi(kInterfaceText, u"Caf\u00C3\u00A9", u"wrong-phrase", auth, cipher, false));
  EXPECT_EQ(log.count("WlanConnect Failed with ERROR_ACCESS_DENIED"), 1u);
  EXPECT_TRUE(util_->connect_to_wifi(kInterfaceText, u"Caf\u00C3\u00A9", u"s3cret-phrase", auth, cipher, false));
  const Json state = interface_state();
  // Two attempts were made, but only the accepted one is recorded.
  ASSERT_EQ(state["connections"].size(), 1u);
  const Json& connection = state["connections"][0];
  EXPECT_EQ(connection["ssid_hex"], "436166C3A9");
  EXPECT_EQ(connection["bssids"], Json({"00:11:22:33:44:55", "00:11:22:33:44:66"}));
  EXPECT_EQ(connection["header"], Json({0x80, 1, 20}));
  EXPECT_EQ(connection["entries"], Json({2, 2}));
  EXPECT_EQ(connection["mode"], 1);
  EXPECT_EQ(state["networks"][0]["connected"], true);
  EXPECT_EQ(state["networks"][1]["connected"], false);
  // The network connected before was let go first.
  EXPECT_EQ(state["disconnects"], 2);
  // The C5 82 network connects by its own bytes too.
  ASSERT_TRUE(util_->scan_wifi_networks(kInterfaceText));
  // The name is the text form of C5 82: C5 stays U+00C5 and 82 becomes U+201A. Cutting U+201A to
  // its low byte would give 1A, so the hex checked next shows that the scanned bytes were used.
  EXPECT_TRUE(util_->connect_to_wifi(kInterfaceText, u"\u00C5\u201A", u"", u"open", u"none", false));
  EXPECT_EQ(interface_state()["connections"][1]["ssid_hex"], "C582");
  // Neither pass phrase may reach the log, whether the connection succeeded or failed.
  EXPECT_EQ(log.count("s3cret-phrase"), 0u);
  EXPECT_EQ(log.count("wrong-phrase"), 0u);
}

TEST_F(WlanTest, DisconnectOnlyWithNothingConnectedMakesNoCall) {
  start(machine_state({{{"ssid", "Home"}, {"bssids", {"00:11:22:33:44:55"}}}}));
  ASSERT_TRUE(util_->scan_wifi_networks(kInterfaceText));
  // The last argument asks only for a disconnect. With nothing connected this succeeds, and the
  // machine records neither key.
  EXPECT_TRUE(util_->connect_to_wifi(kInterfaceText, u"Home", u"", u"open", u"none", true));
  EXPECT_FALSE(interface_state().contains("disconnects"));
  EXPECT_FALSE(interface_state().contains("connections"));
  // An SSID the last scan did not list connects to nothing.
  EXPECT_FALSE(util_->connect_to_wifi(kInterfaceText, u"Elsewhere", u"", u"open", u"none", false));
}

TEST_F(WlanTest, FailedConnectionsAreLoggedByTheirCode) {
  // Three codes are logged by name; 1168 stands for the rest, which are logged as a number.
  const std::pair<int, const char*> cases[] = {
      {87, "WlanConnect Failed with ERROR_INVALID_PARAMETER"},
      {6, "WlanConnect Failed with ERROR_INVALID_HANDLE"},
      {5, "WlanConnect Failed with ERROR_ACCESS_DENIED"},
      {1168, "WlanConnect Failed with Error Code: 1168"},
  };
  for (const auto& [code, line] : cases) {
    Json state = machine_state({{{"ssid", "Home"}, {"bssids", {"00:11:22:33:44:55"}}}});
    state["faults"] = {{{"interface", "wlan"}, {"operation", "connect"}, {"error", code}}};
    // Ends the NetUtil of the previous round before its state file is replaced; in the first round
    // there is none and nothing happens.
    TearDown();
    start(state);
    testing::LogCapture log;
    ASSERT_TRUE(util_->scan_wifi_networks(kInterfaceText));
    EXPECT_FALSE(util_->connect_to_wifi(kInterfaceText, u"Home", u"phrase-9", u"WPA2PSK", u"AES", false));
    EXPECT_EQ(log.count(line), 1u) << log.text();
    EXPECT_EQ(log.count("phrase-9"), 0u);
  }
}

TEST_F(WlanTest, WithoutTheLibraryOrWhenTheOpenFailsScansReportFalse) {
  Json state = machine_state(Json::array());
  // With no "wireless" part in the state, the library counts as not available. The second half
  // keeps that part and makes the open call fail instead.
  state.erase("wireless");
  start(state);
  {
    testing::LogCapture log;
    EXPECT_FALSE(util_->scan_wifi_networks(kInterfaceText));
    EXPECT_EQ(log.count("NetUtility is not available. Can't scan networks."), 1u);
  }
  TearDown();
  state = machine_state(Json::array());
  state["faults"] = {{{"interface", "wlan"}, {"operation", "open"}, {"error", 1062}}};
  // Capturing begins before start(), because the failed open is logged while NetUtil is being
  // made.
  testing::LogCapture log;
  start(state);
  EXPECT_EQ(log.count("WlanOpenHandle Failed Error Code := 1062"), 1u);
  EXPECT_FALSE(util_->scan_wifi_networks(kInterfaceText));
  EXPECT_EQ(util_->find_wlan_interface(u"0A:1B:2C:3D:4E:5F"), u"");
}

} // namespace
} // namespace virel
