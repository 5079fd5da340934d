#include "platform/firmware_table.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "platform/sim_machine.h"
#include "platform/testing/memory_machine.h"
#include "platform/testing/temp_folder.h"
#include "platform/win_error.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class FirmwareTableTest : public ::testing::Test {
protected:
  void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  int32_t sim_table(const std::string& state, Bytes& table) {
    write(folder_ / "state.json", state);
    return make_sim_machine(folder_)->read_firmware_table(kFirmwareProviderRsmb, 0, table);
  }

  virel::testing::TempFolder temp_{"dxq-firmware-"};
  const fs::path folder_ = temp_.path();
};

TEST_F(FirmwareTableTest, UuidAloneBuildsATableWithTheUuidInFirmwareByteOrder) {
  Bytes table;
  ASSERT_EQ(sim_table(R"({"firmware": {"system_uuid": "{00112233-4455-6677-8899-aabbccddeeff}"}})", table), 0);
  ASSERT_GE(table.size(), 8u + 0x1B);
  EXPECT_EQ(table[1], 2);
  EXPECT_EQ(table[2], 8);
  const uint32_t length = table[4] | table[5] << 8 | table[6] << 16 | static_cast<uint32_t>(table[7]) << 24;
  EXPECT_EQ(length, table.size() - 8);
  EXPECT_EQ(table[8], 1);    // type 1 first
  EXPECT_EQ(table[9], 0x1B); // formatted length
  const Bytes uuid(table.begin() + 16, table.begin() + 32);
  EXPECT_EQ(uuid,
            (Bytes{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  EXPECT_EQ(table[table.size() - 6], 127); // then the end of the table
}

TEST_F(FirmwareTableTest, SimulatedAnswers) {
  write(folder_ / "table.bin", std::string("\0\3\2\0\0\0\0\0", 8));
  struct Case {
    const char* state;
    int32_t error;
  } cases[] = {
      {R"({"firmware": {"smbios": "table.bin", "system_uuid": "bad"}})", kErrorSuccess},
      {R"({"firmware": {"smbios": "missing.bin"}})", kErrorFileNotFound},
      {R"({"firmware": {"smbios": "../table.bin"}})", kErrorInvalidData},
      {R"({"firmware": {"system_uuid": "00112233-4455-6677-8899"}})", kErrorInvalidData},
      {R"({"firmware": {"system_uuid": "0011223g-4455-6677-8899-aabbccddeeff"}})", kErrorInvalidData},
      {R"({"firmware": {}})", kErrorFileNotFound},
      {R"({})", kErrorFileNotFound},
      {R"({"firmware": {"smbios": "table.bin", "table_call": false}})", kErrorProcNotFound},
      {R"({"firmware": {"table_call": "no"}})", kErrorInvalidData},
      {R"({"firmware": {"smbios": "table.bin"},
           "faults": [{"interface": "firmware", "operation": "table", "error": 5}]})",
       kErrorAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    Bytes table = {9};
    EXPECT_EQ(sim_table(c.state, table), c.error);
    if (c.error == 0) {
      EXPECT_EQ(table, (Bytes{0, 3, 2, 0, 0, 0, 0, 0}));
    } else {
      EXPECT_EQ(table, Bytes{9});
    }
  }
  Bytes table;
  EXPECT_EQ(MemoryMachine().read_firmware_table(kFirmwareProviderRsmb, 0, table), kErrorProcNotFound);
}

TEST_F(FirmwareTableTest, HostTablesTakeTheirHeaderFromEitherEntryPoint) {
  const std::string dmi = std::string("\x7f\x04\x00\x00\x00\x00", 6);
  write(folder_ / "DMI", dmi);
  std::string sm3(0x18, '\0');
  sm3.replace(0, 5, "_SM3_");
  sm3[7] = 3, sm3[8] = 4, sm3[9] = 1;
  std::string sm2(0x1F, '\0');
  sm2.replace(0, 4, "_SM_");
  sm2[6] = 2, sm2[7] = 7, sm2[0x1E] = 0x27;
  struct Case {
    std::string entry;
    int32_t error;
    Bytes head;
  } cases[] = {
      {sm3, 0, {0, 3, 4, 1, 6, 0, 0, 0}},
      {sm2, 0, {0, 2, 7, 0x27, 6, 0, 0, 0}},
      {"_SM3_", kErrorInvalidData, {}},
      {"_DMI_ and the rest", kErrorInvalidData, {}},
  };
  for (const Case& c : cases) {
    write(folder_ / "smbios_entry_point", c.entry);
    Bytes table;
    ASSERT_EQ(read_dmi_tables(folder_.string(), table), c.error);
    if (c.error != 0) continue;
    Bytes expected = c.head;
    expected.insert(expected.end(), dmi.begin(), dmi.end());
    EXPECT_EQ(table, expected);
  }
  Bytes table;
  EXPECT_EQ(read_dmi_tables((folder_ / "none").string(), table), kErrorFileNotFound);
}

} // namespace
} // namespace platform
