/*
 * Checks how a machine reports its firmware system UUID: from a simulated state file, from a
 * machine with no firmware tables, and from a plain text file. The output string starts as
 * "untouched", so a failing call that wrote to it would be noticed.
 */
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "platform/testing/memory_machine.h"
#include "platform/sim_machine.h"
#include "platform/testing/temp_folder.h"
#include "platform/win_error.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class FirmwareUuidTest : public ::testing::Test {
protected:
  void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  // Must stay above folder_: members are initialised in declaration order, and folder_ is built
  // from temp_'s path.
  virel::testing::TempFolder temp_{"dxq-firmware-"};
  const fs::path folder_ = temp_.path();
};

TEST_F(FirmwareUuidTest, SimulatedMachineAnswersFromItsState) {
  struct Case {
    const char* state;
    int32_t error;
    const char* uuid;
  };
  const Case cases[] = {
      {R"({"firmware": {"system_uuid": "4C4C4544-0042-3510-8051-C7C04F4E3232"}})", kErrorSuccess,
       "4C4C4544-0042-3510-8051-C7C04F4E3232"},
      {R"({"firmware": {"system_uuid": ""}})", kErrorSuccess, ""}, // as stored; the caller judges it
      {R"({})", kErrorFileNotFound, "untouched"},
      {R"({"firmware": {}})", kErrorFileNotFound, "untouched"},
      {R"({"firmware": []})", kErrorInvalidData, "untouched"},
      {R"({"firmware": {"system_uuid": 7}})", kErrorInvalidData, "untouched"},
      {R"(not json)", kErrorInvalidData, "untouched"},
  };
  // One machine serves all the cases while state.json is rewritten beneath it, so the state has to
  // be read again on each call.
  auto machine = make_sim_machine(folder_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    write(folder_ / "state.json", c.state);
    std::string uuid = "untouched";
    EXPECT_EQ(machine->read_firmware_system_uuid(uuid), c.error);
    EXPECT_EQ(uuid, c.uuid);
  }
}

TEST_F(FirmwareUuidTest, MachinesWithoutFirmwareTablesHaveNone) {
  MemoryMachine memory;
  std::string uuid = "untouched";
  EXPECT_EQ(memory.read_firmware_system_uuid(uuid), kErrorFileNotFound);
  EXPECT_EQ(uuid, "untouched");
}

TEST_F(FirmwareUuidTest, ProductUuidFileGivesItsFirstLine) {
  const fs::path file = folder_ / "product_uuid";
  std::string uuid = "untouched";
  EXPECT_EQ(read_product_uuid_file(file.string(), uuid), kErrorFileNotFound);
  EXPECT_EQ(uuid, "untouched");

  // An existing file with no first line gives the same error as the missing file above.
  write(file, "");
  EXPECT_EQ(read_product_uuid_file(file.string(), uuid), kErrorFileNotFound);

  // Both the trailing space and the newline are dropped, which leaves the 36 characters of the
  // UUID.
  write(file, "0a1b2c3d-0000-4e5f-8a9b-00c0ffee0102 \n");
  EXPECT_EQ(read_product_uuid_file(file.string(), uuid), kErrorSuccess);
  EXPECT_EQ(uuid, "0a1b2c3d-0000-4e5f-8a9b-00c0ffee0102");
}

} // namespace
} // namespace platform
