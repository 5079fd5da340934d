// A restore run in a child process that keeps its action's state in a
// document after every progress event, as the plan does, is killed with
// SIGKILL at points of its life; the restore resumed from the last document
// ends equal to the source, starts no task below the staked offset, and
// every byte below that offset was on the disk when the child died.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/testing/fake_clock.h"
#include "disk/disk_identity.h"
#include "platform/testing/disk_image_tools.h"
#include "restore/image_to_disk_restorer.h"
#include "restore/tests/restorer_fixture.h"

namespace ImageRestoreLib {
namespace {

using platform::disk_testing::quoted;
using platform::disk_testing::run;
namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kVolume = 24 * kMiB;

struct Document {
  bool exists = false;
  uint64_t staked = 0;
  uint64_t written = 0;
  int step = 0;
};

class KillAndResumeTest : public platform::disk_testing::MachineFolderTest {
protected:
  void SetUp() override {
    MachineFolderTest::SetUp();
    write_state(R"({"disks": [{"number": 0}]})");
    make_image(0, 64 * kMiB);
    int status = 0;
    run("sgdisk -o -n 1:0:+4M -n 2:0:+32M " + quoted(image(0)), &status);
    ASSERT_EQ(status, 0);
    const auto partitions = platform::disk_testing::parted(image(0));
    ASSERT_EQ(partitions.size(), 2u);
    offset_ = partitions[1].start;
    auto record = std::make_shared<AllocateVolumeActionExecutionInfo>("alloc", 0, partitions[1].size, offset_);
    virel::DiskIdentity identity;
    ASSERT_EQ(virel::read_disk_identity(0, identity), 0);
    record->disk_identity = identity;
    records_["alloc"] = record;
    testbed::BackupOptions options;
    options.encrypt = true;
    options.repeat_share = 0.2;
    // No overlay: its patches reach the disk only after the whole copy, so
    // the bytes below a stake are compared with the stored blocks.
    options.block_size = 256 * 1024;
    backup_ = testing::make_share_backup(temp_.path() / "backup", kVolume, options);
  }

  std::shared_ptr<RestoreStateManagementConfig> config(virel::Clock& clock) {
    auto made = std::make_shared<RestoreStateManagementConfig>(clock);
    made->bytes_per_task = kMiB;
    made->thread_count = 3;
    // Every stake is due: the smallest unit and interval.
    made->time_unit = 0;
    made->save_interval = 0;
    made->large_save_interval = 0;
    return made;
  }

  RestoreVolumeAction action() {
    return RestoreVolumeAction("alloc", virel::StorageDisk{}, virel::StorageDiskVolume{}, backup_.plan_data,
                               testing::kVolumeFileName, "nas", backup_.share.string());
  }

  // The child: restores, writing the state after every event (a new file
  // renamed over the old one, so the parent reads a whole document).
  [[noreturn]] void child() {
    virel::FakeClock clock;
    clock.set_auto_advance(true);
    std::atomic<bool> done{false};
    // The 2-second progress events, quickly: the clock moves on its own.
    std::thread ticker([&] {
      while (!done) {
        clock.advance(std::chrono::seconds(2));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    RestoreVolumeAction restore = action();
    const fs::path document = temp_.path() / "document.json", next = temp_.path() / "document.next";
    auto save = [&](int step) {
      nlohmann::json json;
      restore.state.to_json(json);
      json["event_step"] = step;
      std::ofstream(next, std::ios::binary | std::ios::trunc) << json.dump();
      fs::rename(next, document);
    };
    ImageRestoreObserver observer = [&](ImageRestoreAction&, const ImageRestoreStep& step, const ImageRestoreError&,
                                        const std::string&, std::atomic<bool>&,
                                        std::shared_ptr<const ImageRestorerState>) { save(static_cast<int>(step)); };
    ImageToDiskRestorer restorer(observer, restore, records_, config(clock), 1);
    restorer.set_marker_folder(temp_.path());
    const ActionResult result = restorer.restore();
    save(result.succeeded ? 100 : 101);
    done = true;
    ticker.join();
    ::_exit(result.succeeded ? 0 : 1);
  }

  Document read_document() {
    Document document;
    std::ifstream in(temp_.path() / "document.json", std::ios::binary);
    if (!in) return document;
    const auto json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded()) return document;
    document.exists = true;
    document.staked = json.at("staked_offset").get<uint64_t>();
    document.written = json.at("bytes_written").get<uint64_t>();
    document.step = json.at("event_step").get<int>();
    return document;
  }

  // Starts the child and kills it once `due` holds for its document (or it
  // ended first); returns the last document.
  Document run_child_until(const std::function<bool(const Document&)>& due) {
    fs::remove(temp_.path() / "document.json");
    killed_ = false;
    const pid_t pid = ::fork();
    if (pid == 0) child();
    EXPECT_GT(pid, 0);
    int status = 0;
    for (;;) {
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      const Document document = read_document();
      if (document.exists && due(document)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        killed_ = WIFSIGNALED(status);
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return read_document();
  }

  void resume_and_check(const Document& killed) {
    SCOPED_TRACE(fmt::format("killed with stake {} and {} bytes written", killed.staked, killed.written));
    int status = -1;
    // Every byte below the stake was on the disk already.
    if (killed.staked != 0) {
      run(fmt::format("cmp -n {} -i {}:0 {} {}", killed.staked, offset_, quoted(image(0)), quoted(backup_.expected)),
          &status);
      EXPECT_EQ(status, 0) << "a byte below the stake was missing";
    }
    virel::FakeClock clock;
    clock.set_auto_advance(true);
    RestoreVolumeAction restore = action();
    restore.state.resumed = true;
    restore.state.staked_offset = killed.staked;
    restore.state.bytes_written = killed.written;
    ImageToDiskRestorer restorer(nullptr, restore, records_, config(clock), 1);
    restorer.set_marker_folder(temp_.path());
    const ActionResult result = restorer.restore();
    ASSERT_TRUE(result.succeeded) << result.code << " " << result.message;
    // Tasks from the stake on, and nothing below it, wrote the rest.
    EXPECT_EQ(restore.state.bytes_written, kVolume);
    run(fmt::format("cmp -n {} -i {}:0 {} {}", kVolume, offset_, quoted(image(0)), quoted(backup_.expected)), &status);
    EXPECT_EQ(status, 0);
  }

  void wipe_volume() {
    run(fmt::format("dd if=/dev/zero of={} bs=1M seek={} count=32 conv=notrunc status=none", quoted(image(0)),
                    offset_ / kMiB));
  }

  testing::RestorerServices services_;
  ActionExecutionInfoMap records_{
      {"nas", std::make_shared<ActionExecutionInfo>("nas", ImageRestoreActionType::AuthorizeNAS, 1)}};
  testing::ShareBackup backup_;
  uint64_t offset_ = 0;
  bool killed_ = false;
};

TEST_F(KillAndResumeTest, ResumesFromTheLastDocumentWhereverTheRestoreWasKilled) {
  struct Point {
    const char* name;
    std::function<bool(const Document&)> due;
  };
  std::mt19937 random(std::random_device{}());
  const uint64_t at_random = std::uniform_int_distribution<uint64_t>(1, kVolume - 1)(random);
  const std::vector<Point> points = {
      {"before the first stake", [](const Document&) { return true; }},
      {"inside a task", [](const Document& d) { return d.written > kMiB / 2 && d.staked == 0; }},
      {"just after a stake", [](const Document& d) { return d.staked != 0; }},
      {"during validation",
       [](const Document& d) { return d.step == static_cast<int>(ImageRestoreStep::ActionValidate); }},
      {"at a random point", [at_random](const Document& d) { return d.written >= at_random; }},
  };
  for (const Point& point : points) {
    SCOPED_TRACE(point.name);
    wipe_volume();
    const Document killed = run_child_until(point.due);
    // On a loaded machine the child may end before a late point comes.
    if (!killed_) std::cerr << point.name << ": the child ended before it was killed\n";
    resume_and_check(killed);
  }
}

} // namespace
} // namespace ImageRestoreLib
