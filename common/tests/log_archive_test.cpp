#include "common/log_archive.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logging.h"
#include "common/tests/test_files.h"

namespace virel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_tool;
using testing::TempFolder;
using testing::write_file;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The application's logger writes PemvoDxqApp_test.log into a fresh folder.
class ZipLogsTest : public ::testing::Test {
protected:
  void SetUp() override {
    log_detail::set_pauses_for_testing(0, 0);
    LogOptions options;
    options.file_naming = 0;
    init_logging(get_logger(), folder_.path().string(), "PemvoDxqApp_test", "test", SeverityLevel::debug, true,
                 options);
    log_info("first line of the current log");
    ASSERT_EQ(current_log_file_name(), (folder_ / "PemvoDxqApp_test.log").string());
  }
  void TearDown() override { stop_logging(get_logger()); }

  std::string logged() const { return read_file(folder_ / "PemvoDxqApp_test.log"); }

  TempFolder folder_;
};

TEST_F(ZipLogsTest, ArchiveHoldsOnlyTheApplicationsLogs) {
  write_file(folder_ / "PemvoDxqApp_20240101_101010.log", "older log\n");
  write_file(folder_ / "PemvoDxqApp.log", "shortest name\n");
  write_file(folder_ / "PemvoDxqApp.log.old", "not a .log extension\n");
  write_file(folder_ / "pemvodxqapp_lower.log", "other letter case\n");
  write_file(folder_ / "PemvoDxq.log", "prefix too short\n");
  write_file(folder_ / "other.log", "someone else's\n");
  fs::create_directory(folder_ / "PemvoDxqApp_folder.log"); // qualifies by name, cannot be copied
  // The user's own folder named like the old staging folder stays untouched.
  fs::create_directory(folder_ / "temp");
  write_file(folder_ / "temp" / "keep.txt", "mine\n");
  // A stale archive of an earlier call is replaced.
  write_file(folder_ / "PemvoDxqApp_logs.zip", "stale");

  const std::string text = zip_logs();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);

  TempFolder check;
  write_file(check / "archive.b64", text);
  run_tool("base64 -d " + quoted(check / "archive.b64") + " > " + quoted(check / "logs.zip"));
  run_tool("unzip -tq " + quoted(check / "logs.zip"));
  const std::string listing = run_tool("unzip -l " + quoted(check / "logs.zip"));
  for (const char* expected : {"PemvoDxqApp_test.log", "PemvoDxqApp_20240101_101010.log", "PemvoDxqApp.log"}) {
    EXPECT_NE(listing.find(std::string(expected) + "\n"), std::string::npos) << expected << "\n" << listing;
  }
  EXPECT_EQ(run_tool("unzip -Z1 " + quoted(check / "logs.zip") + " | wc -l"), "3\n") << listing;
  EXPECT_EQ(run_tool("unzip -p " + quoted(check / "logs.zip") + " PemvoDxqApp_20240101_101010.log"), "older log\n");
  EXPECT_NE(run_tool("unzip -p " + quoted(check / "logs.zip") + " PemvoDxqApp_test.log")
                .find("first line of the current log"),
            std::string::npos);

  // Neither the archive nor the staging folder remains; everything else does.
  EXPECT_EQ(names_in(folder_.path()),
            (std::vector<std::string>{"PemvoDxq.log", "PemvoDxqApp.log", "PemvoDxqApp.log.old",
                                      "PemvoDxqApp_20240101_101010.log", "PemvoDxqApp_folder.log",
                                      "PemvoDxqApp_test.log", "other.log", "pemvodxqapp_lower.log", "temp"}));
  EXPECT_EQ(read_file(folder_ / "temp" / "keep.txt"), "mine\n");
  EXPECT_NE(logged().find("copy_file Failed to copy the source logs : "), std::string::npos);
}

TEST_F(ZipLogsTest, StaleArchiveThatCannotBeRemovedGivesNothing) {
  fs::create_directories(folder_ / "PemvoDxqApp_logs.zip" / "inside");
  EXPECT_EQ(zip_logs(), "");
  EXPECT_NE(logged().find("Error removing existing log zip archive : "), std::string::npos);
  EXPECT_TRUE(fs::exists(folder_ / "PemvoDxqApp_logs.zip" / "inside"));
  // No staging folder is left behind.
  EXPECT_EQ(names_in(folder_.path()), (std::vector<std::string>{"PemvoDxqApp_logs.zip", "PemvoDxqApp_test.log"}));
}

TEST(ZipLogsWithoutLogTest, NoLogFileGivesNothing) {
  stop_logging(get_logger());
  EXPECT_EQ(zip_logs(), "");
}

// remove_old_files: a folder of files with chosen last-write seconds.
class RemoveOldFilesTest : public ::testing::Test {
protected:
  static constexpr int64_t kCutoffSecond = 1'700'000'000;
  static constexpr const char* kPattern = R"(.*\.(json|vhdx))";

  void make(const std::string& name, int64_t written) {
    write_file(folder_ / name, name);
    struct utimbuf times {};
    times.actime = static_cast<time_t>(written);
    times.modtime = static_cast<time_t>(written);
    ASSERT_EQ(::utime((folder_ / name).c_str(), &times), 0);
  }
  // Half a second into the cut-off second: only whole seconds count.
  static int64_t cutoff_ticks() { return kCutoffSecond * 10'000'000 + 5'000'000; }

  TempFolder folder_;
};

TEST_F(RemoveOldFilesTest, RemovesOnlyProducedMatchingOlderFiles) {
  struct Case {
    const char* name;
    int64_t written;
    bool produced;
    bool removed;
  };
  const Case cases[] = {
      {"layout.json", kCutoffSecond - 1, true, true},        {"disk0.vhdx", kCutoffSecond - 3600, true, true},
      {"same-second.json", kCutoffSecond, true, false},      {"newer.vhdx", kCutoffSecond + 10, true, false},
      {"users-own.json", kCutoffSecond - 100, false, false}, {"users-own.vhdx", kCutoffSecond - 100, false, false},
      {"produced.txt", kCutoffSecond - 100, true, false}, // does not match the pattern
  };
  std::vector<std::string> produced{"gone-already.json"};
  for (const Case& c : cases) {
    make(c.name, c.written);
    if (c.produced) produced.push_back(c.name);
  }

  remove_old_files(boost::filesystem::path(folder_.path().string()), produced, kPattern, cutoff_ticks());

  for (const Case& c : cases) EXPECT_EQ(fs::exists(folder_ / c.name), !c.removed) << c.name;
}

TEST_F(RemoveOldFilesTest, NamesWithAFolderPartAreRefused) {
  fs::create_directory(folder_ / "inner");
  make("outside.json", kCutoffSecond - 100);
  make("inner/deep.json", kCutoffSecond - 100);
  remove_old_files(boost::filesystem::path((folder_ / "inner").string()), {"../outside.json", "/tmp/x.json", "", ".."},
                   kPattern, cutoff_ticks());
  remove_old_files(boost::filesystem::path(folder_.path().string()), {"inner/deep.json"}, kPattern, cutoff_ticks());
  EXPECT_TRUE(fs::exists(folder_ / "outside.json"));
  EXPECT_TRUE(fs::exists(folder_ / "inner" / "deep.json"));
}

TEST_F(RemoveOldFilesTest, FailedRemovalIsLoggedAndTheNextFileGoesOn) {
  if (::geteuid() == 0) GTEST_SKIP() << "root removes files from a read-only folder";
  TempFolder logs;
  log_detail::set_pauses_for_testing(0, 0);
  init_logging(get_logger(), logs.path().string(), "capture", "test", SeverityLevel::debug, true, LogOptions{});
  fs::create_directory(folder_ / "locked");
  make("locked/a.json", kCutoffSecond - 100);
  make("b.json", kCutoffSecond - 100);
  ::chmod((folder_ / "locked").c_str(), 0500);
  remove_old_files(boost::filesystem::path((folder_ / "locked").string()), {"a.json"}, kPattern, cutoff_ticks());
  remove_old_files(boost::filesystem::path(folder_.path().string()), {"b.json"}, kPattern, cutoff_ticks());
  ::chmod((folder_ / "locked").c_str(), 0700);
  stop_logging(get_logger());
  EXPECT_TRUE(fs::exists(folder_ / "locked" / "a.json"));
  EXPECT_FALSE(fs::exists(folder_ / "b.json"));
  EXPECT_NE(
      read_file(logs / "capture.log").find("failed to remove " + (folder_ / "locked" / "a.json").string() + ", error "),
      std::string::npos);
}

} // namespace
} // namespace virel
