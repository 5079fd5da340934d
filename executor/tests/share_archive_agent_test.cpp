// The share sign-in against a loopback Samba server, the packing of a
// download checked by 7zz and unzip, and the agent's files on a volume
// made by mkntfs, read back by ntfscat and checked against Python's
// hashlib.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/service_registry.h"
#include "common/testing/fake_clock.h"
#include "common/tests/log_capture.h"
#include "common/text.h"
#include "executor/packing_progress.h"
#include "executor/windows_action_executor.h"
#include "platform/testing/disk_image_tools.h"
#include "testbed/samba/samba_server.h"

namespace ImageRestoreLib {
namespace {

namespace fs = std::filesystem;
using platform::disk_testing::quoted;
using platform::disk_testing::run;
using platform::disk_testing::sha256;

constexpr uint64_t kMiB = 1024 * 1024;

// A level of services holding a Config with these settings, for the
// object's life.
class Settings {
public:
  explicit Settings(const std::string& yaml) {
    virel::push_stack();
    auto config = std::make_unique<virel::Config>(false);
    config->load_yaml(yaml);
    virel::push_service(std::make_unique<virel::Initializer<virel::Config>>(std::move(config)));
  }
  ~Settings() { virel::destroy_stack(); }
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;
};

ImageRestoreObserver counting(std::vector<uint64_t>& figures, const CompressFolderAction& action) {
  return [&figures, &action](ImageRestoreAction&, const ImageRestoreStep&, const ImageRestoreError&, const std::string&,
                             std::atomic<bool>&, std::shared_ptr<const ImageRestorerState>) {
    figures.push_back(action.state.bytes_written);
  };
}

class ShareArchiveAgentTest : public platform::disk_testing::MachineFolderTest {
protected:
  void SetUp() override {
    MachineFolderTest::SetUp();
    write_state(R"({"disks": [{"number": 0}]})");
  }
  virel::FakeClock clock_;
  WindowsActionExecutor executor_{clock_};
};

// ---- share sign-in

testbed::SambaServer& samba() {
  static testbed::SambaServer server;
  return server;
}

TEST_F(ShareArchiveAgentTest, ShareSignInFilesItsOutcome) {
  Settings settings("nas:\n  smb_port: " + std::to_string(samba().port()) + "\n");
  struct Case {
    const char* name;
    std::string password;
    bool allow_failures;
    bool succeeded;
    int32_t code;
    int generic_result;
  };
  const std::vector<Case> cases = {
      {"good password", samba().password(), false, true, 0, 1},
      {"refused", "not-the-password-7f3a", false, false, 315, 0},
      {"refused, failures allowed", "not-the-password-7f3a", true, true, 315, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    virel::testing::LogCapture log;
    AuthorizeNASAction action(virel::BackupNetworkStorage{samba().unc_path(), samba().user(), c.password, "DXQTEST"},
                              c.allow_failures);
    action.id = "nas";
    const ActionResult result = executor_.authorize_nas({}, action);
    EXPECT_EQ(result.succeeded, c.succeeded);
    EXPECT_EQ(result.code, c.code);
    ASSERT_EQ(executor_.execution_info().count("nas"), 1u);
    EXPECT_EQ(executor_.execution_info().at("nas")->generic_result, c.generic_result);
    EXPECT_EQ(log.count(c.password), 0u) << "the password is in the log";
    if (c.code != 0) {
      EXPECT_EQ(result.message, "Failed to authenticate with given credentials.");
      EXPECT_EQ(log.count(fmt::format("Failed to authenticate user: {} domain: DXQTEST against {} allow failures {}",
                                      samba().user(), samba().unc_path(), c.allow_failures)),
                1u);
    }
    platform::current_machine()->cancel_share_connection(samba().unc_path(), 0, true);
  }
}

// ---- packing

class PackingTest : public ShareArchiveAgentTest {
protected:
  void SetUp() override {
    ShareArchiveAgentTest::SetUp();
    // The files' times are the host's: the machine's clock reads the same.
    clock_.set_wall(std::chrono::system_clock::now());
    fs::create_directories(downloads_ / "job.tmp");
    write("disk0_vol1.vhdx", std::string(300000, 'v'));
    write("layout.json", "{}");
    write("notes.txt", "kept");
  }
  void write(const std::string& name, const std::string& bytes) {
    const fs::path path = downloads_ / "job.tmp" / name;
    std::ofstream(path, std::ios::binary) << bytes;
    // Written well before the packing starts.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  CompressFolderAction action() {
    return CompressFolderAction("job.pva", virel::to_wstring((downloads_ / "job.tmp").string()), downloads_.string());
  }
  // A 7-Zip of the test's own: a shell script answering as told.
  std::string stand_in(const std::string& body) {
    const fs::path script = folder_ / "7zz-stand-in";
    std::ofstream(script) << "#!/bin/sh\n[ $# -eq 0 ] && exit 0\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }
  std::vector<std::string> downloads_folder() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(downloads_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  const fs::path downloads_ = folder_ / "downloads";
};

TEST_F(PackingTest, SevenZipArchiveReplacesAnOldOneAndTheDownloadsGo) {
  Settings settings("");
  // A stale archive with an entry of its own: packing must not add to it.
  std::ofstream(folder_ / "stale.txt") << "stale";
  ASSERT_NE(run("7zz a -t7z " + quoted(downloads_ / "job.pva") + " " + quoted(folder_ / "stale.txt")), "");
  auto pack = action();
  std::vector<uint64_t> figures;
  const ActionResult result = executor_.compress_folder(counting(figures, pack), pack);
  ASSERT_TRUE(result.succeeded) << result.code << " " << result.message;
  int status = 1;
  run("7zz t " + quoted(downloads_ / "job.pva"), &status);
  EXPECT_EQ(status, 0);
  const std::string listing = run("7zz l -ba " + quoted(downloads_ / "job.pva"));
  EXPECT_NE(listing.find("disk0_vol1.vhdx"), std::string::npos) << listing;
  EXPECT_NE(listing.find("notes.txt"), std::string::npos);
  EXPECT_EQ(listing.find("stale.txt"), std::string::npos);
  // A run under 10 s: the start and the end.
  EXPECT_EQ(figures, (std::vector<uint64_t>{0, 100}));
  EXPECT_FALSE(fs::exists(downloads_ / "job.tmp" / "disk0_vol1.vhdx"));
  EXPECT_FALSE(fs::exists(downloads_ / "job.tmp" / "layout.json"));
  EXPECT_TRUE(fs::exists(downloads_ / "job.tmp" / "notes.txt"));
  EXPECT_EQ(downloads_folder(), (std::vector<std::string>{"job.pva", "job.tmp"}));
}

// A download packs the files it wrote a moment before, most often within
// the same second: they go all the same, and with them the folder. A file
// written to while it was packed is not what the archive holds, and stays.
TEST_F(PackingTest, FilesWrittenJustBeforeThePackingGoAndAFileChangedMeanwhileStays) {
  struct Case {
    const char* name;
    std::string seven_zip; // "" for Debian's 7zz
    std::vector<std::string> left;
  };
  // $5 is the archive the packing writes, $6 the folder's "<folder>/*".
  const std::vector<Case> cases = {
      {"7zz", "", {}},
      {"layout.json written while packed",
       stand_in("[ \"$1\" = a ] && { printf '7z' > \"$5\"; printf '{\"late\":1}' > \"${6%/*}/layout.json\"; }\nexit 0"),
       {"layout.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings(c.seven_zip.empty() ? "" : "archive:\n  seven_zip: " + c.seven_zip + "\n");
    fs::remove_all(downloads_);
    fs::create_directories(downloads_ / "job.tmp");
    for (const char* name : {"disk0_vol1.vhdx", "disk0_vol2.vhdx", "layout.json"}) {
      std::ofstream(downloads_ / "job.tmp" / name, std::ios::binary) << name;
    }
    // The machine's clock reads the host's time of the writes.
    clock_.set_wall(std::chrono::system_clock::now());
    auto pack = action();
    std::vector<uint64_t> figures;
    const ActionResult result = executor_.compress_folder(counting(figures, pack), pack);
    ASSERT_TRUE(result.succeeded) << result.code << " " << result.message;
    std::vector<std::string> left;
    if (fs::exists(downloads_ / "job.tmp")) {
      for (const auto& entry : fs::directory_iterator(downloads_ / "job.tmp")) {
        left.push_back(entry.path().filename().string());
      }
    }
    EXPECT_EQ(left, c.left);
    const std::vector<std::string> beside =
        c.left.empty() ? std::vector<std::string>{"job.pva"} : std::vector<std::string>{"job.pva", "job.tmp"};
    EXPECT_EQ(downloads_folder(), beside);
  }
}

TEST_F(PackingTest, FailedPackingKeepsEveryDownloadAndLeavesNoArchive) {
  struct Case {
    const char* name;
    std::string script;
  };
  // $5 is the archive the packing writes.
  const std::vector<Case> cases = {
      {"exit 2 after a partial write", "[ \"$1\" = a ] && { printf '7z\\274\\257' > \"$5\"; exit 2; }\nexit 0"},
      {"exit 0, archive fails its test", "[ \"$1\" = a ] && { printf 'junk' > \"$5\"; exit 0; }\nexit 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings("archive:\n  seven_zip: " + stand_in(c.script) + "\n");
    auto pack = action();
    std::vector<uint64_t> figures;
    const ActionResult result = executor_.compress_folder(counting(figures, pack), pack);
    EXPECT_FALSE(result.succeeded);
    EXPECT_NE(result.code, 0);
    EXPECT_EQ(downloads_folder(), (std::vector<std::string>{"job.tmp"}));
    for (const char* name : {"disk0_vol1.vhdx", "layout.json", "notes.txt"}) {
      EXPECT_TRUE(fs::exists(downloads_ / "job.tmp" / name)) << name;
    }
  }
}

TEST_F(PackingTest, ZipFallbackWhenNoSevenZipRuns) {
  Settings settings("archive:\n  seven_zip: " + (folder_ / "no-such-7zz").string() + "\n");
  write("notes.txt", "");
  fs::remove(downloads_ / "job.tmp" / "notes.txt");
  auto pack = action();
  std::vector<uint64_t> figures;
  const ActionResult result = executor_.compress_folder(counting(figures, pack), pack);
  ASSERT_TRUE(result.succeeded) << result.code << " " << result.message;
  int status = 1;
  run("unzip -t " + quoted(downloads_ / "job.pva"), &status);
  EXPECT_EQ(status, 0);
  EXPECT_GE(figures.size(), 2u);
  // Everything packed was removed, and with it the emptied folder.
  EXPECT_EQ(downloads_folder(), (std::vector<std::string>{"job.pva"}));
}

TEST(PackingProgressTest, QuietTenSecondsThenCyclesAndEndsAtHundred) {
  virel::FakeClock clock;
  PackingProgress progress(clock);
  clock.advance(std::chrono::milliseconds(10'000));
  EXPECT_FALSE(progress.on_output().has_value());
  clock.advance(std::chrono::milliseconds(1));
  std::vector<uint64_t> figures;
  for (int i = 0; i < 100; ++i) figures.push_back(progress.on_output().value_or(0));
  std::vector<uint64_t> expected;
  for (uint64_t f = 1; f <= 96; ++f) expected.push_back(f);
  for (uint64_t f = 51; f <= 54; ++f) expected.push_back(f);
  EXPECT_EQ(figures, expected);
  EXPECT_EQ(PackingProgress::finished(), 100u);
}

// ---- the agent's files

const std::string kFatGuid = "11111111-2222-4333-8444-555555555555";
const std::string kNtfsGuid = "6A5F3E2D-1C0B-4A98-8776-655443322110";
const std::string kFatVolume = "\\\\?\\Volume{11111111-2222-4333-8444-555555555555}";
const std::string kNtfsVolume = "\\\\?\\Volume{6a5f3e2d-1c0b-4a98-8776-655443322110}";
constexpr uint64_t kNtfsOffset = 50 * kMiB;

class AgentTest : public ShareArchiveAgentTest {
protected:
  void SetUp() override {
    ShareArchiveAgentTest::SetUp();
    make_image(0, 100 * kMiB);
    int status = 0;
    run(fmt::format("sgdisk -o -n 1:1M:+40M -t 1:0700 -u 1:{} -n 2:50M:+40M -t 2:0700 -u 2:{} {}", kFatGuid, kNtfsGuid,
                    quoted(image(0))),
        &status);
    ASSERT_EQ(status, 0);
    const auto m = platform::current_machine();
    for (const auto& [volume, file_system] : {std::pair{kFatVolume, "FAT32"}, std::pair{kNtfsVolume, "NTFS"}}) {
      std::string output;
      uint32_t exit_code = 1;
      ASSERT_TRUE(m->run_system_tool({"format", volume, std::string("/FS:") + file_system, "/Q"}, output, exit_code));
      ASSERT_EQ(exit_code, 0u) << output;
    }
    ASSERT_EQ(m->create_volume_folders(kNtfsVolume + "\\ProgramData\\PemvoRMMAgent"), 0);
    ASSERT_EQ(m->create_volume_folders(kNtfsVolume + "\\ProgramData\\Brennick"), 0);
    ASSERT_EQ(m->write_volume_file(kNtfsVolume + "\\ProgramData\\Brennick\\brennick.db", "db"), 0);
    ASSERT_EQ(m->create_volume_folders(kFatVolume + "\\ProgramData"), 0);
  }
  // A file of the NTFS volume as ntfscat reads it from the cut-out range;
  // nullopt when ntfscat finds none.
  std::optional<std::string> ntfs_file(const std::string& path) {
    const fs::path cut = folder_ / "cut.ntfs";
    run(fmt::format("dd if={} of={} bs=1M skip={} count=40 status=none", quoted(image(0)), quoted(cut),
                    kNtfsOffset / kMiB));
    int status = 0;
    std::string bytes = run(fmt::format("ntfscat {} {}", quoted(cut), path), &status);
    fs::remove(cut);
    if (status != 0) return std::nullopt;
    return bytes;
  }
  void created(const std::string& id, const std::string& volume) {
    executor_.store_execution_info(std::make_shared<CreateVolumeActionExecutionInfo>(id, volume));
  }
};

TEST_F(AgentTest, MarkerFilesOnTheWindowsVolume) {
  const std::string id = "4C4C4544-0042-3510-8051-C7C04F4E3232";
  // What the agent expects: the digest of the lower-case id as a text-mode
  // stream stores it.
  const std::string expected =
      run("python3 -c \"import hashlib,sys; d=hashlib.sha256(b'" + id +
          "'.lower()).digest(); sys.stdout.buffer.write(d.replace(b'\\x0a', b'\\x0d\\x0a'))\"");
  ASSERT_GE(expected.size(), 32u);
  const std::string stamp = run("date -u -d @1700000000 '+%F %TZ'");
  created("cv-windows", kNtfsVolume);
  for (const std::string& given : {id, std::string("4c4c4544-0042-3510-8051-c7c04f4e3232")}) {
    SCOPED_TRACE(given);
    const ActionResult result = executor_.configure_agent({}, ConfigurePemvoAgentAction("cv-windows", true, given));
    EXPECT_TRUE(result.succeeded);
    EXPECT_EQ(ntfs_file("/ProgramData/PemvoRMMAgent/.registerflag"), expected);
    EXPECT_EQ(ntfs_file("/ProgramData/PemvoRMMAgent/.forcedataresubmit"), stamp.substr(0, stamp.size() - 1));
    EXPECT_EQ(ntfs_file("/ProgramData/Brennick/brennick.db"), std::nullopt);
  }
}

TEST_F(AgentTest, WithoutReRegisterOnlyTheResubmitMarker) {
  created("cv-windows", kNtfsVolume);
  EXPECT_TRUE(executor_.configure_agent({}, ConfigurePemvoAgentAction("cv-windows", false, "id")).succeeded);
  EXPECT_TRUE(ntfs_file("/ProgramData/PemvoRMMAgent/.forcedataresubmit").has_value());
  EXPECT_EQ(ntfs_file("/ProgramData/PemvoRMMAgent/.registerflag"), std::nullopt);
}

// Without the creation's id, the first created volume by action id that
// holds the agent's folder.
TEST_F(AgentTest, ScansTheCreatedVolumesByActionId) {
  created("a-boot", kFatVolume);
  created("b-windows", kNtfsVolume);
  created("c-empty", "");
  EXPECT_TRUE(executor_.configure_agent({}, ConfigurePemvoAgentAction("", true, "id")).succeeded);
  EXPECT_TRUE(ntfs_file("/ProgramData/PemvoRMMAgent/.registerflag").has_value());
}

TEST_F(AgentTest, NoWindowsVolumeChangesNothing) {
  const std::string before = sha256(image(0));
  virel::testing::LogCapture log;
  created("a-boot", kFatVolume);
  EXPECT_TRUE(executor_.configure_agent({}, ConfigurePemvoAgentAction("", true, "id")).succeeded);
  EXPECT_TRUE(executor_.configure_agent({}, ConfigurePemvoAgentAction("missing", true, "id")).succeeded);
  EXPECT_EQ(log.count("no Windows volume found"), 2u);
  EXPECT_EQ(sha256(image(0)), before);
}

} // namespace
} // namespace ImageRestoreLib
