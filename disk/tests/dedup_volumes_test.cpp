#include "disk/dedup_volumes.h"

#include <gtest/gtest.h>

#include "disk/tests/logged_lines.h"
#include "platform/testing/disk_image_tools.h"
#include "platform/volumes.h"

namespace virel {
namespace {

using testing::error_text;
using testing::logged;
using testing::LogLine;
using Set = std::unordered_set<std::u16string>;

class DedupVolumesTest : public platform::disk_testing::MachineFolderTest {};

TEST_F(DedupVolumesTest, ServersListTheEnabledVolumesWithoutOneTrailingBackslash) {
  write_state(R"({"product_type": 3, "wmi": {"dedup_volumes": [
      {"VolumeId": "\\\\?\\Volume{a}\\", "Enabled": true},
      {"VolumeId": "\\\\?\\Volume{b}", "Enabled": true},
      {"VolumeId": "\\\\?\\Volume{c}\\\\", "Enabled": true},
      {"VolumeId": "\\\\?\\Volume{off}\\", "Enabled": false},
      {"VolumeId": "\\\\?\\Volume{number}\\", "Enabled": 1},
      {"VolumeId": 7, "Enabled": true},
      {"VolumeId": null, "Enabled": true},
      {"Enabled": true},
      {"VolumeId": "\\\\?\\Volume{no-flag}\\"},
      "not an object"]}})");
  testing::LogCapture log;
  EXPECT_EQ(read_dedup_volumes(), (Set{u"\\\\?\\Volume{a}", u"\\\\?\\Volume{b}", u"\\\\?\\Volume{c}\\"}));
  EXPECT_TRUE(logged(log).empty());
}

TEST_F(DedupVolumesTest, WorkstationsAskNothing) {
  // A workstation with the feature installed and every WMI step scripted to
  // fail: no call is made, so nothing fails and nothing is logged.
  const std::string wmi = R"("wmi": {"dedup_volumes": [{"VolumeId": "\\\\?\\Volume{a}\\", "Enabled": true}]},
      "faults": [{"interface": "wmi", "operation": "locator", "error": -2147221164}])";
  for (const std::string type : {"", R"("product_type": 1,)"}) {
    write_state("{" + type + wmi + "}");
    testing::LogCapture log;
    EXPECT_EQ(read_dedup_volumes(), Set{}) << type;
    EXPECT_TRUE(logged(log).empty()) << type;
  }
}

TEST_F(DedupVolumesTest, EachFailedStepLogsOneLineAndGivesNothing) {
  struct Case {
    std::string state;
    int32_t code;
    std::string line;
  };
  const std::string listed = R"("wmi": {"dedup_volumes": [{"VolumeId": "\\\\?\\Volume{a}\\", "Enabled": true}]})";
  const Case cases[] = {
      {R"("faults": [{"interface": "wmi", "operation": "locator", "error": -2147221164}], )" + listed,
       platform::kRegdbEClassNotReg, "Failed to create IWbemLocator object. (Is WMI working?)"},
      {R"("wmi": {})", platform::kWbemEInvalidNamespace, "Failed to connect to Deduplication WMI namespace"},
      {R"("faults": [{"interface": "wmi", "operation": "connect", "error": -2147024891}], )" + listed,
       static_cast<int32_t>(0x80070005), "Failed to connect to Deduplication WMI namespace"},
      {R"("faults": [{"interface": "wmi", "operation": "query", "error": -2147217385}], )" + listed,
       static_cast<int32_t>(0x80041017), "Failed to query MSFT_DedupVolume"},
  };
  for (const auto& c : cases) {
    write_state(R"({"product_type": 2, )" + c.state + "}");
    testing::LogCapture log;
    EXPECT_EQ(read_dedup_volumes(), Set{}) << c.line;
    EXPECT_EQ(logged(log), (std::vector<LogLine>{{'E', c.line + " " + error_text(c.code)}}));
  }
}

} // namespace
} // namespace virel
