// The restore session's local source without a page: a stopped unpack ends
// its 7-Zip child and leaves no folder behind, the session's end stops it
// too, a newer unpack stops an older one before it touches the folder, and
// a file that is no backup archive is told apart from one that cannot be
// reached.
#include "workflows/restore_session.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/config.h"
#include "common/service_registry.h"
#include "common/testing/fake_clock.h"
#include "disk/layout_json.h"
#include "platform/testing/temp_folder.h"
#include "workflows/testing/recording_restore_run.h"

namespace vrui::workflows {
namespace {

namespace fs = std::filesystem;

constexpr const char* kVolumeGuid = "{11111111-2222-4333-8444-555555555555}";

void write_file(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One disk with one volume.
std::string layout_text() {
  virel::StorageLayout layout;
  virel::StorageDisk disk;
  disk.disk_number = 0;
  disk.size = 1ull << 30;
  disk.style = 1;
  virel::StoragePartition partition;
  partition.guid = kVolumeGuid;
  partition.number = 1;
  partition.style = 1;
  partition.start_offset = 1048576;
  partition.length = 64ull << 20;
  disk.partitions = {partition};
  disk.partitions_count = 1;
  layout.physical_disks = {disk};
  virel::StorageDiskVolume volume;
  volume.id = std::string("\\\\?\\Volume") + kVolumeGuid;
  volume.file_system = "NTFS";
  volume.size = partition.length;
  volume.disk_extents = {{0, partition.start_offset, partition.length}};
  layout.volumes = {volume};
  nlohmann::json json;
  virel::to_json(json, layout);
  return json.dump();
}

// Records the preparation's end; a test waits for it.
class RecordingListener final : public LocalSourceListener {
public:
  void on_unpack_started() override {}
  void on_unpack_progress(const std::shared_ptr<virel::ZipDecompressCtx>&) override {}
  void on_local_source_ready() override {
    std::lock_guard lock(mutex_);
    ++ends_;
    ended_.notify_all();
  }
  // False when the preparation has not ended within a minute.
  [[nodiscard]] bool wait_for_end() {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, std::chrono::seconds(60), [&] { return ends_ > 0; });
  }

private:
  std::mutex mutex_;
  std::condition_variable ended_;
  int ends_ = 0; // guarded by mutex_
};

class RestoreSessionTest : public ::testing::Test {
protected:
  RestoreSessionTest() {
    virel::push_stack();
    const fs::path source = folder_ / "source";
    fs::create_directories(source);
    write_file(source / "layout.json", layout_text());
    write_file(source / (std::string("Volume") + kVolumeGuid + ".vhdx"), std::string(100000, 'v'));
    archive_ = folder_ / "backups" / "backup.pva";
    fs::create_directories(archive_.parent_path());
    const std::string command = "cd '" + source.string() + "' && 7zz a -t7z -mx=1 '" + archive_.string() +
                                "' layout.json Volume*.vhdx >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);

    // The tool: without arguments it answers the check that it runs; while
    // "block" exists it marks the work folder, says it started and waits;
    // otherwise it notes whether an earlier one still
    // runs and unpacks with Debian's 7zz.
    tool_ = folder_ / "7zz-stand-in";
    write_file(tool_,
               "#!/bin/sh\n"
               "[ $# -eq 0 ] && exit 0\n" // the check that the tool runs
               "for a; do case \"$a\" in -o*) out=\"${a#-o}\";; esac; done\n"
               "dir='" +
                   folder_.string() +
                   "'\n"
                   "echo $$ >> \"$dir/pids\"\n"
                   "if [ -e \"$dir/block\" ]; then touch \"$out/partial\"; touch \"$dir/started\"; exec sleep 600; fi\n"
                   "first=$(head -n1 \"$dir/pids\")\n"
                   "if [ \"$first\" != $$ ] && kill -0 \"$first\" 2>/dev/null; then touch \"$dir/overlap\"; fi\n"
                   "exec 7zz \"$@\"\n");
    ::chmod(tool_.c_str(), 0755);
    use_tool(tool_.string());
  }
  ~RestoreSessionTest() override { virel::destroy_stack(); }

  void use_tool(const std::string& tool) {
    auto config = std::make_unique<virel::Config>(false);
    config->load_yaml("archive:\n  seven_zip: " + tool + "\n");
    virel::push_service(std::make_unique<virel::Initializer<virel::Config>>(std::move(config)));
  }

  LocalSourceChoice archive_choice(const fs::path& archive) const {
    return {archive.string(), archive.parent_path().string(), {archive.string()}};
  }

  // Waits until the blocking tool has started; its process id.
  pid_t wait_for_blocked_tool() {
    while (!fs::exists(folder_ / "started")) ::poll(nullptr, 0, 5);
    std::ifstream pids(folder_ / "pids");
    pid_t pid = 0;
    pids >> pid;
    return pid;
  }

  static bool running(pid_t pid) { return ::kill(pid, 0) == 0; }

  virel::FakeClock clock_;
  testing::RecordingRunServices run_services_{clock_};
  testing::RecordingRunListener run_listener_;
  const virel::testing::TempFolder folder_{"dxq-restore-session-"};
  fs::path archive_;
  fs::path tool_;
};

TEST_F(RestoreSessionTest, AStoppedUnpackEndsItsToolAndLeavesNoFolder) {
  struct Case {
    const char* name;
    bool destroy; // the session's end stops it, not a stop
  };
  for (const Case& c : {Case{"stop", false}, Case{"the session ends", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(folder_ / "pids");
    fs::remove(folder_ / "started");
    write_file(folder_ / "block", "");
    RecordingListener listener;
    auto session = std::make_unique<RestoreSession>(run_services_, clock_, listener, run_listener_);
    ASSERT_TRUE(session->prepare_local_source(archive_choice(archive_), false));
    const pid_t tool = wait_for_blocked_tool();
    ASSERT_GT(tool, 0);
    EXPECT_TRUE(session->preparing());
    // One preparation of a session at a time.
    EXPECT_FALSE(session->prepare_local_source(archive_choice(archive_), false));
    if (c.destroy) {
      session.reset();
    } else {
      session->stop_preparation();
      ASSERT_TRUE(listener.wait_for_end());
      session->join_preparation();
      EXPECT_EQ(session->local_result(), LocalSourceResult::stopped);
      EXPECT_FALSE(session->preparing());
    }
    EXPECT_FALSE(running(tool));
    EXPECT_FALSE(fs::exists(archive_.parent_path() / "pva_restore_tmp"));
  }
}

// A new visit's unpack of the same archive stops the first one's tool and
// waits for its end before it clears the work folder: the second tool never
// runs beside the first, and the second unpack is the one that stays.
TEST_F(RestoreSessionTest, ANewerUnpackStopsTheOlderBeforeItTouchesTheFolder) {
  write_file(folder_ / "block", "");
  RecordingListener first_listener;
  RecordingListener second_listener;
  RestoreSession first(run_services_, clock_, first_listener, run_listener_);
  RestoreSession second(run_services_, clock_, second_listener, run_listener_);
  ASSERT_TRUE(first.prepare_local_source(archive_choice(archive_), false));
  const pid_t blocked = wait_for_blocked_tool();
  fs::remove(folder_ / "block");
  ASSERT_TRUE(second.prepare_local_source(archive_choice(archive_), false));
  ASSERT_TRUE(first_listener.wait_for_end());
  ASSERT_TRUE(second_listener.wait_for_end());
  second.join_preparation();
  EXPECT_EQ(first.local_result(), LocalSourceResult::stopped);
  EXPECT_FALSE(running(blocked));
  EXPECT_FALSE(fs::exists(folder_ / "overlap"));
  ASSERT_EQ(second.local_result(), LocalSourceResult::ready);
  const fs::path work = archive_.parent_path() / "pva_restore_tmp";
  EXPECT_EQ(second.local_source().work_folder, work.string());
  EXPECT_FALSE(fs::exists(work / "partial"));
  EXPECT_EQ(read_file(work / "layout.json"), layout_text());
  EXPECT_EQ(second.local_source().point.layout.volumes.size(), 1u);
}

// What the technician is told apart: a file that is no backup archive (or
// a damaged one), a path that cannot be reached, and an archive without its
// layout (refused with the library's reason, which names the file).
TEST_F(RestoreSessionTest, ADamagedFileOrOneThatIsNoArchiveIsToldApart) {
  const auto cut = [&](const std::string& type) {
    const fs::path made = folder_ / ("whole." + type);
    const std::string command = "cd '" + (folder_ / "source").string() + "' && 7zz a -t" + type + " -mx=0 '" +
                                made.string() + "' layout.json Volume*.vhdx >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    const std::string bytes = read_file(made);
    const fs::path archive = folder_ / ("cut-" + type) / "backup.pva";
    fs::create_directories(archive.parent_path());
    write_file(archive, bytes.substr(0, bytes.size() / 2));
    return archive;
  };
  const auto text_file = [&] {
    const fs::path archive = folder_ / "text" / "backup.pva";
    fs::create_directories(archive.parent_path());
    write_file(archive, "backup.pva");
    return archive;
  };
  const auto without_layout = [&] {
    const fs::path archive = folder_ / "no-layout" / "backup.pva";
    fs::create_directories(archive.parent_path());
    const std::string command =
        "cd '" + (folder_ / "source").string() + "' && 7zz a -t7z '" + archive.string() + "' Volume*.vhdx >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return archive;
  };
  struct Case {
    const char* name;
    fs::path archive;
    bool built_in; // the built-in zip extraction, with the tool hidden
    LocalSourceResult result;
  };
  const std::vector<Case> cases = {
      {"a text file", text_file(), false, LocalSourceResult::damaged_archive},
      {"a truncated 7z", cut("7z"), false, LocalSourceResult::damaged_archive},
      {"a truncated zip", cut("zip"), false, LocalSourceResult::damaged_archive},
      {"an archive without its layout", without_layout(), false, LocalSourceResult::refused},
      {"a missing archive", folder_ / "missing" / "backup.pva", false, LocalSourceResult::cannot_open},
      {"a text file, built in", text_file(), true, LocalSourceResult::damaged_archive},
      {"a truncated zip, built in", cut("zip"), true, LocalSourceResult::damaged_archive},
      {"a whole archive", archive_, false, LocalSourceResult::ready},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_tool(c.built_in ? (folder_ / "no-such-7zz").string() : "7zz");
    RecordingListener listener;
    RestoreSession session(run_services_, clock_, listener, run_listener_);
    ASSERT_TRUE(session.prepare_local_source(archive_choice(c.archive), false));
    ASSERT_TRUE(listener.wait_for_end());
    session.join_preparation();
    EXPECT_EQ(session.local_result(), c.result);
    if (c.result != LocalSourceResult::ready && c.result != LocalSourceResult::refused) {
      EXPECT_FALSE(fs::exists(c.archive.parent_path() / "pva_restore_tmp"));
    }
  }
}

TEST(ExtractionBufferTest, FortyPercentOfTheAvailableMemoryAtMost256MiB) {
  EXPECT_EQ(extraction_buffer_bytes(std::nullopt), 104'857'600u);
  EXPECT_EQ(extraction_buffer_bytes(100ull << 20), 40ull << 20);
  EXPECT_EQ(extraction_buffer_bytes(640ull << 20), 256ull << 20);
  EXPECT_EQ(extraction_buffer_bytes(64ull << 30), 256ull << 20);
  EXPECT_TRUE(available_physical_memory().has_value());
}

} // namespace
} // namespace vrui::workflows
