// Restore from a downloaded VHDX onto a simulated disk, through the image
// restorer's tasks (several at once, small ones, so that every copy has
// more than one): the source disks are laid out by sgdisk and turned into
// VHDX files by qemu-img (or by our own VHDX layout, for the data partition
// item), and the target image is compared with the source by cmp and
// sha256sum.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/fake_clock.h"
#include "common/tests/log_capture.h"
#include "common/text.h"
#include "executor/windows_action_executor.h"
#include "platform/win_error.h"
#include "platform/testing/disk_image_tools.h"
#include "restore/vhdx/tests/file_vhdx_writer.h"
#include "restore/vhdx/vhdx_layout.h"

namespace ImageRestoreLib {
namespace {

namespace fs = std::filesystem;
using platform::disk_testing::quoted;
using platform::disk_testing::run;
using platform::disk_testing::sha256;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kSourceSize = 40 * kMiB;
// A reserved partition, then the volume: the layout a download writes.
const std::string kTwoPartitions = "sgdisk -o -n 1:0:+16M -t 1:0C01 -c 1:reserved -n 2:0:0 -t 2:0700 -c 2:data";

std::string must_run(const std::string& command) {
  int status = 0;
  std::string out = run(command, &status);
  EXPECT_EQ(status, 0) << command;
  return out;
}

// sgdisk's first and last sector of partition n, as a byte range.
std::pair<uint64_t, uint64_t> partition_range(const fs::path& image, int n) {
  const auto info = platform::disk_testing::sgdisk_info(image, n);
  const uint64_t first = std::stoull(info.at("First sector").substr(0, info.at("First sector").find(' ')));
  const uint64_t last = std::stoull(info.at("Last sector").substr(0, info.at("Last sector").find(' ')));
  return {first * 512, (last + 1 - first) * 512};
}

void fill(const fs::path& image, uint64_t offset, uint64_t length, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < bytes.size(); i += 4) {
    const uint32_t word = random();
    for (size_t k = 0; k < 4 && i + k < bytes.size(); ++k) bytes[i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
  platform::disk_testing::write_bytes(image, offset, bytes);
}

// The SHA-256 of the image's bytes in [offset, offset + length).
std::string range_sha256(const fs::path& image, uint64_t offset, uint64_t length) {
  return must_run(fmt::format("tail -c +{} {} | head -c {} | sha256sum", offset + 1, quoted(image), length))
      .substr(0, 64);
}

bool same_bytes(const fs::path& a, uint64_t a_offset, const fs::path& b, uint64_t b_offset, uint64_t length) {
  int status = 0;
  run(fmt::format("cmp -n {} -i {}:{} {} {}", length, a_offset, b_offset, quoted(a), quoted(b)), &status);
  return status == 0;
}

class LocalRestoreTest : public platform::disk_testing::MachineFolderTest {
protected:
  void SetUp() override {
    MachineFolderTest::SetUp();
    clock_.set_auto_advance(true);
    write_state(R"({"disks": [{"number": 0}]})");
    make_image(0, 64 * kMiB);
    must_run("sgdisk -o " + quoted(image(0)));
    fill(image(0), 0x10000, 0x1000, 99); // something to see outside the range
  }

  // A raw source disk laid out by the sgdisk command, its partitions filled.
  fs::path source_disk(const std::string& layout, const std::string& name = "source.raw") {
    const fs::path raw = work_ / name;
    std::ofstream(raw, std::ios::binary | std::ios::trunc).close();
    fs::resize_file(raw, kSourceSize);
    must_run(layout + " " + quoted(raw));
    for (int n = 1; n <= 3; ++n) {
      if (platform::disk_testing::sgdisk_info(raw, n).count("First sector") == 0) break;
      const auto [offset, length] = partition_range(raw, n);
      fill(raw, offset, length, 7 + n);
    }
    return raw;
  }
  fs::path to_vhdx(const fs::path& raw, const fs::path& vhdx) {
    must_run(fmt::format("qemu-img convert -f raw -O vhdx {} {}", quoted(raw), quoted(vhdx)));
    return vhdx;
  }

  // The raw disk as a VHDX of 1 MiB blocks by our own layout, with the
  // item when given; the block last_block, when given, is stored last.
  void own_vhdx(const fs::path& raw, const fs::path& vhdx, std::optional<vkvhdx::DataPartitionItem> item,
                std::optional<uint64_t> last_block = std::nullopt) {
    vkvhdx::testing::FileVhdxWriter output(vhdx);
    auto layout = vkvhdx::VHDXLayout::create(output, kMiB, kSourceSize / kMiB, 512);
    ASSERT_TRUE(layout.has_value());
    std::vector<uint64_t> order;
    for (uint64_t b = 0; b < kSourceSize / kMiB; ++b) {
      if (b != last_block) order.push_back(b);
    }
    if (last_block) order.push_back(*last_block);
    std::vector<uint8_t> block(kMiB);
    std::ifstream in(raw, std::ios::binary);
    for (const uint64_t b : order) {
      in.seekg(static_cast<std::streamoff>(b * kMiB));
      in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
      auto slot = layout.value().write_block_data(block.data(), block.size());
      ASSERT_TRUE(slot.has_value());
      ASSERT_FALSE(layout.value().map_block(b, slot.value()));
    }
    auto info = layout.value().finish(kSourceSize, vkvhdx::Guid{}, item);
    ASSERT_TRUE(info.has_value()) << info.error().message();
  }

  // Allocates size bytes on disk 0; the action id is "alloc".
  uint64_t allocate(uint64_t size) {
    AllocateVolumeAction allocation(0, size, false);
    allocation.id = "alloc";
    const ActionResult result = executor_.allocate_volume({}, allocation);
    EXPECT_TRUE(result.succeeded) << result.message;
    return executor_.execution_info().count("alloc") == 0
               ? 0
               : std::static_pointer_cast<AllocateVolumeActionExecutionInfo>(executor_.execution_info().at("alloc"))
                     ->offset;
  }

  // Records each event's code and the bytes written by then; stop_when,
  // when set, is asked at each event whether to stop the copy.
  ActionResult restore(RestoreVolumeFromLocalAction& action,
                       std::function<bool(const RestoreVolumeFromLocalAction&)> stop_when = {}) {
    const ImageRestoreObserver progress = [&](ImageRestoreAction&, const ImageRestoreStep& step,
                                              const ImageRestoreError& error, const std::string&,
                                              std::atomic<bool>& stop, std::shared_ptr<const ImageRestorerState>) {
      EXPECT_EQ(step, ImageRestoreStep::ActionInProcess);
      events_.push_back({error.code, action.state.bytes_written.load()});
      if (stop_when && stop_when(action)) stop = true;
    };
    return executor_.restore_volume_from_local(progress, action, config_, false);
  }

  // The codes of the events, in order.
  std::vector<int32_t> event_codes() const {
    std::vector<int32_t> codes;
    for (const auto& event : events_) codes.push_back(event.code);
    return codes;
  }

  struct Event {
    int32_t code;
    uint64_t bytes_written;
  };

  virel::testing::TempFolder temp_work_{"dxq-local-"};
  const fs::path work_ = temp_work_.path();
  virel::FakeClock clock_;
  WindowsActionExecutor executor_{clock_};
  std::shared_ptr<RestoreStateManagementConfig> config_ = [this] {
    auto config = std::make_shared<RestoreStateManagementConfig>(clock_);
    config->bytes_per_task = 4 * kMiB;
    config->thread_count = 3;
    return config;
  }();
  std::vector<Event> events_;
};

TEST_F(LocalRestoreTest, CopiesTheDataPartitionToTheAllocatedOffset) {
  const fs::path raw = source_disk(kTwoPartitions);
  const fs::path vhdx = to_vhdx(raw, work_ / "disk0_vol1.vhdx");
  const auto [data_offset, data_length] = partition_range(raw, 2);
  const uint64_t offset = allocate(data_length);
  ASSERT_NE(offset, 0u);
  const uint64_t disk_size = fs::file_size(image(0));
  const std::string before_head = range_sha256(image(0), 0, offset);
  const std::string before_tail = range_sha256(image(0), offset + data_length, disk_size - offset - data_length);

  RestoreVolumeFromLocalAction action("alloc", virel::to_wstring(vhdx.string()));
  action.state.bytes_written = 12345; // a count from an earlier run
  virel::testing::LogCapture log;
  const ActionResult result = restore(action);
  ASSERT_TRUE(result.succeeded) << result.code << " " << result.message;
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(action.state.total_bytes.load(), data_length);
  EXPECT_EQ(action.state.bytes_written.load(), data_length);
  EXPECT_TRUE(same_bytes(image(0), offset, raw, data_offset, data_length));
  EXPECT_EQ(range_sha256(image(0), 0, offset), before_head);
  EXPECT_EQ(range_sha256(image(0), offset + data_length, disk_size - offset - data_length), before_tail);
  // On a clock that stands still the copy's 2-second progress never comes:
  // the one event is the end's, at the total.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_.back().code, 0);
  EXPECT_EQ(events_.back().bytes_written, data_length);
  EXPECT_EQ(log.count("did not restore all data"), 0u);
}

// The item placing the volume inside the virtual disk gives the length
// to copy; the rest of the partition is not written.
TEST_F(LocalRestoreTest, DataPartitionItemLimitsTheCopy) {
  const fs::path raw = source_disk(kTwoPartitions);
  const auto [data_offset, data_length] = partition_range(raw, 2);
  const fs::path vhdx = work_ / "item.vhdx";
  const uint64_t n = 5 * kMiB + 1536;
  ASSERT_NO_FATAL_FAILURE(own_vhdx(raw, vhdx, vkvhdx::DataPartitionItem{1, data_offset, n, 0}));
  const uint64_t offset = allocate(data_length);
  const std::string after_n = range_sha256(image(0), offset + n, data_length - n);
  RestoreVolumeFromLocalAction action("alloc", virel::to_wstring(vhdx.string()));
  const ActionResult result = restore(action);
  ASSERT_TRUE(result.succeeded) << result.code << " " << result.message;
  EXPECT_EQ(action.state.total_bytes.load(), n);
  EXPECT_EQ(action.state.bytes_written.load(), n);
  EXPECT_TRUE(same_bytes(image(0), offset, raw, data_offset, n));
  EXPECT_EQ(range_sha256(image(0), offset + n, data_length - n), after_n);
}

// The path with and without ".vhdx", and a download folder's drive path.
TEST_F(LocalRestoreTest, BackupPathTriesWithAndWithoutTheExtension) {
  write_state(R"({"disks": [{"number": 0}],
                  "volumes": [{"folder": "volumes/d", "mount_paths": ["D:\\"]}]})");
  fs::create_directories(folder_ / "volumes/d/dl");
  const fs::path raw = source_disk(kTwoPartitions);
  const auto [data_offset, data_length] = partition_range(raw, 2);
  to_vhdx(raw, work_ / "with_ext.vhdx");
  to_vhdx(raw, work_ / "bare");
  to_vhdx(raw, folder_ / "volumes/d/dl/disk0_vol1.vhdx");
  struct Case {
    std::string given;
    size_t retry_lines;
  };
  const std::vector<Case> cases = {
      {(work_ / "with_ext").string(), 0}, {(work_ / "with_ext.vhdx").string(), 0},
      {(work_ / "bare").string(), 1},     {(work_ / "bare.vhdx").string(), 1},
      {"D:\\dl\\disk0_vol1", 0},
  };
  const uint64_t offset = allocate(data_length);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    virel::testing::LogCapture log;
    RestoreVolumeFromLocalAction action("alloc", virel::to_wstring(c.given));
    const ActionResult result = restore(action);
    EXPECT_TRUE(result.succeeded) << result.code << " " << result.message;
    EXPECT_EQ(log.count("reattempting without extension"), c.retry_lines);
    EXPECT_TRUE(same_bytes(image(0), offset, raw, data_offset, data_length));
  }
}

TEST_F(LocalRestoreTest, RefusedSourcesLeaveTheDiskAlone) {
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"one partition", [&] { return to_vhdx(source_disk("sgdisk -o -n 1:0:0 -t 1:0700"), work_ / "one.vhdx"); },
       "unexpected number of GPT partitions"},
      {"three partitions",
       [&] {
         return to_vhdx(source_disk(kTwoPartitions.substr(0, kTwoPartitions.find(" -n 2")) +
                                    " -n 2:0:+8M -t 2:0700 -n 3:0:0 -t 3:0700"),
                        work_ / "three.vhdx");
       },
       "unexpected number of GPT partitions"},
      {"reserved second",
       [&] {
         return to_vhdx(source_disk("sgdisk -o -n 1:0:+16M -t 1:0700 -n 2:0:0 -t 2:0C01"), work_ / "reserved.vhdx");
       },
       "unexpected partition type"},
      {"no GPT",
       [&] {
         const fs::path raw = work_ / "empty.raw";
         std::ofstream(raw, std::ios::binary).close();
         fs::resize_file(raw, kSourceSize);
         return to_vhdx(raw, work_ / "empty.vhdx");
       },
       "failed to read GPT partitions"},
      {"not a VHDX", [&] { return source_disk(kTwoPartitions, "raw.vhdx"); }, "failed to read VHDX file"},
      {"no file", [&] { return work_ / "missing.vhdx"; }, "failed to open backup file"},
  };
  const uint64_t offset = allocate(8 * kMiB);
  ASSERT_NE(offset, 0u);
  const std::string before = sha256(image(0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreVolumeFromLocalAction action("alloc", virel::to_wstring(c.make().string()));
    const ActionResult result = restore(action);
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.code, 1359);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(sha256(image(0)), before);
  }
  RestoreVolumeFromLocalAction unallocated("nothing", virel::to_wstring((work_ / "one.vhdx").string()));
  const ActionResult result = restore(unallocated);
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(result.code, 1359);
  EXPECT_EQ(sha256(image(0)), before);

  // A volume larger than the allocation would run into what follows it.
  RestoreVolumeFromLocalAction oversized(
      "alloc", virel::to_wstring(to_vhdx(source_disk(kTwoPartitions), work_ / "big.vhdx").string()));
  const ActionResult refused = restore(oversized);
  EXPECT_FALSE(refused.succeeded);
  EXPECT_EQ(refused.code, 112);
  EXPECT_EQ(sha256(image(0)), before);
}

// A write or flush that fails once is tried again with its task, and the
// copy completes; one that keeps failing fails the copy with the disk's
// error, and nothing is recorded as done (the stake stays at 0).
TEST_F(LocalRestoreTest, FailedWritesAndFlushesAreRetriedThenFailTheCopy) {
  struct Case {
    const char* operation;
    bool lasting;
    const char* message; // of a lasting failure
  };
  const fs::path raw = source_disk(kTwoPartitions);
  const fs::path vhdx = to_vhdx(raw, work_ / "disk.vhdx");
  const auto [data_offset, data_length] = partition_range(raw, 2);
  const uint64_t offset = allocate(data_length);
  config_->time_unit = 0; // the save timer is due at every call after the first
  config_->save_interval = 0;
  for (const Case& c :
       {Case{"write", false, nullptr}, Case{"flush", false, nullptr}, Case{"write", true, "failed to write to volume"},
        Case{"flush", true, "failed to flush data to volume"}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.operation, c.lasting ? "always" : "once"));
    // The allocated range emptied: what a case copies is its own.
    platform::disk_testing::write_bytes(image(0), offset, std::vector<uint8_t>(data_length, 0));
    config_->timer_armed = false;
    write_state(fmt::format(
        R"({{"disks": [{{"number": 0}}], "faults": [{{"interface": "disk", "operation": "{}", "disk": 0{},
            "error": 1117}}]}})",
        c.operation, c.lasting ? "" : R"(, "call": 2)"));
    RestoreVolumeFromLocalAction action("alloc", virel::to_wstring(vhdx.string()));
    const ActionResult result = restore(action);
    if (!c.lasting) {
      EXPECT_TRUE(result.succeeded) << result.code << " " << result.message;
      EXPECT_TRUE(same_bytes(image(0), offset, raw, data_offset, data_length));
      continue;
    }
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.code, platform::kErrorIoDevice);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(action.state.staked_offset.load(), 0u);
  }
}

// A file that ends inside the volume's data (a download cut short): the
// reads that reach past its end keep failing, and the copy fails as a read
// error after its tasks tried again.
TEST_F(LocalRestoreTest, AFileCutShortFailsAsAReadError) {
  const fs::path raw = source_disk(kTwoPartitions);
  const fs::path vhdx = work_ / "cut.vhdx";
  // A block in the middle of the volume stored last, and the file cut
  // inside it.
  ASSERT_NO_FATAL_FAILURE(own_vhdx(raw, vhdx, std::nullopt, 30));
  fs::resize_file(vhdx, fs::file_size(vhdx) - kMiB / 2);
  const uint64_t data_length = partition_range(raw, 2).second;
  allocate(data_length);
  RestoreVolumeFromLocalAction action("alloc", virel::to_wstring(vhdx.string()));
  virel::testing::LogCapture log;
  const ActionResult result = restore(action);
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(result.code, 1359);
  EXPECT_EQ(result.message, "error reading backed up GPT data partition");
  EXPECT_GE(log.count("error reading backed up GPT data partition: "), 1u);
  EXPECT_EQ(action.state.staked_offset.load(), 0u);
}

// The allocation was made on one disk; a resumed plan that finds another
// disk at the number writes nothing.
TEST_F(LocalRestoreTest, AnotherDiskAtTheNumberIsRefused) {
  const fs::path vhdx = to_vhdx(source_disk(kTwoPartitions), work_ / "disk.vhdx");
  allocate(8 * kMiB);
  must_run("sgdisk -o " + quoted(image(0))); // a new disk GUID
  const std::string before = sha256(image(0));
  RestoreVolumeFromLocalAction action("alloc", virel::to_wstring(vhdx.string()));
  const ActionResult result = restore(action);
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(result.code, virel::kErrorMediaChanged);
  EXPECT_EQ(sha256(image(0)), before);
}

// A stop asked for at a progress event ends every task within its chunk:
// 1003 reported, the action interrupted, every byte below the stake on the
// disk. The plan's resumed run starts at the stake and completes the copy.
TEST_F(LocalRestoreTest, AStoppedCopyResumesFromItsStake) {
  const fs::path raw = source_disk(kTwoPartitions);
  const fs::path vhdx = to_vhdx(raw, work_ / "disk.vhdx");
  const auto [data_offset, data_length] = partition_range(raw, 2);
  const uint64_t offset = allocate(data_length);
  // One task at a time and a save timer due at every call after the first:
  // two tasks recorded move the stake to the second one's start.
  config_->thread_count = 1;
  config_->time_unit = 0;
  config_->save_interval = 0;
  // Task 2's second chunk waits for the release, so that the copy is still
  // going when the progress events come.
  write_state(R"({"disks": [{"number": 0}], "faults": [{"interface": "disk", "operation": "write", "disk": 0,
                  "call": 10, "hold": "chunk10", "error": 0}]})");
  RestoreVolumeFromLocalAction action("alloc", virel::to_wstring(vhdx.string()));
  virel::testing::LogCapture log;
  // Events handled so far, and whether one stopped the copy.
  std::mutex mutex;
  std::condition_variable handled;
  size_t seen = 0;
  bool stopped = false;
  uint64_t written_at_stop = 0;
  ActionResult result;
  std::thread copy([&] {
    result = restore(action, [&](const RestoreVolumeFromLocalAction& at) {
      std::lock_guard<std::mutex> lock(mutex);
      ++seen;
      handled.notify_all();
      if (stopped || at.state.staked_offset.load() < 4 * kMiB) return false;
      written_at_stop = at.state.bytes_written.load();
      stopped = true;
      return true;
    });
  });
  // One 2-second progress event after the other, until one finds the stake
  // moved and stops the copy.
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex);
    if (stopped) break;
    const size_t before = seen;
    lock.unlock();
    if (!clock_.advance_to_next_wait()) break;
    lock.lock();
    // Bounded only so that a copy that sends no event fails the test
    // rather than hanging it.
    if (!handled.wait_for(lock, std::chrono::seconds(60), [&] { return seen > before; })) break;
  }
  std::ofstream(folder_ / "chunk10").close();
  copy.join();
  ASSERT_TRUE(stopped) << "no progress event saw the stake move";
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(result.code, 1223);
  EXPECT_EQ(result.message, "the restore was stopped");
  EXPECT_EQ(log.count("did not restore all data"), 1u);
  ASSERT_GE(events_.size(), 2u);
  EXPECT_EQ(events_.back().code, 1003);
  for (size_t i = 0; i + 1 < events_.size(); ++i) {
    EXPECT_EQ(events_[i].code, 0);
    EXPECT_LE(events_[i].bytes_written, events_[i + 1].bytes_written);
  }
  // The one task finishes the chunk it was writing, and no more.
  EXPECT_LE(action.state.bytes_written.load(), written_at_stop + kMiB);
  EXPECT_LT(action.state.bytes_written.load(), data_length);
  const uint64_t stake = action.state.staked_offset.load();
  EXPECT_GE(stake, 4 * kMiB);
  EXPECT_TRUE(same_bytes(image(0), offset, raw, data_offset, stake));

  // Resumed, as a plan loaded from its document is: the copy starts at the
  // stake.
  write_state(R"({"disks": [{"number": 0}]})");
  events_.clear();
  action.state.resumed = true;
  const ActionResult resumed = restore(action);
  ASSERT_TRUE(resumed.succeeded) << resumed.code << " " << resumed.message;
  EXPECT_EQ(event_codes(), std::vector<int32_t>{0});
  EXPECT_EQ(action.state.bytes_written.load(), data_length);
  EXPECT_TRUE(same_bytes(image(0), offset, raw, data_offset, data_length));
}

} // namespace
} // namespace ImageRestoreLib
