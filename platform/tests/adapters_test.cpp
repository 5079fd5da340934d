#include "platform/adapters.h"

#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/sim_machine.h"
#include "platform/testing/temp_folder.h"
#include "platform/win_error.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class SimAdaptersTest : public ::testing::Test {
protected:
  std::shared_ptr<const Machine> machine(const std::string& state) {
    std::ofstream(folder_ / "state.json") << state;
    return make_sim_machine(folder_);
  }
  virel::testing::TempFolder temp_{"dxq-adapters-"};
  const fs::path folder_ = temp_.path();
};

TEST_F(SimAdaptersTest, EntriesGiveBothTables) {
  auto m = machine(R"({"adapters": [
    {"name": "{A}", "index": 4, "type": 71, "description": "Wireless \u00e9", "mac": "0a:1B:2c:3D:4e:5F",
     "status": 2, "dhcp": true, "dns": ["10.0.0.1", "fe80::1"], "ipv4": "10.0.0.9", "mask": "255.0.0.0",
     "gateway": "10.0.0.1"},
    {"name": "{B}", "index": 5}]})");
  std::vector<AdapterAddresses> adapters;
  ASSERT_EQ(m->list_adapter_addresses(adapters), 0);
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].adapter_name, "{A}");
  EXPECT_EQ(adapters[0].if_type, 71u);
  EXPECT_EQ(adapters[0].description, u"Wireless \u00e9");
  EXPECT_EQ(adapters[0].physical_address, (std::vector<uint8_t>{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}));
  EXPECT_EQ(adapters[0].oper_status, 2u);
  EXPECT_TRUE(adapters[0].dhcp_enabled);
  ASSERT_EQ(adapters[0].dns_servers.size(), 2u);
  EXPECT_EQ(adapters[0].dns_servers[0].family, AF_INET);
  EXPECT_EQ(adapters[0].dns_servers[0].bytes, (std::vector<uint8_t>{10, 0, 0, 1}));
  EXPECT_EQ(adapters[0].dns_servers[1].family, AF_INET6);
  // Defaults: Ethernet, up, no hardware address.
  EXPECT_EQ(adapters[1].if_type, 6u);
  EXPECT_EQ(adapters[1].oper_status, 1u);
  EXPECT_TRUE(adapters[1].physical_address.empty());

  std::vector<AdapterIpv4Info> ipv4;
  ASSERT_EQ(m->list_adapter_ipv4_info(ipv4), 0);
  ASSERT_EQ(ipv4.size(), 1u); // only the adapter with an IPv4 address
  EXPECT_EQ(ipv4[0].index, 4u);
  EXPECT_EQ(ipv4[0].ip_address, "10.0.0.9");
  EXPECT_EQ(ipv4[0].ip_mask, "255.0.0.0");
  EXPECT_EQ(ipv4[0].gateway, "10.0.0.1");
}

TEST_F(SimAdaptersTest, MalformedOrMissingAdapters) {
  struct Case {
    const char* state;
    int32_t error;
  } cases[] = {
      {R"({})", kErrorNoData},
      {R"({"adapters": []})", kErrorNoData},
      {R"({"adapters": {}})", kErrorInvalidData},
      {R"({"adapters": [{"name": "{A}", "colour": 1}]})", kErrorInvalidData},
      {R"({"adapters": [{"mac": "0a:1b:2"}]})", kErrorInvalidData},
      {R"({"adapters": [{"mac": "0a-1b"}]})", kErrorInvalidData},
      {R"({"adapters": [{"dns": ["not an address"]}]})", kErrorInvalidData},
      {R"({"adapters": [{"index": -1}]})", kErrorInvalidData},
      {R"({"adapters": [{"dhcp": 1}]})", kErrorInvalidData},
      {R"({"adapters": [{}], "faults": [{"interface": "iphlpapi", "operation": "adapter_addresses", "error": 8}]})", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    std::vector<AdapterAddresses> adapters(1);
    EXPECT_EQ(machine(c.state)->list_adapter_addresses(adapters), c.error);
    EXPECT_EQ(adapters.size(), 1u); // left alone
  }
}

TEST(HostAdapters, LoopbackIsListedAsSuchFromSysfs) {
  std::vector<AdapterAddresses> adapters;
  ASSERT_EQ(host_adapter_addresses(adapters), 0);
  bool loopback = false;
  for (const auto& adapter : adapters) {
    EXPECT_TRUE(fs::exists("/sys/class/net/" + adapter.adapter_name)) << adapter.adapter_name;
    if (adapter.adapter_name == "lo") loopback = adapter.if_type == 24 && adapter.physical_address.empty();
  }
  EXPECT_TRUE(loopback);
  std::vector<AdapterIpv4Info> ipv4;
  ASSERT_EQ(host_adapter_ipv4_info(ipv4), 0);
  bool local = false;
  for (const auto& entry : ipv4) local = local || (entry.ip_address == "127.0.0.1" && entry.ip_mask == "255.0.0.0");
  EXPECT_TRUE(local);
}

} // namespace
} // namespace platform
