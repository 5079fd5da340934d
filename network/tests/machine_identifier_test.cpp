#include "network/machine_identifier.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/tests/log_capture.h"
#include "common/tests/test_files.h"
#include "platform/machine.h"
#include "service/tests/replicator_test_support.h"

namespace virel {
namespace {

using Json = nlohmann::json;

// A simulated machine with this firmware and these adapters, current for
// the object's life; the dump of the SMBIOS table goes to its folder, the
// working directory meanwhile.
class IdentityMachine {
public:
  IdentityMachine(Json firmware, Json adapters) : previous_(std::filesystem::current_path()) {
    Json state = {{"adapters", adapters}};
    if (!firmware.is_null()) state["firmware"] = firmware;
    testing::write_file(folder_ / "state.json", state.dump());
    platform::set_machine_folder(folder_.path().string());
    std::filesystem::current_path(folder_.path());
  }
  ~IdentityMachine() {
    std::filesystem::current_path(previous_);
    platform::set_machine_folder("");
  }
  const testing::TempFolder& folder() const { return folder_; }

private:
  testing::TempFolder folder_;
  std::filesystem::path previous_;
};

Json adapter(const std::string& name, const std::string& description, const std::string& mac, uint32_t type = 6) {
  return {{"name", name}, {"type", type}, {"description", description}, {"mac", mac}};
}

const Json kFirmware = {{"system_uuid", "4C4C4544-0042-3510-8051-C7C04F4E3232"}};

TEST(MachineIdentifier, FieldsOfUuidAndSortedMacs) {
  struct Case {
    const char* name;
    Json firmware;
    Json adapters;
    const char* id;
  } cases[] = {
      {"no adapter", kFirmware, Json::array(), "V5;4C4C4544-0042-3510-8051-C7C04F4E3232;"},
      {"only filtered adapters", kFirmware,
       Json::array({adapter("{A}", "Hyper-V Virtual Ethernet Adapter", "00:15:5D:00:00:01"),
                    adapter("{B}", "Realtek USB GbE", "00:E0:4C:00:00:02"),
                    adapter("{C}", "Software Loopback Interface", "", 24)}),
       "V5;4C4C4544-0042-3510-8051-C7C04F4E3232;"},
      {"one adapter", kFirmware, Json::array({adapter("{A}", "Realtek PCIe GbE", "A0:36:9F:00:00:01")}),
       "V5;4C4C4544-0042-3510-8051-C7C04F4E3232;A0:36:9F:00:00:01"},
      {"three adapters", kFirmware,
       Json::array({adapter("{A}", "Port one", "A0:36:9F:00:00:01"), adapter("{B}", "Port two", "0A:00:27:00:00:02"),
                    adapter("{C}", "Port three", "1C:69:7A:00:00:03"),
                    adapter("{D}", "Port four", "0A:00:27:00:00:02")}),
       "V5;4C4C4544-0042-3510-8051-C7C04F4E3232;0A:00:27:00:00:02;1C:69:7A:00:00:03;A0:36:9F:00:00:01"},
      {"no firmware table", Json(), Json::array({adapter("{A}", "Realtek PCIe GbE", "A0:36:9F:00:00:01")}),
       "V5;;A0:36:9F:00:00:01"},
      {"nothing at all", Json(), Json::array(), "V5;;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityMachine machine(c.firmware, c.adapters);
    testing::LogCapture log;
    EXPECT_EQ(generate_machine_id(), c.id);
    EXPECT_NE(log.text().find("Generating machine id. Part Final : " + std::string(c.id)), std::string::npos);
    if (!c.firmware.is_null()) {
      EXPECT_TRUE(std::filesystem::exists(machine.folder() / "smbios.bin"));
    }
  }
}

TEST(MachineIdentifier, SignInCarriesTheFirmwareUuidBracedAndLowerCase) {
  testbed::ReplicatorTestServer server;
  server.accept_restore_token(testing::kRestoreToken);
  {
    IdentityMachine machine(kFirmware, Json::array({adapter("{A}", "Realtek PCIe GbE", "A0:36:9F:00:00:01")}));
    testing::ReplicatorClient client(server, "", generate_machine_id());
    EXPECT_EQ(client.manager().machine_uuid(), "{4c4c4544-0042-3510-8051-c7c04f4e3232}");
    client.manager().create_credentials(testing::kRestoreToken);
  }
  ASSERT_EQ(server.sign_ins().size(), 1u);
  EXPECT_EQ(server.sign_ins()[0].machine_id(), "{4c4c4544-0042-3510-8051-c7c04f4e3232}");
}

} // namespace
} // namespace virel
