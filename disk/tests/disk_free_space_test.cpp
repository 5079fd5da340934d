/*
 * Asks for the total and free bytes behind a path and checks the numbers, the result code and the
 * logged line. Paths on the host are compared with statvfs, drive paths are resolved through
 * scripted volumes, and a recording machine shows the exact path passed down. Failed queries must
 * leave the caller's numbers as they were; access denial is reported as code 309, the other
 * failures tested for a code as 0.
 */
#include "disk/disk_free_space.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "disk/tests/logged_lines.h"
#include "platform/testing/disk_image_tools.h"
#include "platform/win_error.h"

namespace virel {
namespace {

using testing::error_text;
using testing::logged;
using testing::LogLine;
namespace fs = std::filesystem;

class DiskFreeSpaceTest : public platform::disk_testing::MachineFolderTest {
protected:
  // The starting values are markers: 11 and 22 still present after a failure prove the numbers
  // were not written, and a code other than 33 proves that it was.
  struct Answer {
    bool ok = false;
    uint64_t total = 11;
    uint64_t free = 22;
    uint64_t code = 33;
  };
  Answer query(const std::string& path) {
    Answer answer;
    answer.ok = disk_free_space(path, answer.total, answer.free, answer.code);
    return answer;
  }
};

TEST_F(DiskFreeSpaceTest, TwoFoldersOnOneVolumeGiveTheNumbersStatvfsGives) {
  fs::create_directories(folder_ / "volumes/d/dir/sub");
  write_state(R"({"volumes": [{"folder": "volumes/d", "mount_paths": ["D:\\"]}]})");
  // The struct keyword is needed because a function of the same name hides the type.
  struct statvfs numbers {};
  ASSERT_EQ(::statvfs(folder_.c_str(), &numbers), 0);
  // f_blocks counts units of f_frsize, so 1000 blocks of 4096 make 4096000 bytes. Widening before
  // the multiplication keeps it in 64 bits.
  const uint64_t total = uint64_t{numbers.f_blocks} * numbers.f_frsize;

  testing::LogCapture log;
  // The D: volume's folder lies inside folder_, so the three spellings end on one file system. The
  // last one also tries the extended prefix, a lower-case drive letter and a trailing separator.
  const Answer host = query(folder_.string());
  const Answer drive = query("D:\\dir");
  const Answer extended = query("\\\\?\\d:\\dir\\sub\\");
  for (const auto& answer : {host, drive, extended}) {
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.code, 0u);
    EXPECT_EQ(answer.total, total);
    EXPECT_GT(answer.free, 0u);
    EXPECT_LE(answer.free, answer.total);
  }
  // Free space moves with other writers on this host; the same volume still
  // reports one total and nearly the same free figure.
  EXPECT_NEAR(static_cast<double>(drive.free), static_cast<double>(host.free), 64.0 * 1024 * 1024);
  EXPECT_TRUE(logged(log, 'E').empty());
}

TEST_F(DiskFreeSpaceTest, FailuresLeaveTheNumbersAndLogOneLine) {
  write_state(R"({"volumes": [
      {"folder": "volumes/d", "mount_paths": ["D:\\"]},
      {"name": "\\\\?\\Volume{5}\\", "folder": "volumes/d", "mount_paths": ["E:\\"],
       "total_bytes": 1000, "free_bytes": 400},
      {"name": "\\\\?\\Volume{6}\\", "folder": "volumes/d", "mount_paths": ["F:\\", "C:\\Mounts\\F\\"]}]})");
  // D: itself must exist on the host, so that the second case fails for its missing subfolder.
  fs::create_directories(folder_ / "volumes/d");
  struct Case {
    std::string path;
    int32_t error;
    uint64_t code;
  };
  const Case cases[] = {
      {(folder_ / "missing/dir").string(), platform::kErrorPathNotFound, 0},
      {"D:\\missing", platform::kErrorPathNotFound, 0},
      {"Q:\\", platform::kErrorPathNotFound, 0}, // no volume mounted there
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    const Answer answer = query(c.path);
    EXPECT_FALSE(answer.ok) << c.path;
    EXPECT_EQ(answer.code, c.code) << c.path;
    EXPECT_EQ(answer.total, 11u);
    EXPECT_EQ(answer.free, 22u);
    EXPECT_EQ(logged(log),
              (std::vector<LogLine>{{'E', "failed to read free space for <" + c.path + "> " + error_text(c.error)}}));
  }
}

TEST_F(DiskFreeSpaceTest, ScriptedAccessDenialGives309) {
  // Error 5 is access denied, which the query turns into code 309 while the log keeps the system
  // error.
  write_state(R"({"faults": [{"interface": "volume", "operation": "free_space", "error": 5}]})");
  testing::LogCapture log;
  const Answer answer = query(folder_.string());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.code, 309u);
  EXPECT_EQ(logged(log), (std::vector<LogLine>{{'E', "failed to read free space for <" + folder_.string() + "> " +
                                                         error_text(platform::kErrorAccessDenied)}}));
}

TEST_F(DiskFreeSpaceTest, HostAccessDenialGives309) {
  if (::geteuid() == 0) GTEST_SKIP() << "root is never denied";
  fs::create_directories(folder_ / "locked/inner");
  // Taking the rights from the parent blocks the way to inner, whose own rights are unchanged.
  fs::permissions(folder_ / "locked", fs::perms::none);
  const Answer answer = query((folder_ / "locked/inner").string());
  // Restored at once so the folder can be entered and removed again during cleanup.
  fs::permissions(folder_ / "locked", fs::perms::owner_all);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.code, 309u);
}

TEST_F(DiskFreeSpaceTest, DrivePathsUseTheVolumesTotalsOrItsFolder) {
  fs::create_directories(folder_ / "volumes/f/data");
  write_state(R"({"volumes": [
      {"name": "\\\\?\\Volume{5}\\", "mount_paths": ["E:\\"], "total_bytes": 1000, "free_bytes": 400},
      {"name": "\\\\?\\Volume{6}\\", "mount_paths": ["G:\\"]},
      {"folder": "volumes/f", "mount_paths": ["F:\\"]},
      {"name": "\\\\?\\Volume{7}\\", "mount_paths": ["F:\\Mounted\\"], "total_bytes": 77, "free_bytes": 7}]})");
  // E: has scripted totals and no folder, so they are returned for a path that exists nowhere, and
  // the drive letter matches in either case.
  Answer e = query("e:\\anything");
  EXPECT_TRUE(e.ok);
  EXPECT_EQ(e.total, 1000u);
  EXPECT_EQ(e.free, 400u);
  // The folder mount inside F: is the longer match and so the volume asked.
  Answer mounted = query("F:\\mounted\\x");
  EXPECT_TRUE(mounted.ok);
  EXPECT_EQ(mounted.total, 77u);
  EXPECT_TRUE(query("F:\\data").ok);
  testing::LogCapture log;
  // G: has neither totals nor a folder to ask, which gives not supported instead of invented
  // numbers.
  Answer g = query("G:\\"); // files inside the partition are not reachable yet
  EXPECT_FALSE(g.ok);
  EXPECT_EQ(logged(log), (std::vector<LogLine>{{'E', "failed to read free space for <G:\\> " +
                                                         error_text(platform::kErrorNotSupported)}}));
}

// A machine that records the path it is asked about.
class RecordingMachine final : public platform::Machine {
public:
  int32_t open_registry_key(platform::RegistryRoot, std::string_view, uint32_t) const override { return 2; }
  int32_t read_registry_value(platform::RegistryRoot, std::string_view, uint32_t, std::string_view,
                              platform::RegistryValue&) const override {
    return 2;
  }
  int32_t list_volumes(std::vector<platform::VolumeInfo>&) const override { return 0; }
  int32_t get_disk_free_space(const std::string& path, platform::DiskFreeSpace& space) const override {
    // Kept exactly as received; the long-path test compares this string.
    asked = path;
    space.total = 5;
    space.free_to_caller = 3;
    return 0;
  }
  // Mutable because the overridden query is const.
  mutable std::string asked;
};

TEST(DiskFreeSpaceLongPathTest, LongFolderPathsAreAskedInTheirLongForm) {
  auto machine = std::make_shared<RecordingMachine>();
  platform::set_machine(machine);
  // 3 characters plus 239 make 242, so adding a separator and four letters gives 247, and five
  // letters give 248.
  const std::string base = "D:\\" + std::string(239, 'a');
  struct Case {
    std::string path;
    std::string asked;
  };
  const Case cases[] = {
      {base + "\\abcd", base + "\\abcd"},               // 247 characters
      {base + "\\abcde", "\\\\?\\" + base + "\\abcde"}, // 248
      {base + "/abcde/f", "\\\\?\\" + base + "\\abcde\\f"},
  };
  for (const auto& c : cases) {
    // The code starts at 1 so that the 0 expected below has to come from the call.
    uint64_t total = 0, free = 0, code = 1;
    EXPECT_TRUE(get_disk_free_space(c.path, total, free, code));
    EXPECT_EQ(machine->asked, c.asked) << c.path.size();
    EXPECT_EQ(total, 5u);
    EXPECT_EQ(free, 3u);
    EXPECT_EQ(code, 0u);
  }
  // Uninstalls the recording machine, which would otherwise go on answering for later tests in
  // this process.
  platform::set_machine(nullptr);
}

} // namespace
} // namespace virel
