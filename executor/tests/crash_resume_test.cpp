// A restore plan run in a child process that stores its document as the
// pages do (at the plan's begin and end, and whenever a save is due), killed
// with SIGKILL as an action that changes the disk begins and right after
// it, once it stored that event's document or before (a crash between the
// action's work and the save): the plan rebuilt from the stored document
// resumes, ends equal to the source and leaves the disk with the
// partitions the plan makes, each once; a format killed after it wrote the
// new table finds the disk it made. And a creation run again over its own
// partition takes it as made.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/guid.h"
#include "common/testing/fake_clock.h"
#include "disk/disk_identity.h"
#include "disk/partition_creation.h"
#include "disk/partition_placement.h"
#include "executor/windows_action_executor.h"
#include "plan/disk_actions.h"
#include "plan/image_restore_plan.h"
#include "plan/restore_actions.h"
#include "platform/testing/disk_image_tools.h"
#include "restore/tests/restorer_fixture.h"

namespace ImageRestoreLib {
namespace {

using platform::disk_testing::parted;
using platform::disk_testing::quoted;
using platform::disk_testing::run;
namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kVolume = 3 * kMiB;
// The partition of an earlier system on the disk.
constexpr const char* kOldPartition = "0c9e7d4f-2b61-4a3e-9d8c-5f1a2b3c4d5e";
constexpr uint64_t kOldStart = kMiB;
constexpr uint64_t kOldLength = 8 * kMiB;

// What the plan does to that partition first.
enum class First { format, format_mbr, keep, remove };

class CrashResumeTest : public platform::disk_testing::MachineFolderTest {
protected:
  void SetUp() override {
    MachineFolderTest::SetUp();
    clock_.set_auto_advance(true);
    testbed::BackupOptions options;
    options.encrypt = true;
    options.repeat_share = 0.2;
    backup_ = testing::make_share_backup(temp_.path() / "backup", kVolume, options);
  }

  // A 64 MiB GPT disk with an 8 MiB partition of an earlier system.
  void make_disk() {
    write_state(R"({"disks": [{"number": 0}]})");
    make_image(0, 64 * kMiB);
    int status = 0;
    run(fmt::format("sgdisk -o -n 1:0:+8M -u 1:{} {}", kOldPartition, quoted(image(0))), &status);
    ASSERT_EQ(status, 0);
  }

  // The plan's actions: the disk formatted first, its old partition
  // deleted first, or the volume beside that partition.
  std::vector<std::shared_ptr<ImageRestoreAction>> actions(First first) {
    std::vector<std::shared_ptr<ImageRestoreAction>> list;
    virel::StorageDisk disk;
    disk.disk_number = 0;
    if (first == First::format || first == First::format_mbr) {
      // The disk as the page found it: the format changes it only while
      // the number names that disk.
      virel::DiskIdentity identity;
      EXPECT_EQ(virel::read_disk_identity(0, identity), 0);
      disk.size = identity.size;
      disk.style = identity.style;
      disk.guid = virel::format_guid(identity.gpt_disk_id);
      list.push_back(std::make_shared<FormatDiskAction>(disk, first == First::format ? 1 : 0));
    }
    if (first == First::remove) {
      virel::StoragePartition old;
      old.start_offset = kOldStart;
      old.length = kOldLength;
      old.number = 1;
      old.style = 1;
      disk.partitions = {old};
      disk.partitions_count = 1;
      virel::StorageDiskVolume volume;
      volume.id = fmt::format("\\\\?\\Volume{{{}}}", kOldPartition);
      volume.disk_extents = {{0, kOldStart, kOldLength}};
      list.push_back(std::make_shared<DeleteVolumeAction>(disk, volume));
    }
    auto allocate = std::make_shared<AllocateVolumeAction>(0, kVolume, false);
    list.push_back(allocate);
    list.push_back(std::make_shared<CreateVolumeAction>(allocate->id, true, std::nullopt, std::nullopt, ""));
    list.push_back(std::make_shared<RestoreVolumeAction>(allocate->id, virel::StorageDisk{}, virel::StorageDiskVolume{},
                                                         backup_.plan_data, testing::kVolumeFileName, "nas",
                                                         backup_.share.string()));
    return list;
  }

  std::shared_ptr<WindowsActionExecutor> executor() {
    auto made = std::make_shared<WindowsActionExecutor>(clock_);
    made->store_execution_info(std::make_shared<ActionExecutionInfo>("nas", ImageRestoreActionType::AuthorizeNAS, 1));
    return made;
  }

  fs::path document_path() const { return temp_.path() / "document.json"; }

  // When the child dies: at the `step` event of action number `at`, once
  // it stored what the event asked it to, or before (as a crash between the
  // action's work and the save would).
  struct Kill {
    size_t at;
    ImageRestoreStep step;
    bool before_the_save = false;
  };

  // The child: runs the plan, storing the document as a page does, and
  // dies at once at the kill's event.
  [[noreturn]] void child(First first, Kill kill) {
    auto config = std::make_shared<RestoreStateManagementConfig>(clock_);
    auto list = actions(first);
    const std::string doomed = list.at(kill.at)->id;
    const fs::path next = temp_.path() / "document.next";
    ImageRestorePlan plan(
        [&](ImageRestoreAction& action, const ImageRestoreStep& step, const ImageRestoreError&, const std::string& text,
            std::atomic<bool>&, std::shared_ptr<const ImageRestorerState>) {
          const bool killed_here = step == kill.step && action.id == doomed;
          if (killed_here && kill.before_the_save) ::kill(::getpid(), SIGKILL);
          const bool due = config->state_changed.exchange(false);
          if ((due || step == ImageRestoreStep::RestoreBegin || step == ImageRestoreStep::RestoreEnd ||
               step == ImageRestoreStep::RestoreAbort) &&
              !text.empty()) {
            std::ofstream(next, std::ios::binary | std::ios::trunc) << text;
            fs::rename(next, document_path());
          }
          if (killed_here) ::kill(::getpid(), SIGKILL);
        },
        config, executor(), clock_);
    for (auto& action : list) plan.add_action(action);
    plan.run();
    ::_exit(3); // never killed
  }

  // Runs the child to its death; false when it was not killed.
  bool run_child(First first, Kill kill) {
    fs::remove(document_path());
    const pid_t pid = ::fork();
    if (pid == 0) child(first, kill);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  ActionResult resume() {
    std::ifstream in(document_path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto config = std::make_shared<RestoreStateManagementConfig>(clock_);
    ImageRestorePlan plan([](ImageRestoreAction&, const ImageRestoreStep&, const ImageRestoreError&, const std::string&,
                             std::atomic<bool>&, std::shared_ptr<const ImageRestorerState>) {},
                          config, executor(), clock_);
    plan.load_state(text.str(), backup_.plan_data, virel::BackupNetworkStorage{});
    return plan.run();
  }

  virel::FakeClock clock_;
  testing::RestorerServices services_;
  testing::ShareBackup backup_;
};

TEST_F(CrashResumeTest, APlanKilledAfterEachDiskChangeResumesToTheSource) {
  struct Case {
    const char* name;
    First first;
    Kill kill; // the index of the action at whose event the child dies
    size_t partitions;
    // The child's machine faults (its state's "faults" list), none on the
    // resume.
    const char* child_faults = nullptr;
  };
  constexpr auto kBegun = ImageRestoreStep::ActionBegin;
  constexpr auto kDone = ImageRestoreStep::ActionComplete;
  // The format's old table gone, its new one not written: as a crash
  // between the two leaves the disk.
  constexpr const char* kNoNewTable = R"([{"interface": "disk", "operation": "create_disk", "error": 21}])";
  const Case cases[] = {
      {"as the format begins", First::format, {0, kBegun}, 1},
      {"after the format", First::format, {0, kDone}, 1},
      {"after the format, before its save", First::format, {0, kDone, true}, 1},
      {"after the allocation, disk formatted", First::format, {1, kDone}, 1},
      {"after the creation, disk formatted", First::format, {2, kDone}, 1},
      {"after the creation, before its save", First::format, {2, kDone, true}, 1},
      {"after the data, disk formatted", First::format, {3, kDone}, 1},
      {"amid the format, the disk without a table", First::format, {0, kDone, true}, 1, kNoNewTable},
      {"after the MBR format, before its save", First::format_mbr, {0, kDone, true}, 1},
      {"after the creation, MBR disk, before its save", First::format_mbr, {2, kDone, true}, 1},
      {"as the allocation begins, disk kept", First::keep, {0, kBegun}, 2},
      {"after the allocation, disk kept", First::keep, {0, kDone}, 2},
      {"after the creation, disk kept", First::keep, {1, kDone}, 2},
      {"after the creation, disk kept, before its save", First::keep, {1, kDone, true}, 2},
      {"as the deletion begins", First::remove, {0, kBegun}, 1},
      {"after the deletion", First::remove, {0, kDone}, 1},
      {"after the deletion, before its save", First::remove, {0, kDone, true}, 1},
      {"after the creation, partition deleted, before its save", First::remove, {2, kDone, true}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_disk();
    if (c.child_faults) write_state(fmt::format(R"({{"disks": [{{"number": 0}}], "faults": {}}})", c.child_faults));
    ASSERT_TRUE(run_child(c.first, c.kill));
    write_state(R"({"disks": [{"number": 0}]})");
    ASSERT_TRUE(fs::exists(document_path()));
    const ActionResult result = resume();
    ASSERT_TRUE(result.succeeded) << result.code << " " << result.message;

    const auto partitions = parted(image(0));
    ASSERT_EQ(partitions.size(), c.partitions);
    const auto& volume = partitions.back();
    EXPECT_EQ(volume.size, kVolume);
    int status = -1;
    run(fmt::format("cmp -n {} -i {}:0 {} {}", kVolume, volume.start, quoted(image(0)), quoted(backup_.expected)),
        &status);
    EXPECT_EQ(status, 0);
    if (c.first == First::format_mbr) {
      EXPECT_NE(run("sfdisk -V " + quoted(image(0))).find("No errors detected."), std::string::npos);
    } else {
      EXPECT_NE(run("sgdisk -v " + quoted(image(0))).find("No problems found."), std::string::npos);
    }
  }
}

TEST_F(CrashResumeTest, ACreationRunAgainTakesItsOwnPartition) {
  struct Case {
    const char* name;
    const char* table;
    std::optional<std::string> guid; // the source partition's
  };
  const Case cases[] = {
      {"GPT, random GUID", "sgdisk -o", std::nullopt},
      {"GPT, the source's GUID", "sgdisk -o", "5e1d2c3b-4a59-4867-9a8b-7c6d5e4f3a2b"},
      {"MBR", "printf 'label: dos\\n' | sfdisk -q", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_state(R"({"disks": [{"number": 0}]})");
    make_image(0, 64 * kMiB);
    int status = 0;
    run(std::string(c.table) + " " + quoted(image(0)), &status);
    ASSERT_EQ(status, 0);
    std::optional<virel::StoragePartition> source;
    if (c.guid) {
      source.emplace();
      source->style = 1;
      source->type = "{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}";
      source->guid = *c.guid;
    }
    int64_t offset = 0;
    std::error_code error;
    ASSERT_TRUE(virel::get_next_partition_offset(0, 8 * kMiB, offset, error, clock_));
    std::string first, again;
    ASSERT_TRUE(virel::create_partition(0, 8 * kMiB, static_cast<uint64_t>(offset), true, source, first, error, "",
                                        std::nullopt, clock_))
        << error.message();
    const std::string table = run("sfdisk -d " + quoted(image(0)));
    EXPECT_TRUE(virel::create_partition(0, 8 * kMiB, static_cast<uint64_t>(offset), true, source, again, error, "",
                                        std::nullopt, clock_))
        << error.message();
    EXPECT_EQ(again, first);
    EXPECT_EQ(run("sfdisk -d " + quoted(image(0))), table);
  }
}

} // namespace
} // namespace ImageRestoreLib
