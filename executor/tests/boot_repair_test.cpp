// The boot configuration repair: the argument vectors and diskpart scripts
// a recording runner receives, case by case, on folder volumes; then the
// boot tools' stand-ins on disk images, checked with sfdisk, mtools,
// ntfscat and sha256sum.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/testing/fake_clock.h"
#include "common/tests/log_capture.h"
#include "executor/boot_record_rebuild.h"
#include "executor/drive_letter_observer.h"
#include "executor/windows_action_executor.h"
#include "platform/testing/disk_image_tools.h"

namespace ImageRestoreLib {
namespace {

namespace fs = std::filesystem;
using platform::disk_testing::quoted;
using platform::disk_testing::run;
using platform::disk_testing::sha256;
using Commands = std::vector<std::vector<std::string>>;

// Volume names are kept without the closing backslash, the form the creation records and
// adjust_bcd take; state and mount_paths add it where the full name is needed.
const std::string kBoot = "\\\\?\\Volume{b0000000-0000-4000-8000-000000000001}";
const std::string kWindows = "\\\\?\\Volume{b0000000-0000-4000-8000-000000000002}";
const std::string kSystem = "\\\\?\\Volume{b0000000-0000-4000-8000-000000000003}";

// Keeps every run, with a diskpart script's lines in place of its path,
// and answers each tool as scripted (exit 0 and no output otherwise).
class RecordingRunner {
public:
  // Both globals are saved in the initializer list, before the body replaces them. The lambdas
  // hold this, so the object has to stay alive and in place while the repair runs.
  RecordingRunner() : saved_(virel::command_runner), saved_observer_(drive_letter_observer) {
    virel::command_runner = [this](const std::vector<std::string>& command, uint32_t& exit_code) {
      std::vector<std::string> kept = command;
      std::string key = command.at(0);
      // The script is read during the run itself, so the record holds its text and does not depend
      // on the file afterwards.
      if (command.at(0) == "diskpart" && command.size() == 3) {
        std::ifstream script(command[2]);
        kept[2] = std::string(std::istreambuf_iterator<char>(script), {});
        // The repair runs diskpart with two different scripts, so the key tells them apart:
        // "select volume D:\ndetail partition\n" is answered by "diskpart detail", a script
        // without "detail" by "diskpart active".
        key += kept[2].find("detail") != std::string::npos ? " detail" : " active";
      }
      runs.push_back(kept);
      const auto answer = answers.find(key);
      exit_code = answer == answers.end() ? 0 : answer->second.first;
      return answer == answers.end() ? std::string() : answer->second.second;
    };
    drive_letter_observer = [this](const std::string& letter) { letters.push_back(letter); };
  }
  // Puts back what the constructor found, so that a later test does not call into a destroyed
  // runner.
  ~RecordingRunner() {
    virel::command_runner = saved_;
    drive_letter_observer = saved_observer_;
  }
  // A copy would leave the installed lambdas writing to the first object, and its destructor would
  // restore the globals while that one is still in use.
  RecordingRunner(const RecordingRunner&) = delete;
  RecordingRunner& operator=(const RecordingRunner&) = delete;

  Commands runs;
  std::vector<std::string> letters;
  // "bcdboot.exe", "bootsect", "diskpart active", "diskpart detail", ...
  std::map<std::string, std::pair<uint32_t, std::string>> answers;

private:
  virel::CommandRunner saved_;
  DriveLetterObserver saved_observer_;
};

// Runs the repair on volumes that are plain folders, so a test can look at the files and mount
// paths left behind while a RecordingRunner stands in for the tools.
class BootRepairTest : public platform::disk_testing::MachineFolderTest {
protected:
  void SetUp() override {
    MachineFolderTest::SetUp();
    // Windows has E: and the running system C:, which makes D: the first free letter; the expected
    // commands below count on that.
    state(R"("E:\\")", "");
    for (const char* folder :
         {"volumes/boot/EFI/Microsoft/boot", "volumes/boot/boot", "volumes/win/Windows", "volumes/c/Windows"}) {
      fs::create_directories(folder_ / folder);
    }
    // Both possible stores exist from the start, one for the UEFI layout and one for the BIOS
    // layout.
    std::ofstream(folder_ / "volumes/boot/EFI/Microsoft/boot/BCD") << "old store";
    std::ofstream(folder_ / "volumes/boot/boot/BCD") << "old store";
  }
  // Folder volumes: the running system's at C:, the boot volume (with the
  // given mount paths) and the Windows volume (likewise), plus extra.
  void state(const std::string& windows_mounts, const std::string& boot_mounts, const std::string& extra = "") {
    // Doubled braces are literal ones to fmt. The mount arguments are pasted in as JSON, so
    // callers quote and escape them, and an empty string gives an empty list. The extra text lands
    // just before the closing bracket of the volumes: it either starts with a comma and adds
    // volumes, or closes the array itself and opens another one, which the final bracket then
    // ends.
    write_state(fmt::format(R"({{"volumes": [
        {{"name": "{}\\", "folder": "volumes/c", "mount_paths": ["C:\\"]}},
        {{"name": "{}\\", "folder": "volumes/boot", "mount_paths": [{}]}},
        {{"name": "{}\\", "folder": "volumes/win", "mount_paths": [{}]}}{}]}})",
                            json_text(kSystem), json_text(kBoot), boot_mounts, json_text(kWindows), windows_mounts,
                            extra));
  }
  // Doubles backslashes and nothing else, which is enough for volume names: \\?\Volume becomes
  // \\\\?\\Volume.
  static std::string json_text(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '\\') out += "\\";
      out += c;
    }
    return out;
  }
  // Asks the machine afresh on each call, so it shows the letters as the repair left them and not
  // as state wrote them.
  std::vector<std::string> mount_paths(const std::string& volume) {
    std::vector<std::string> paths;
    uint32_t needed = 0;
    platform::current_machine()->get_volume_path_names(volume + "\\", 4096, paths, needed);
    return paths;
  }
  virel::FakeClock clock_;
};

// Pins the exact commands, their order, the result and the letters left over for both rebuild
// functions. Changing an argument or the order of the tools in the repair has to be matched here.
TEST_F(BootRepairTest, RebuildGoldenRuns) {
  const std::vector<std::string> bcdboot_gpt_d = {"bcdboot.exe", "E:\\Windows", "/s", "D:", "/f", "UEFI"};
  const std::vector<std::string> bcdboot_mbr_d = {"bcdboot.exe", "E:\\Windows", "/s", "D:", "/f", "BIOS"};
  // The third element is the script's text, which the recording runner puts where the path was.
  const std::vector<std::string> active = {"diskpart", "/s", "select volume D:\nactive\n"};
  const std::vector<std::string> detail = {"diskpart", "/s", "select volume D:\ndetail partition\n"};
  const std::vector<std::string> bootsect_d = {"bootsect", "/nt60", "D:", "/mbr"};
  // The active flag stands on the third line, so the repair has to search the whole output and not
  // just its beginning.
  const std::string active_third = "Partition 1\nType    : 07\nActive : Yes\n";
  struct Case {
    const char* name;
    bool mbr;
    std::string boot, windows, drive, folder;
    std::map<std::string, std::pair<uint32_t, std::string>> answers;
    Commands runs;
    // Expected both as the return value and in the success out-parameter. It is independent of the
    // code below: a repair can succeed and still carry a code and message.
    bool success;
    int32_t code;
    std::string message;
    // Mount paths afterwards of the volume that was booted from: kBoot when it is separate,
    // otherwise the Windows volume.
    std::vector<std::string> boot_mounts_after;
    std::vector<std::string> letters;
  };
  // A separate boot volume, or a single one passed without a drive, gets D: for the run and loses
  // it again, even when a tool fails. A single volume with a drive keeps E: and no letter is
  // assigned; names differing only in case count as one volume. On MBR, diskpart runs for the
  // separate volume only. An inactive partition does not stop the repair: bootsect still runs and
  // success stays true with code 5. If bootsect then fails, its 29 replaces that 5; the last case
  // gets there because an unanswered "diskpart detail" returns empty output.
  const std::vector<Case> cases = {
      {"GPT, separate boot volume",
       false,
       kBoot,
       kWindows,
       "E:",
       "E:\\Windows",
       {},
       {bcdboot_gpt_d},
       true,
       0,
       "",
       {},
       {"D:"}},
      {"GPT, one volume with its drive",
       false,
       kWindows,
       kWindows,
       "E:",
       "E:\\Windows",
       {},
       {{"bcdboot.exe", "E:\\Windows", "/s", "E:", "/f", "UEFI"}},
       true,
       0,
       "",
       {"E:\\"},
       {}},
      {"GPT, one volume without a drive",
       false,
       kWindows,
       kWindows,
       "",
       kWindows + "\\Windows",
       {},
       {{"bcdboot.exe", kWindows + "\\Windows", "/s", "D:", "/f", "UEFI"}},
       true,
       0,
       "",
       {},
       {"D:"}},
      {"GPT, one volume in two cases",
       false,
       "\\\\?\\volume{B0000000-0000-4000-8000-000000000002}",
       kWindows,
       "E:",
       "E:\\Windows",
       {},
       {{"bcdboot.exe", "E:\\Windows", "/s", "E:", "/f", "UEFI"}},
       true,
       0,
       "",
       {"E:\\"},
       {}},
      {"GPT, bcdboot exits 1",
       false,
       kBoot,
       kWindows,
       "E:",
       "E:\\Windows",
       {{"bcdboot.exe", {1, "failed"}}},
       {bcdboot_gpt_d},
       false,
       5,
       "failed to rebuild the boot record. Return code 1",
       {},
       {"D:"}},
      {"MBR, separate, active on the third line",
       true,
       kBoot,
       kWindows,
       "E:",
       "E:\\Windows",
       {{"diskpart detail", {0, active_third}}},
       {bcdboot_mbr_d, active, detail, bootsect_d},
       true,
       0,
       "",
       {},
       {"D:"}},
      {"MBR, separate, never active",
       true,
       kBoot,
       kWindows,
       "E:",
       "E:\\Windows",
       {{"diskpart detail", {0, "Active : No\n"}}},
       {bcdboot_mbr_d, active, detail, bootsect_d},
       true,
       5,
       "partition D: not active",
       {},
       {"D:"}},
      {"MBR, one volume with its drive",
       true,
       kWindows,
       kWindows,
       "E:",
       "E:\\Windows",
       {},
       {{"bcdboot.exe", "E:\\Windows", "/s", "E:", "/f", "BIOS"}, {"bootsect", "/nt60", "E:", "/mbr"}},
       true,
       0,
       "",
       {"E:\\"},
       {}},
      {"MBR, bcdboot exits 1",
       true,
       kBoot,
       kWindows,
       "E:",
       "E:\\Windows",
       {{"bcdboot.exe", {1, ""}}},
       {bcdboot_mbr_d},
       false,
       5,
       "failed to rebuild the boot record. Return code 1",
       {},
       {"D:"}},
      {"MBR, bootsect exits 1 after a partition found inactive",
       true,
       kBoot,
       kWindows,
       "E:",
       "E:\\Windows",
       {{"bootsect", {1, ""}}},
       {bcdboot_mbr_d, active, detail, bootsect_d},
       false,
       29,
       "failed to set the boot sector of the system partition to nt60. Return code 1",
       {},
       {"D:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for each case, because the one before has changed the mount paths. With C:, E: and
    // G: in use, D: is still the first free letter.
    state(R"("E:\\")", R"("G:\\")"); // the boot volume's own letter goes first
    // Built before the rebuild call below, which passes on virel::command_runner as it is at that
    // moment.
    RecordingRunner runner;
    runner.answers = c.answers;
    // Starts as true, so a failing case passes only if the rebuild really sets it to false.
    bool success = true;
    ImageRestoreError result;
    // The repair takes the store's path relative to its volume, with backslashes; old_store is the
    // same file as seen from the host.
    const std::string store = c.mbr ? "boot\\BCD" : "EFI\\Microsoft\\boot\\BCD";
    std::string old_store = c.mbr ? "volumes/boot/boot/BCD" : "volumes/boot/EFI/Microsoft/boot/BCD";
    // An earlier case may have deleted the store; without writing it again, the check that it is
    // gone would prove nothing.
    std::ofstream(folder_ / old_store) << "old store";
    const bool returned =
        c.mbr
            ? rebuild_mbr_boot_rec(c.boot, c.windows, store, c.drive, virel::command_runner, success, result, c.folder)
            : rebuild_gpt_boot_rec(c.boot, c.windows, store, c.drive, virel::command_runner, success, result, c.folder);
    EXPECT_EQ(runner.runs, c.runs);
    EXPECT_EQ(returned, c.success);
    EXPECT_EQ(success, c.success);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(runner.letters, c.letters);
    // The old store of the separate boot volume went before bcdboot ran.
    if (c.boot == kBoot) {
      // Holds for the cases where bcdboot fails as well: the store is deleted first, and the
      // recording runner creates no new one.
      EXPECT_FALSE(fs::exists(folder_ / old_store));
      EXPECT_EQ(mount_paths(kBoot), c.boot_mounts_after);
    } else {
      EXPECT_EQ(mount_paths(kWindows), c.boot_mounts_after);
    }
    // Whatever the case, the running system's volume must keep its own letter.
    EXPECT_EQ(mount_paths(kSystem), std::vector<std::string>{"C:\\"});
  }
}

// Shows that the drive letter comes before the first tool: if none can be had, the repair ends
// with nothing run.
TEST_F(BootRepairTest, NoFreeLetterRunsNothing) {
  std::string taken;
  // Fills D: and F: to Z:, 22 letters; E: is skipped because the Windows volume has it, and C: is
  // the system's. A: and B: stay unused, so the expected failure also means that the repair does
  // not fall back on them. The letter's code ends each GUID to keep the names distinct: 'D' gives
  // ...44.
  for (char letter = 'D'; letter <= 'Z'; ++letter) {
    if (letter == 'E') continue;
    taken += fmt::format(
        R"(, {{"folder": "volumes/c", "name": "\\\\?\\Volume{{c0000000-0000-4000-8000-0000000000{:02x}}}\\", "mount_paths": ["{}:\\"]}})",
        static_cast<int>(letter), letter);
  }
  state(R"("E:\\")", "", taken);
  RecordingRunner runner;
  bool success = true;
  ImageRestoreError result;
  EXPECT_FALSE(
      rebuild_mbr_boot_rec(kBoot, kWindows, "boot\\BCD", "E:", virel::command_runner, success, result, "E:\\Windows"));
  EXPECT_TRUE(runner.runs.empty());
  EXPECT_EQ(result.code, 5);
  EXPECT_EQ(result.message, "failed to set drive letter on boot volume");
  EXPECT_EQ(runner.letters, std::vector<std::string>{""});
}

// These values would end up in command lines, so adjust_bcd accepts a boot volume only as a bare
// GUID path and a Windows mount path only as a drive, and refuses before any tool runs.
TEST_F(BootRepairTest, AdjustBcdRefusesValuesOfAnyOtherForm) {
  struct Case {
    const char* name;
    std::string boot_uuid;
    std::string windows_mounts;
  };
  const std::vector<Case> cases = {
      {"shell characters", kBoot + "\" & echo x", R"("E:\\")"},
      {"a drive instead of a GUID path", "F:", R"("E:\\")"},
      {"a GUID path with its backslash", kBoot + "\\", R"("E:\\")"},
      {"a folder mount point for Windows", kBoot, R"("C:\\Mounts\\Win\\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state(c.windows_mounts, "");
    RecordingRunner runner;
    WindowsActionExecutor executor(clock_);
    // Only the Windows volume has a creation record, which leaves boot_uuid as the source of the
    // boot volume.
    executor.store_execution_info(std::make_shared<CreateVolumeActionExecutionInfo>("cv-win", kWindows));
    virel::testing::LogCapture log;
    // The observer is left empty: adjust_bcd reports no progress, and calling an empty
    // std::function would throw.
    const ActionResult result = executor.adjust_bcd({}, AdjustBCDAction("", "cv-win", c.boot_uuid, "", 1));
    EXPECT_FALSE(result.succeeded);
    // A refusal carries no error code; the log line checked below is what tells it from other
    // failures.
    EXPECT_EQ(result.code, 0);
    EXPECT_TRUE(runner.runs.empty());
    EXPECT_EQ(log.count("refusing"), 1u) << log.text();
  }
}

// With style 1 the store is listed, rebuilt and listed again. With style 2 nothing is rebuilt, yet
// both listings run and the result is a success.
TEST_F(BootRepairTest, AdjustBcdListsTheStoreAroundTheRebuild) {
  struct Case {
    uint32_t style;
    Commands runs;
    bool success;
  };
  // The listing names the store through the volume's GUID path, so it needs no drive letter and
  // can run before one is assigned and after it is removed.
  const std::vector<std::string> listing_gpt = {"bcdedit.exe", "/store", kBoot + "\\EFI\\Microsoft\\boot\\BCD",
                                                "/enum"};
  const std::vector<Case> cases = {
      {1, {listing_gpt, {"bcdboot.exe", "E:\\Windows", "/s", "D:", "/f", "UEFI"}, listing_gpt}, true},
      {2, {listing_gpt, listing_gpt}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    state(R"("E:\\")", "");
    RecordingRunner runner;
    // Both listings fail here, and the expected success shows that they are informative only:
    // their exit code does not stop the repair.
    runner.answers["bcdedit.exe"] = {1, "The boot configuration data store could not be opened."};
    WindowsActionExecutor executor(clock_);
    executor.store_execution_info(std::make_shared<CreateVolumeActionExecutionInfo>("cv-boot", kBoot));
    executor.store_execution_info(std::make_shared<CreateVolumeActionExecutionInfo>("cv-win", kWindows));
    // Set by the observer if it is ever called; the repair must finish without reporting a step.
    bool called = false;
    const ActionResult result = executor.adjust_bcd(
        [&](ImageRestoreAction&, const ImageRestoreStep&, const ImageRestoreError&, const std::string&,
            std::atomic<bool>&, std::shared_ptr<const ImageRestorerState>) { called = true; },
        AdjustBCDAction("cv-boot", "cv-win", "", "", c.style));
    EXPECT_EQ(runner.runs, c.runs);
    EXPECT_EQ(result.succeeded, c.success);
    EXPECT_FALSE(called);
  }
}

TEST_F(BootRepairTest, AdjustBcdWithoutVolumes) {
  RecordingRunner runner;
  WindowsActionExecutor executor(clock_);
  virel::testing::LogCapture log;
  // Only a created volume that holds Windows: found by the search, no boot
  // volume.
  executor.store_execution_info(std::make_shared<CreateVolumeActionExecutionInfo>("cv-win", kWindows));
  // The boot volume's GUID path is passed, but neither creation action is named. The log line
  // expected below shows that in this case the path is not used and the boot volume counts as not
  // found.
  const ActionResult result = executor.adjust_bcd({}, AdjustBCDAction("", "", kBoot, "", 1));
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(log.count("not enough data to adjust BCD. OS_volume_status: true, Boot_volume_status: false"), 1u);
  EXPECT_TRUE(runner.runs.empty());
}

// Only the boot volume's creation is named: the search of the created
// volumes, in key order, finds the one with a Windows folder.
TEST_F(BootRepairTest, AdjustBcdSearchesTheCreatedVolumesForWindows) {
  RecordingRunner runner;
  WindowsActionExecutor executor(clock_);
  // The ids decide the search order: "a-boot" sorts before "b-win", so the search meets a volume
  // without a Windows folder first and has to move on to the next.
  executor.store_execution_info(std::make_shared<CreateVolumeActionExecutionInfo>("a-boot", kBoot));
  executor.store_execution_info(std::make_shared<CreateVolumeActionExecutionInfo>("b-win", kWindows));
  virel::testing::LogCapture log;
  const ActionResult result = executor.adjust_bcd({}, AdjustBCDAction("a-boot", "", "", "", 1));
  EXPECT_TRUE(result.succeeded) << result.code << " " << result.message;
  // Logged before the search, so it appears even though the Windows volume is found afterwards.
  EXPECT_EQ(log.count("create boot volume action set but no OS volume found"), 1u);
  EXPECT_EQ(log.count("windows directory existed " + kWindows + "\\Windows"), 1u);
  // The store's listing, bcdboot and the listing again, which puts bcdboot at index 1.
  ASSERT_EQ(runner.runs.size(), 3u);
  EXPECT_EQ(runner.runs[1], (std::vector<std::string>{"bcdboot.exe", "E:\\Windows", "/s", "D:", "/f", "UEFI"}));
}

// A mount path query that fails four times: three warnings, 6 s of pauses
// on the clock, then the Windows volume counts as one without a mount path.
TEST_F(BootRepairTest, MountPathQueriesRetryOnTheClock) {
  // The extra text closes the volumes array and opens a faults array, which the bracket at the end
  // of the state text closes. The fault makes the query for mount paths fail with error 21.
  state(R"("E:\\")", "", R"(], "faults": [{"interface": "volume", "operation": "path_names", "error": 21})");
  RecordingRunner runner;
  // Lets the repair's pauses move the fake clock forward by themselves; the test makes no other
  // call that advances it.
  clock_.set_auto_advance(true);
  WindowsActionExecutor executor(clock_);
  executor.store_execution_info(std::make_shared<CreateVolumeActionExecutionInfo>("cv-boot", kBoot));
  executor.store_execution_info(std::make_shared<CreateVolumeActionExecutionInfo>("cv-win", kWindows));
  virel::testing::LogCapture log;
  const auto start = clock_.steady_now();
  const ActionResult result = executor.adjust_bcd({}, AdjustBCDAction("cv-boot", "cv-win", "", "", 1));
  EXPECT_FALSE(result.succeeded);
  // Four tries have three pauses between them, together 6 s, and no pause follows the last try.
  EXPECT_EQ(clock_.steady_now() - start, std::chrono::seconds(6));
  EXPECT_EQ(log.count("get_display_name for volume: [ " + kWindows + "\\ ] failed"), 3u);
  EXPECT_EQ(log.count("not able to find windows directory"), 1u);
  // Giving up on the mount path comes before the first listing, so not even bcdedit has run.
  EXPECT_TRUE(runner.runs.empty());
}

// ---- the stand-ins on disk images

constexpr uint64_t kMiB = 1024 * 1024;
// Written with braces, as volume names need them; substr(1, 36) cuts out the bare GUID for sgdisk.
const std::string kBootGuid = "{d0000000-0000-4000-8000-000000000001}";
const std::string kWindowsGuid = "{d0000000-0000-4000-8000-000000000002}";

// Installs no RecordingRunner, so the repair's commands go through the process-wide runner and
// change real partition tables and file systems inside image files.
class BootToolsTest : public platform::disk_testing::MachineFolderTest {
protected:
  // Disk 0 is the running system's (its volume at C:); disk 1 the restored
  // one, its Windows volume at E: with a Windows folder.
  void make_disks(bool gpt) {
    make_image(0, 64 * kMiB);
    // A first sector that is not zero makes a cleared boot sector on the system disk change its
    // hash, just as an overwritten one does.
    platform::disk_testing::write_bytes(image(0), 0, std::vector<uint8_t>(512, 0x5a));
    make_image(1, 100 * kMiB);
    int status = 0;
    if (gpt) {
      // The partitions get fixed GUIDs because boot() and windows() build the volume names from
      // them. They cover 1 to 41 MiB and 50 to 90 MiB, which leaves the end of the 100 MiB disk
      // free for the backup GPT.
      run(fmt::format("sgdisk -o -n 1:1M:+40M -t 1:EF00 -u 1:{} -n 2:50M:+40M -t 2:0700 -u 2:{} {}",
                      kBootGuid.substr(1, 36), kWindowsGuid.substr(1, 36), quoted(image(1))),
          &status);
    } else {
      // An MBR partition has no GUID of its own, so the state file maps the label id and byte
      // offset to one: 1 MiB is 1048576 and 50 MiB is 52428800.
      run("printf 'label: dos\\nlabel-id: 0x1234abcd\\n1M,40M,7\\n50M,40M,7\\n' | sfdisk -q " + quoted(image(1)),
          &status);
    }
    // A failed ASSERT leaves only this helper, not the test that called it, and requires the
    // helper to return void.
    ASSERT_EQ(status, 0);
    // The boot volume is not listed, so it starts without a mount path and the repair has to
    // assign it a letter.
    write_state(fmt::format(R"({{"disks": [{{"number": 0}}, {{"number": 1}}],
        "mbr_volume_guids": {{"1234abcd:1048576": "{}", "1234abcd:52428800": "{}"}},
        "volumes": [{{"folder": "volumes/c", "mount_paths": ["C:\\"]}},
                    {{"disk": 1, "offset": 52428800, "mount_paths": ["E:\\"]}}]}})",
                            kBootGuid, kWindowsGuid));
    fs::create_directories(folder_ / "volumes/c");
    const auto m = platform::current_machine();
    // The GPT boot volume is FAT32, as UEFI firmware expects and mtools can read; the MBR one is
    // NTFS, which ntfs_file reads.
    for (const auto& [volume, file_system] :
         {std::pair{boot(), gpt ? "FAT32" : "NTFS"}, std::pair{windows(), "NTFS"}}) {
      std::string output;
      // Starts as 1, so a tool that never sets it does not pass for a success.
      uint32_t exit_code = 1;
      ASSERT_TRUE(m->run_system_tool({"format", volume, std::string("/FS:") + file_system, "/Q"}, output, exit_code));
      ASSERT_EQ(exit_code, 0u) << volume << output;
    }
    // The repair recognises the Windows volume by this folder, and the disk has just been
    // formatted.
    ASSERT_EQ(m->create_volume_folders(windows() + "\\Windows\\System32"), 0);
  }
  static std::string boot() { return "\\\\?\\Volume" + kBootGuid; }
  static std::string windows() { return "\\\\?\\Volume" + kWindowsGuid; }
  // ntfscat expects the file system at the start of its input, so the partition is copied out
  // first. The offset has to be a whole number of MiB, because dd skips in 1 MiB blocks, and the
  // count of 40 is the partition's size from make_disks.
  std::string ntfs_file(uint64_t offset, const std::string& path) {
    const fs::path cut = folder_ / "cut.ntfs";
    run(fmt::format("dd if={} of={} bs=1M skip={} count=40 status=none", quoted(image(1)), quoted(cut), offset / kMiB));
    std::string bytes = run(fmt::format("ntfscat {} {}", quoted(cut), path));
    fs::remove(cut);
    return bytes;
  }
  // Files both creation records by hand, standing in for the create steps that a full plan would
  // have run before this one.
  ActionResult repair(uint32_t style) {
    WindowsActionExecutor executor(clock_);
    executor.store_execution_info(std::make_shared<CreateVolumeActionExecutionInfo>("cv-boot", boot()));
    executor.store_execution_info(std::make_shared<CreateVolumeActionExecutionInfo>("cv-win", windows()));
    return executor.adjust_bcd({}, AdjustBCDAction("cv-boot", "cv-win", "", "", style));
  }
  virel::FakeClock clock_;
};

TEST_F(BootToolsTest, MbrRepairMakesTheRestoredDiskBootable) {
  make_disks(false);
  // Taken after the disks are set up and before the repair, so a difference at the end can only
  // come from the repair.
  const std::string system_disk = sha256(image(0));
  const ActionResult result = repair(0);
  ASSERT_TRUE(result.succeeded) << result.code << " " << result.message;
  // Success alone is not enough: a partition that was not found active also succeeds, but with
  // code 5.
  EXPECT_EQ(result.code, 0) << result.message;
  const std::string table = run("sfdisk -d " + quoted(image(1)));
  // 2048 sectors of 512 bytes are the 1 MiB start and 81920 are the 40 MiB size, so this line is
  // the boot partition's; "bootable" is the flag diskpart set.
  EXPECT_NE(table.find("start=        2048, size=       81920, type=7, bootable"), std::string::npos) << table;
  EXPECT_NE(ntfs_file(1 * kMiB, "/Boot/BCD").find("Windows Boot Manager"), std::string::npos);
  EXPECT_FALSE(ntfs_file(1 * kMiB, "/bootmgr").empty());
  // Compares boot code only: 435 bytes end before the disk signature at offset 440 and the
  // partition table at 446, which belong to this disk and differ from the template.
  EXPECT_EQ(platform::disk_testing::read_bytes(image(1), 0, 435),
            platform::disk_testing::read_bytes("/usr/lib/syslinux/mbr/mbr.bin", 0, 435));
  EXPECT_EQ(sha256(image(0)), system_disk);
  uint32_t needed = 0;
  std::vector<std::string> paths;
  platform::current_machine()->get_volume_path_names(boot() + "\\", 4096, paths, needed);
  // The letter assigned for the repair has to be gone again from the boot volume.
  EXPECT_TRUE(paths.empty());
}

TEST_F(BootToolsTest, GptRepairWritesTheEfiStore) {
  make_disks(true);
  const std::string system_disk = sha256(image(0));
  const ActionResult result = repair(1);
  ASSERT_TRUE(result.succeeded) << result.code << " " << result.message;
  // mtype reads the FAT volume in place: the number after @@ is the partition's byte offset in the
  // image, 1048576.
  const std::string store =
      run(fmt::format("MTOOLS_SKIP_CHECK=1 mtype -i {}@@{} ::/EFI/Microsoft/Boot/BCD", quoted(image(1)), 1 * kMiB));
  EXPECT_NE(store.find("winload.efi"), std::string::npos) << store;
  EXPECT_EQ(sha256(image(0)), system_disk);
}

TEST_F(BootToolsTest, StandInsRefuseTheRunningSystemsTargets) {
  make_disks(false);
  const std::string before = sha256(image(1));
  const auto m = platform::current_machine();
  const std::vector<std::vector<std::string>> refused = {
      {"bootsect", "/nt60", "SYS", "/mbr"},
      {"bootsect", "/nt60", "ALL", "/mbr"},
      {"bcdboot.exe", "E:\\Windows"},
      {"bcdboot.exe", "E:\\Windows", "/s", "E:", "/f", "ALL"},
      {"diskpart"},
      {"bcdedit.exe", "/enum"},
  };
  for (const auto& command : refused) {
    SCOPED_TRACE(command[0] + " " + command.back());
    std::string output;
    // Starts as 0, so the refusal has to come from the tool. The call itself returns true, because
    // the command was recognised and answered.
    uint32_t exit_code = 0;
    ASSERT_TRUE(m->run_system_tool(command, output, exit_code));
    EXPECT_EQ(exit_code, 1u);
  }
  // One hash after the loop covers all the commands: if any of them had written to the restored
  // disk before refusing, it would differ.
  EXPECT_EQ(sha256(image(1)), before);
}

} // namespace
} // namespace ImageRestoreLib
