// The image restorer's task mechanics over a scripted plan restorer whose
// streams deliver a known byte pattern into a file: task splitting, retries
// and their limit, the failover stream, stop requests, the byte counters,
// per-chunk recording and the results that leave run.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/testing/fake_clock.h"
#include "platform/testing/temp_folder.h"
#include "plan/restore_actions.h"
#include "restore/image_restorer.h"
#include "restore/tests/restorer_fixture.h"

namespace ImageRestoreLib {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1024 * 1024;

uint8_t pattern(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

// What the streams do and what they saw; shared by all streams of a test.
struct Script {
  uint64_t size = 0;
  // Streams over these task starts deliver only half of their task, for the
  // given number of runs (-1: always).
  std::map<uint64_t, int> short_runs;
  bool failover = false;                // a failover stream exists, and delivers all
  uint64_t mismatches = 0;              // blocks to count as ignored mismatches
  std::atomic<bool>* stopped = nullptr; // set by the observer's stop request
  std::atomic<int> throwing_reads{0};   // reads that throw before they deliver
  // Reads at or past this image offset find the storage's read lock lapsed.
  uint64_t lock_lapses_at = UINT64_MAX;

  std::mutex mutex;
  std::vector<std::pair<uint64_t, uint64_t>> opened; // (start, limit) of each primary run
  int failover_runs = 0;
  int reads_after_stop_max = 0;
};

class ScriptedStream final : public PlanImageStream {
public:
  ScriptedStream(Script& script, bool failover) : script_(script), failover_(failover) {}
  int64_t size() override { return static_cast<int64_t>(script_.size); }
  void seek(int64_t offset, int) override {
    position_ = static_cast<uint64_t>(offset);
    start_ = position_;
    std::lock_guard<std::mutex> lock(script_.mutex);
    if (failover_) {
      ++script_.failover_runs;
      return;
    }
    script_.opened.emplace_back(start_, limit_);
    auto found = script_.short_runs.find(start_);
    if (found != script_.short_runs.end() && found->second != 0) {
      short_ = true;
      if (found->second > 0) --found->second;
    }
  }
  int64_t read(uint8_t* buffer, int64_t count) override {
    if (script_.throwing_reads > 0 && script_.throwing_reads.fetch_sub(1) > 0) {
      throw std::runtime_error("the source broke off");
    }
    if (position_ >= script_.lock_lapses_at) throw storage_lock_lapsed();
    if (script_.stopped != nullptr && *script_.stopped) {
      std::lock_guard<std::mutex> lock(script_.mutex);
      script_.reads_after_stop_max = std::max(script_.reads_after_stop_max, ++reads_after_stop_);
    }
    uint64_t end = std::min(start_ + limit_, script_.size);
    if (short_) end = start_ + limit_ / 2;
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(count), end > position_ ? end - position_ : 0);
    for (uint64_t i = 0; i < n; ++i) buffer[i] = pattern(position_ + i);
    position_ += n;
    return static_cast<int64_t>(n);
  }
  void restart() override {}
  bool ok() override { return true; }
  void limit(uint64_t count) override { limit_ = count; }
  void use_single_block_sources() override {}

private:
  Script& script_;
  const bool failover_;
  uint64_t position_ = 0;
  uint64_t start_ = 0;
  uint64_t limit_ = UINT64_MAX;
  bool short_ = false;
  int reads_after_stop_ = 0;
};

class ScriptedPlanRestorer final : public PlanImageRestorer {
public:
  explicit ScriptedPlanRestorer(Script& script) : PlanImageRestorer(true), script_(script) {
    for (uint64_t i = 0; i < script.mismatches; ++i) count_ignored_checksum_error();
  }
  void use_nas_storage(const std::string&, std::shared_ptr<virel::S3StorageAccess>) override {}
  void use_s3_storage(std::shared_ptr<virel::S3StorageAccess>) override {}
  std::optional<uint32_t> block_size() override { return std::nullopt; }
  std::unique_ptr<PlanImageStream> create_stream(ShouldStop) override {
    return std::make_unique<ScriptedStream>(script_, false);
  }
  std::unique_ptr<PlanImageStream> create_failover_stream(ShouldStop) override {
    if (!script_.failover) return nullptr;
    return std::make_unique<ScriptedStream>(script_, true);
  }
  void set_target_file(const std::string&, uint64_t, bool) override {}
  void apply_overlays() override {}
  std::optional<std::string> check_file(const std::u16string&, CheckProgress) override { return std::nullopt; }
  std::optional<std::string> validate_padding_or_volume(std::istream&) override { return std::nullopt; }
  std::optional<std::string> validate_data(std::istream&) override { return std::nullopt; }

private:
  Script& script_;
};

// Writes into a file of the image's size; everything around the copy
// succeeds.
class FileTargetRestorer final : public ImageRestorer {
public:
  FileTargetRestorer(ImageRestoreObserver progress, const ActionExecutionInfoMap& records,
                     std::shared_ptr<RestoreStateManagementConfig> config, const fs::path& file, Script& script)
      : ImageRestorer(std::move(progress), records, std::move(config), 0) {
    target_path = file.string();
    plan_restorer_ = std::make_unique<ScriptedPlanRestorer>(script);
  }
  ImageRestoreAction& action() override { return action_; }
  const std::string& restore_plan_data() override { return data_; }
  bool is_disk_target() override { return false; }
  DownloadFileAction action_;

protected:
  void validate_target(ImageRestoreError& result) override { result = ImageRestoreError(); }
  void finish_target(ImageRestoreError& result) override { result = ImageRestoreError(); }
  void prepare_target(ImageRestoreError& result) override {
    std::ofstream(target_path, std::ios::binary | std::ios::app).close();
    fs::resize_file(target_path, action_.state.total_bytes);
    result = ImageRestoreError();
  }

private:
  std::string data_;
};

class ImageRestorerTasksTest : public ::testing::Test {
protected:
  ImageRestorerTasksTest() {
    config_->bytes_per_task = 4 * kMiB;
    config_->thread_count = 3;
  }

  ActionResult run(Script& script, ImageRestoreObserver observer = nullptr) {
    FileTargetRestorer restorer(observer ? observer : count_events(), records_, config_, file_, script);
    restorer.action_.state = state_;
    ActionResult result = restorer.run();
    state_ = restorer.action_.state;
    return result;
  }

  ImageRestoreObserver count_events() {
    return [this](ImageRestoreAction&, const ImageRestoreStep& step, const ImageRestoreError&, const std::string&,
                  std::atomic<bool>&, std::shared_ptr<const ImageRestorerState>) {
      if (step == ImageRestoreStep::ActionInProcess) ++in_process_;
    };
  }

  bool file_holds_pattern(uint64_t size) {
    std::ifstream in(file_, std::ios::binary);
    std::vector<char> bytes(size);
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    if (static_cast<uint64_t>(in.gcount()) != size) return false;
    for (uint64_t i = 0; i < size; ++i) {
      if (static_cast<uint8_t>(bytes[i]) != pattern(i)) return false;
    }
    return true;
  }

  virel::FakeClock clock_;
  std::shared_ptr<RestoreStateManagementConfig> config_ = std::make_shared<RestoreStateManagementConfig>(clock_);
  testing::RestorerServices services_;
  ActionExecutionInfoMap records_;
  virel::testing::TempFolder temp_{"dxq-restorer-"};
  fs::path file_ = temp_.path() / "image.bin";
  ImageRestoreActionState state_;
  std::atomic<int> in_process_{0};
};

TEST_F(ImageRestorerTasksTest, SplitsTheImageIntoTasksAndWritesEveryByte) {
  struct Case {
    uint64_t size;
    std::vector<std::pair<uint64_t, uint64_t>> tasks;
  };
  for (const Case& c : {Case{4 * kMiB + 1, {{0, 4 * kMiB}, {4 * kMiB, 1}}}, Case{4 * kMiB, {{0, 4 * kMiB}}},
                        Case{9 * kMiB, {{0, 4 * kMiB}, {4 * kMiB, 4 * kMiB}, {8 * kMiB, kMiB}}}}) {
    SCOPED_TRACE(c.size);
    fs::remove(file_);
    state_ = ImageRestoreActionState();
    Script script;
    script.size = c.size;
    const ActionResult result = run(script);
    EXPECT_TRUE(result.succeeded);
    EXPECT_EQ(result.code, 0);
    std::sort(script.opened.begin(), script.opened.end());
    EXPECT_EQ(script.opened, c.tasks);
    EXPECT_TRUE(file_holds_pattern(c.size));
    EXPECT_EQ(state_.bytes_written, c.size);
    EXPECT_EQ(state_.total_bytes, c.size);
  }
}

TEST_F(ImageRestorerTasksTest, RetriesAndFailsOver) {
  struct Case {
    const char* name;
    int short_runs;
    bool failover;
    bool succeeded;
    int32_t code;
    size_t runs_of_task_1;
    int failover_runs;
  };
  // Task 1 (of three) ends early on its primary stream.
  for (const Case& c : {
           Case{"once, then whole", 1, false, true, 0, 2, 0},
           Case{"always: six runs, then the restore fails", -1, false, false, 24, 6, 0},
           Case{"always, with a failover stream that delivers", -1, true, true, 0, 1, 1},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove(file_);
    state_ = ImageRestoreActionState();
    Script script;
    script.size = 12 * kMiB;
    script.short_runs[4 * kMiB] = c.short_runs;
    script.failover = c.failover;
    const ActionResult result = run(script);
    EXPECT_EQ(result.succeeded, c.succeeded);
    EXPECT_EQ(result.code, c.code) << result.message;
    const size_t runs = std::count_if(script.opened.begin(), script.opened.end(),
                                      [](const auto& task) { return task.first == 4 * kMiB; });
    EXPECT_EQ(runs, c.runs_of_task_1);
    EXPECT_EQ(script.failover_runs, c.failover_runs);
    if (c.succeeded) {
      EXPECT_TRUE(file_holds_pattern(script.size));
    }
    // Every byte written counts, also those of runs that were repeated.
    const uint64_t repeated = (runs - (c.succeeded && !c.failover ? 1 : 0)) * 2 * kMiB;
    EXPECT_EQ(state_.bytes_written, (c.succeeded ? script.size : 8 * kMiB) + repeated);
  }
}

TEST_F(ImageRestorerTasksTest, ALapsedStorageLockEndsTheRestoreWithItsOwnMessage) {
  // With a failover at hand too: neither a retry nor the other storage may
  // read on once the lock is gone.
  config_->thread_count = 1;
  Script script;
  script.size = 12 * kMiB;
  script.failover = true;
  script.lock_lapses_at = 5 * kMiB;
  const ActionResult result = run(script);
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(result.code, 1359);
  EXPECT_EQ(result.message, storage_lock_lapsed().what());
  const size_t runs = std::count_if(script.opened.begin(), script.opened.end(),
                                    [](const auto& task) { return task.first == 4 * kMiB; });
  EXPECT_EQ(runs, 1u);
  EXPECT_EQ(script.failover_runs, 0);
  EXPECT_EQ(state_.bytes_written, 5 * kMiB);
}

TEST_F(ImageRestorerTasksTest, AStopRequestEndsEveryTaskWithinOneChunk) {
  config_->record_each_chunk = true; // a progress call after every chunk
  std::atomic<bool> stopped{false};
  Script script;
  script.size = 16 * kMiB;
  script.stopped = &stopped;
  int calls = 0;
  const ActionResult result =
      run(script, [&](ImageRestoreAction&, const ImageRestoreStep& step, const ImageRestoreError&, const std::string&,
                      std::atomic<bool>& stop, std::shared_ptr<const ImageRestorerState>) {
        if (step == ImageRestoreStep::ActionInProcess && ++calls == 2) {
          stop = true;
          stopped = true;
        }
      });
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(result.code, 1223) << result.message;
  EXPECT_LE(script.reads_after_stop_max, 1);
  EXPECT_LT(state_.bytes_written, script.size);
}

TEST_F(ImageRestorerTasksTest, RecordingEachChunkStakesAsTheCopyGoes) {
  // A save timer that is due at every call after the first.
  config_->time_unit = 0;
  config_->save_interval = 0;
  for (const bool each_chunk : {false, true}) {
    SCOPED_TRACE(each_chunk);
    fs::remove(file_);
    state_ = ImageRestoreActionState();
    in_process_ = 0;
    config_->timer_armed = false;
    config_->record_each_chunk = each_chunk;
    config_->thread_count = 1;
    Script script;
    script.size = 8 * kMiB;
    EXPECT_TRUE(run(script).succeeded);
    // The 2-second progress never comes on a clock that stands still.
    EXPECT_EQ(in_process_, each_chunk ? 8 : 0);
    // The chain of completed ranges keeps its newest range: the stake
    // stops at its start, never past a byte not yet written.
    if (each_chunk) {
      EXPECT_LE(state_.staked_offset, 7 * kMiB);
    } else {
      EXPECT_EQ(state_.staked_offset, 4 * kMiB);
    }
  }
}

TEST_F(ImageRestorerTasksTest, ResultsOutsideTheCopy) {
  {
    SCOPED_TRACE("ignored check-value mismatches");
    Script script;
    script.size = kMiB;
    script.mismatches = 2;
    const ActionResult result = run(script);
    EXPECT_TRUE(result.succeeded);
    EXPECT_EQ(result.code, 1003);
  }
  {
    SCOPED_TRACE("resumed at the end: no task");
    Script script;
    script.size = 2 * kMiB;
    state_ = ImageRestoreActionState();
    state_.resumed = true;
    state_.staked_offset = 2 * kMiB;
    const ActionResult result = run(script);
    EXPECT_TRUE(result.succeeded);
    EXPECT_TRUE(script.opened.empty());
  }
  {
    SCOPED_TRACE("resumed: no task starts below the stake");
    Script script;
    script.size = 10 * kMiB;
    state_ = ImageRestoreActionState();
    state_.resumed = true;
    state_.staked_offset = 4 * kMiB;
    EXPECT_TRUE(run(script).succeeded);
    for (const auto& task : script.opened) EXPECT_GE(task.first, 4 * kMiB);
    EXPECT_EQ(state_.bytes_written, 10 * kMiB);
  }
}

TEST_F(ImageRestorerTasksTest, AFailingReadLeavesACrashReportInTheCrashFolderAndIsTriedAgain) {
  clock_.set_auto_advance(true); // the pause after a failed read
  std::vector<std::string> dumps;
  std::mutex dumps_mutex;
  ReadFailureDumps writer;
  // Not written: every failure tries again.
  writer.write = [&](const std::string& path) {
    std::lock_guard<std::mutex> lock(dumps_mutex);
    dumps.push_back(path);
    return false;
  };
  writer.fallback_folder = [this] { return (temp_.path() / "crash").string(); };
  set_read_failure_dumps(writer);
  Script script;
  script.size = 2 * kMiB;
  script.throwing_reads = 2;
  config_->thread_count = 1;
  const ActionResult result = run(script);
  set_read_failure_dumps({});
  EXPECT_TRUE(result.succeeded) << result.message;
  EXPECT_TRUE(file_holds_pattern(script.size));
  ASSERT_EQ(dumps.size(), 2u);
  for (const auto& path : dumps) {
    EXPECT_EQ(fs::path(path).parent_path(), temp_.path() / "crash");
    EXPECT_EQ(fs::path(path).filename().string().rfind("dxq_dmp_", 0), 0u) << path;
  }
}

} // namespace
} // namespace ImageRestoreLib
