/*
 * Checks how the adapter inventory is built from a simulated machine's answers. A test describes
 * adapters as JSON, AdapterMachine writes them to a state file and makes its folder the current
 * machine, and get_network_adapters() reads them back. The filters, the removal of repeated MACs,
 * the sorting, the joining of IPv4 data and the effect of failed queries are covered in turn. The
 * current machine is shared state, so an AdapterMachine must stay alive while the list is read.
 */
#include "network/network_adapter_info.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/tests/log_capture.h"
#include "common/tests/test_files.h"
#include "common/text.h"
#include "platform/machine.h"

namespace virel {
namespace {

using Json = nlohmann::json;

// A simulated machine with these adapters (and faults), current for the
// object's life.
class AdapterMachine {
public:
  explicit AdapterMachine(Json adapters, Json faults = Json::array()) {
    testing::write_file(folder_ / "state.json", Json{{"adapters", adapters}, {"faults", faults}}.dump());
    platform::set_machine_folder(folder_.path().string());
  }
  // Lets the machine go before folder_ is destroyed, as members outlive the destructor body.
  ~AdapterMachine() { platform::set_machine_folder(""); }

private:
  testing::TempFolder folder_;
};

// Leaves out IPv4 data, DHCP and status; a test that needs them adds the keys.
Json adapter(const std::string& name, uint32_t type, const std::string& description, const std::string& mac,
             uint32_t index = 1) {
  return {{"name", name}, {"index", index}, {"type", type}, {"description", description}, {"mac", mac}};
}

std::vector<std::string> names(const std::vector<NetworkAdapterInfo>& adapters) {
  std::vector<std::string> out;
  for (const auto& a : adapters) out.push_back(a.name);
  return out;
}

// Type names and the filter are separate matters: 24 has the name Loopback and is still left out,
// while a number without a name, such as 53, reads as Unknown type and is left out too.
TEST(NetworkAdapters, OnlyKeptTypesEnter) {
  struct Case {
    uint32_t type;
    const char* type_name;
    bool kept;
  } cases[] = {
      {1, "Other", false},
      {6, "Ethernet 802.3", true},
      {9, "Token Ring", true},
      {15, "FDDI", true},
      {23, "PPP", true},
      {24, "Loopback", false},
      {28, "SLIP", true},
      {37, "ATM", true},
      {71, "Wireless", true},
      {131, "Tunnel encapsulation", false},
      {144, "IEEE 1394 (Firewire)", true},
      {53, "Unknown type", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(adapter_type_name(c.type), c.type_name);
    AdapterMachine machine(
        Json::array({adapter("{A}", c.type, "Intel(R) Ethernet Connection I219-V", "00:11:22:33:44:55")}));
    testing::LogCapture log;
    const auto adapters = get_network_adapters();
    ASSERT_EQ(adapters.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(adapters[0].type_name, c.type_name);
    } else {
      EXPECT_NE(log.text().find("Skipping: 00:11:22:33:44:55"), std::string::npos);
    }
  }
}

// Type, name and MAC are the same for the whole table, so only the description decides. Filter
// words match inside longer words too, so an ordinary name can be dropped: Flow Offload NIC
// contains lo.
TEST(NetworkAdapters, DescriptionsWithAFilterWordAreLeftOut) {
  struct Case {
    const char* description;
    bool kept;
  } cases[] = {
      {"Intel(R) Ethernet Connection I219-V", true},
      {"Hyper-V Virtual Ethernet Adapter", false},
      {"Realtek USB GbE Family Controller", false},
      {"TAP-Windows Adapter V9", false},
      {"Bluetooth Device (Personal Area Network) PAN", false},
      {"Apple AWDL", false},
      {"Microsoft Wi-Fi Direct P2P", false},
      {"Sample VNIC", false},
      {"Network Bridge", false},
      {"Surface Ethernet Adapter", false},
      {"Flow Offload NIC", false}, // "lo" inside a word
      {"Global Net 100", false},
      {"Realtek PCIe GbE", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    AdapterMachine machine(Json::array({adapter("{A}", 6, c.description, "00:11:22:33:44:55")}));
    EXPECT_EQ(get_network_adapters().size(), c.kept ? 1u : 0u);
  }
  // A missing name or description keeps the adapter out as well.
  AdapterMachine machine(Json::array(
      {adapter("", 6, "Realtek PCIe GbE", "00:11:22:33:44:55"), adapter("{B}", 6, "", "00:11:22:33:44:56")}));
  // The two MACs differ, so removal of duplicates cannot explain an empty list.
  EXPECT_TRUE(get_network_adapters().empty());
}

// {C} and {B} share a MAC and {C} comes first in the machine's list, so {B} is dropped although it
// sorts earlier: duplicates go before the sorting. An empty MAC counts as a MAC like others, so
// {E} falls to {D}.
TEST(NetworkAdapters, FirstOfARepeatedMacWinsAndTheListIsOrderedByName) {
  AdapterMachine machine(Json::array({
      adapter("{C}", 6, "Realtek PCIe GbE", "A0:00:00:00:00:01", 3),
      adapter("{A}", 71, "Intel Wireless-AC 9560", "0a:00:00:00:00:02", 4),
      adapter("{B}", 6, "Second port", "A0:00:00:00:00:01", 5),
      adapter("{D}", 6, "Serial line one", "", 6),
      adapter("{E}", 6, "Serial line two", "", 7),
  }));
  testing::LogCapture log;
  const auto adapters = get_network_adapters();
  EXPECT_EQ(names(adapters), (std::vector<std::string>{"{A}", "{C}", "{D}"}));
  EXPECT_EQ(adapters[0].mac_address, "0A:00:00:00:00:02");
  EXPECT_EQ(adapters[1].index, 3); // the system's first of the MAC
  EXPECT_EQ(adapters[2].mac_address, "");
  EXPECT_NE(log.text().find("Not inserting network interface since mac already exists: A0:00:00:00:00:01"),
            std::string::npos);
  // With an empty MAC the line ends right after the colon and space, hence the newline in the
  // searched text.
  EXPECT_NE(log.text().find("Not inserting network interface since mac already exists: \n"), std::string::npos);
}

TEST(NetworkAdapters, Ipv4IsJoinedByIndexAndDnsServersAreTexts) {
  Json first = adapter("{B}", 6, "Realtek PCIe GbE", "00:11:22:33:44:55", 12);
  first["ipv4"] = "192.168.7.20";
  first["mask"] = "255.255.255.0";
  first["gateway"] = "192.168.7.1";
  first["dns"] = Json::array({"192.168.7.1", "2001:db8::53", "::1"});
  first["dhcp"] = true;
  first["status"] = 2;
  Json second = adapter("{A}", 6, "Intel I219-V", "00:11:22:33:44:66", 9);
  AdapterMachine machine(Json::array({first, second}));
  const auto adapters = get_network_adapters();
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].name, "{A}");
  EXPECT_EQ(adapters[0].ip_address, "");
  EXPECT_EQ(adapters[0].subnet_mask, "");
  EXPECT_EQ(adapters[0].gateway, "");
  EXPECT_EQ(adapters[0].status, "Up");
  EXPECT_EQ(adapters[1].ip_address, "192.168.7.20");
  EXPECT_EQ(adapters[1].subnet_mask, "255.255.255.0");
  EXPECT_EQ(adapters[1].gateway, "192.168.7.1");
  EXPECT_EQ(adapters[1].dns_servers, (std::vector<std::string>{"192.168.7.1", "2001:db8::53", "::1"}));
  EXPECT_TRUE(adapters[1].dhcp_enabled);
  EXPECT_EQ(adapters[1].status, "Down");
  EXPECT_EQ(to_utf8(adapters[1].description), "Realtek PCIe GbE");
}

// The two queries weigh differently: without adapter_addresses there is no list at all, while a
// failed adapter_info costs the IPv4 address and the adapter stays.
TEST(NetworkAdapters, FailedQueriesShortenTheList) {
  Json one = adapter("{A}", 6, "Intel I219-V", "00:11:22:33:44:66", 9);
  one["ipv4"] = "10.0.0.2";
  {
    AdapterMachine machine(
        Json::array({one}),
        Json::array({{{"interface", "iphlpapi"}, {"operation", "adapter_addresses"}, {"error", 8}}}));
    testing::LogCapture log;
    EXPECT_TRUE(get_network_adapters().empty());
    EXPECT_NE(log.text().find("GetAdaptersAddresses failed."), std::string::npos);
  }
  {
    AdapterMachine machine(Json::array({one}),
                           Json::array({{{"interface", "iphlpapi"}, {"operation", "adapter_info"}, {"error", 8}}}));
    const auto adapters = get_network_adapters();
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].ip_address, "");
  }
  {
    AdapterMachine machine(Json::array());
    testing::LogCapture log;
    EXPECT_TRUE(get_network_adapters().empty());
    EXPECT_EQ(log.text().find("GetAdaptersAddresses failed."), std::string::npos); // no adapters is no failure
  }
}

// Bytes become two upper-case digits each, 0x09 giving 09, with colons only between them, so
// length 1 has none and length 0 gives an empty text. Status 4 is itself Unknown; 0 and 99 lie
// outside the known values and get the same text.
TEST(NetworkAdapters, TextsOfMacAndStatus) {
  const uint8_t mac[] = {0x00, 0x1a, 0x2B, 0xff, 0x09, 0x10};
  EXPECT_EQ(format_mac_address(mac, 6), "00:1A:2B:FF:09:10");
  EXPECT_EQ(format_mac_address(mac, 1), "00");
  EXPECT_EQ(format_mac_address(mac, 0), "");
  const std::pair<uint32_t, const char*> statuses[] = {
      {1, "Up"},      {2, "Down"},        {3, "Testing"},          {4, "Unknown"},
      {5, "Dormant"}, {6, "Not present"}, {7, "Lower layer down"}, {0, "Unknown"},
      {99, "Unknown"}};
  for (const auto& [status, text] : statuses) EXPECT_EQ(adapter_status_text(status), text);
}

} // namespace
} // namespace virel
