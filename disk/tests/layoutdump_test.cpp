// The testbed's layoutdump prints what discovery finds on a machine folder,
// and says why when it cannot read one.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "disk/layout_discovery.h"
#include "disk/layout_json.h"
#include "platform/testing/disk_image_tools.h"
#include "platform/testing/sample_disks.h"

namespace virel {
namespace {

namespace dt = platform::disk_testing;

// Runs the layoutdump program as a shell command on the fixture's machine folder, so that its exit
// status and printed text are checked from outside.
class LayoutdumpTest : public dt::MachineFolderTest {
protected:
  // Standard output alone, or with standard error.
  std::string layoutdump(const std::string& arguments, int& status, bool with_errors = false) {
    const std::string command = std::string(DXQ_LAYOUTDUMP) + " " + arguments;
    // The inner braces group the command so that its error output joins the captured text. Without
    // `with_errors` it stays out, since the layout test parses that text as JSON.
    return dt::run(with_errors ? "{ { " + command + "; } 2>&1; }" : command, &status);
  }
};

TEST_F(LayoutdumpTest, PrintsTheDiscoveredLayoutAsLayoutJson) {
  dt::make_sample_gpt_disk(image(0));
  write_state(R"({"disks": [{"number": 0}], "efi_volumes": "unreadable"})");
  int status = -1;
  const std::string out = layoutdump("--machine " + dt::quoted(folder_), status);
  ASSERT_EQ(status, 0) << out;
  StorageLayout printed;
  ASSERT_TRUE(parse_storage_layout(printed, out)) << out;
  StorageLayout discovered;
  // The expected layout comes from the same discovery run in this process, not from a fixed text.
  // Both sides are compared as parsed JSON, so spacing and key order don't count.
  read_storage_layout(discovered, {}, true, false);
  nlohmann::json expected;
  to_json(expected, discovered);
  EXPECT_EQ(nlohmann::json::parse(out), expected);
  ASSERT_EQ(printed.physical_disks.size(), 1u);
  EXPECT_EQ(printed.volumes.size(), 3u);
  EXPECT_TRUE(printed.volumes.front().added_using_partition);
}

TEST_F(LayoutdumpTest, AnUnreadableMachineFailsWithItsError) {
  // Starts at 0 because a failure is expected: a run that never set it would not pass.
  int status = 0;
  write_state("{ not json");
  std::string out = layoutdump("--machine " + dt::quoted(folder_), status, true);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("cannot read the machine"), std::string::npos) << out;
  out = layoutdump("--machine " + dt::quoted(folder_ / "missing"), status, true);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("is no machine folder"), std::string::npos) << out;
  layoutdump("", status);
  EXPECT_EQ(status, 2);
}

} // namespace
} // namespace virel
