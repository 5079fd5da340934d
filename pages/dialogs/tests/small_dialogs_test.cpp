/*
 * Checks the partition size prompt, the directory picker and the alert formatter through their
 * plain methods and functions, with no window opened. Expected failures are checked twice, by the
 * value that comes back and by a line in the log. Each LogCapture is created shortly before the
 * calls it watches, so a line logged by an earlier case can't satisfy a later check. The prompt
 * tests run on one object on purpose, since a refused text must leave the size of the exchange
 * before it.
 */
#include "pages/dialogs/small_dialogs.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/tests/log_capture.h"

namespace virel {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

// Style 1 proposes 100 and style 0 proposes 549, both in MiB: 100 * 1,048,576 = 104,857,600 bytes.
// Any later step relies on the proposal having been exchanged first.
TEST(PartitionSizePromptTest, ProposalCommitParseFailureAndDecline) {
  PartitionSizePrompt gpt;
  gpt.init_dialog(1);
  EXPECT_EQ(gpt.size_text(), "100");
  gpt.exchange_from_page(gpt.size_text()); // OK without editing
  EXPECT_EQ(gpt.size_bytes(), 104'857'600u);

  PartitionSizePrompt mbr;
  mbr.init_dialog(0);
  EXPECT_EQ(mbr.size_text(), "549");
  {
    LogCapture log;
    PartitionSizePrompt other;
    other.init_dialog(2);
    EXPECT_EQ(other.size_text(), "");
    EXPECT_GT(log.count("Invalid partition style, [ 2 ]"), 0u) << log.text();
  }

  // Texts that are no size, or none in range, are refused and keep the size
  // of the last exchange.
  for (const std::string text : {"abc", "12abc", "-5", " 100", "", "0", "18446744073709551616", "17592186044416"}) {
    SCOPED_TRACE(text);
    LogCapture log;
    EXPECT_FALSE(gpt.exchange_from_page(text));
    EXPECT_EQ(gpt.size_bytes(), 104'857'600u);
    EXPECT_GT(log.count("Failed to get ADHOC partition size ["), 0u) << log.text();
  }
  // 17592186044415 is 2^44 - 1, and times 2^20 it still fits in 64 bits. One more would make 2^64
  // bytes, which is why 17592186044416 is among the refused texts above.
  EXPECT_TRUE(gpt.exchange_from_page("17592186044415")); // the largest that fits in bytes
  EXPECT_EQ(gpt.size_bytes(), 17592186044415ull * 1'048'576u);

  gpt.decline();
  EXPECT_EQ(gpt.size_bytes(), 0u);
}

TEST(PartitionSizePromptTest, TheFreeSpaceBoundsTheSize) {
  // 300 MiB and a half free: 300 is the largest whole size.
  PartitionSizePrompt prompt(300 * PartitionSizePrompt::kMebibyte + 512 * 1024);
  EXPECT_EQ(prompt.maximum_mebibytes(), 300u);
  // The rows depend on their order: 301 and 0 are refused and expect the 300 MiB that the second
  // row stored.
  const std::vector<std::tuple<std::string, bool, uint64_t>> cases = {
      {"1", true, 1}, {"300", true, 300}, {"301", false, 300}, {"0", false, 300}};
  for (const auto& [text, taken, mebibytes] : cases) {
    SCOPED_TRACE(text);
    LogCapture log;
    EXPECT_EQ(prompt.exchange_from_page(text), taken);
    EXPECT_EQ(prompt.size_bytes(), mebibytes * PartitionSizePrompt::kMebibyte);
    if (!taken) {
      EXPECT_GT(log.count("Failed to get ADHOC partition size [out of range]"), 0u) << log.text();
    }
  }
}

// Only C: and E: remain. The RAW volume and the one without a name are left out, and backslashes
// are stripped at both ends of a name.
TEST(DirectoryPickerTest, DriveRootsOfVolumesWithAFileSystem) {
  std::vector<StorageDiskVolume> volumes(4);
  volumes[0].name = "C:\\";
  volumes[0].file_system = "NTFS";
  volumes[1].name = "D:\\";
  volumes[1].file_system = "RAW";
  volumes[2].name = "";
  volumes[2].file_system = "FAT32";
  volumes[3].name = "\\\\E:\\\\";
  volumes[3].file_system = "FAT32";
  EXPECT_EQ(picker_drive_roots(volumes), (std::vector<std::string>{"C:", "E:"}));
}

TEST(DirectoryPickerTest, SubFoldersLeaveOutHiddenFoldersAndFiles) {
  testing::TempFolder root{"dxq-picker-"};
  for (const char* name : {"Drivers", ".hidden", "Windows", "..dots"}) fs::create_directory(root.path() / name);
  std::ofstream(root.path() / "file.inf") << "not a folder\n";
  std::vector<std::string> listed = picker_sub_folders(root.path());
  // A directory listing has no defined order, so it is sorted before comparing.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"Drivers", "Windows"}));

  LogCapture log;
  EXPECT_TRUE(picker_sub_folders(root.path() / "missing").empty());
  EXPECT_GT(log.count("Directory does not exits [ "), 0u) << log.text();
  EXPECT_TRUE(picker_sub_folders(root.path() / "file.inf").empty());
  EXPECT_GT(log.count("directory_iterator Failed to traverse a directory"), 0u) << log.text();

  DirectorySelection selection;
  selection.submit("C:\\Drivers");
  EXPECT_EQ(selection.selected_path(), "C:\\Drivers");
  selection.cancel();
  EXPECT_EQ(selection.selected_path(), "");
}

// Arguments are split at commas, and spaces and empty pieces are kept. Missing pieces fill as
// empty, surplus ones up to four are ignored, and five or more give the error text whatever the
// format asks for.
TEST(FormattedAlertTest, PiecesFillThePlaceholders) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"[{}][{}][{}]", "a,,b", "[a][][b]"},
      {"[{}]", "", "[]"},
      {"[{}] [{}]", " x , y", "[ x ] [ y]"},
      {"{}-{}-{}-{}", "1,2,3,4", "1-2-3-4"},
      {"{}-{}-{}", "only", "only--"},
      {"{}", "a,b,c", "a"},
      {"{}", "1,2,3,4,5", "Error: unsupported number of parameters extracted [5] from input. Current Supported is 4"},
      {"{}", ",,,,,", "Error: unsupported number of parameters extracted [6] from input. Current Supported is 4"},
  };
  for (const auto& [format, arguments, shown] : cases) {
    EXPECT_EQ(format_alert_text(format, arguments), shown) << format << " / " << arguments;
  }
  LogCapture log;
  // A format with five placeholders, or a malformed one, comes back unchanged.
  EXPECT_EQ(format_alert_text("{} {} {} {} {}", "a"), "{} {} {} {} {}");
  EXPECT_EQ(format_alert_text("{bad", "a"), "{bad");
  EXPECT_GT(log.count("Failed to format the alert text"), 0u) << log.text();
}

} // namespace
} // namespace virel
