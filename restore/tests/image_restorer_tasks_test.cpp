// The image restorer's task mechanics over a scripted plan restorer whose
// streams deliver a known byte pattern into a file: task splitting, retries
// and their limit, the failover stream, stop requests, the byte counters,
// per-chunk recording and the results that leave run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/testing/fake_clock.h"
#include "platform/testing/temp_folder.h"
#include "plan/restore_actions.h"
#include "restore/image_restorer.h"
#include "platform/win_error.h"
#include "restore/restore_target.h"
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
  // Each read first asks the stream's stop check this many times, as a
  // source does while it waits for storage that is away; a read that is told
  // to stop throws, as the sources do.
  int polls_per_read = 0;
  std::atomic<int> polls{0};
  std::atomic<int> polls_told_to_stop{0};

  std::mutex mutex;
  std::condition_variable opened_more;               // a primary run began
  std::vector<std::pair<uint64_t, uint64_t>> opened; // (start, limit) of each primary run
  int failover_runs = 0;
  int reads_after_stop_max = 0;
};

class ScriptedStream final : public PlanImageStream {
public:
  ScriptedStream(Script& script, bool failover, ShouldStop should_stop)
      : script_(script), failover_(failover), should_stop_(std::move(should_stop)) {}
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
    script_.opened_more.notify_all();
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
    for (int i = 0; i < script_.polls_per_read; ++i) {
      ++script_.polls;
      if (should_stop_()) {
        ++script_.polls_told_to_stop;
        throw std::runtime_error("abort in the scripted source");
      }
    }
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
  const ShouldStop should_stop_;
  uint64_t position_ = 0;
  uint64_t start_ = 0;
  uint64_t limit_ = UINT64_MAX;
  bool short_ = false;
  int reads_after_stop_ = 0;
};

class ScriptedPlanRestorer final : public PlanImageRestorer {
public:
  explicit ScriptedPlanRestorer(Script& script) : PlanImageRestorer(true), script_(script) {
    for (uint64_t i = 0; i < script.mismatches; ++i) count_ignored_checksum_error(i * kMiB);
  }
  void use_nas_storage(const std::string&, std::shared_ptr<virel::S3StorageAccess>) override {}
  void use_s3_storage(std::shared_ptr<virel::S3StorageAccess>) override {}
  std::optional<uint32_t> block_size() override { return std::nullopt; }
  std::unique_ptr<PlanImageStream> create_stream(ShouldStop should_stop) override {
    return std::make_unique<ScriptedStream>(script_, false, std::move(should_stop));
  }
  std::unique_ptr<PlanImageStream> create_failover_stream(ShouldStop should_stop) override {
    if (!script_.failover) return nullptr;
    return std::make_unique<ScriptedStream>(script_, true, std::move(should_stop));
  }
  void set_target_file(const std::string&, uint64_t, bool) override {}
  void apply_overlays() override {}
  std::optional<std::string> check_file(const std::u16string&, CheckProgress) override { return std::nullopt; }
  std::optional<std::string> validate_padding_or_volume(std::istream&) override { return std::nullopt; }
  std::optional<std::string> validate_data(std::istream&) override { return std::nullopt; }

private:
  Script& script_;
};

// What reached the medium: a byte is durable once a flush of the target it
// was written through succeeded. A failed flush leaves every byte written
// since the last good one unknown, as fsync reports a lost write only once.
// Fails the flush calls of the given numbers (counted from 1 across all
// targets). Shared by the targets of one test, whose tasks flush on several
// threads at once: the counter and the durable bytes are the mutex's.
// before_flush, when set, runs at the start of every flush, outside it.
struct Medium {
  explicit Medium(uint64_t size) : durable(size, false) {}
  std::set<int> failing_flushes;
  // Writes that would reach past it find the file system full.
  std::optional<uint64_t> full_from;
  std::function<void(int)> before_flush; // the flush's number

  int next_flush() {
    std::lock_guard<std::mutex> lock(mutex);
    return ++flushes;
  }
  void make_durable(const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [at, count] : ranges) std::fill_n(durable.begin() + static_cast<ptrdiff_t>(at), count, true);
  }
  bool durable_below(uint64_t end) const {
    std::lock_guard<std::mutex> lock(mutex);
    return std::all_of(durable.begin(), durable.begin() + static_cast<ptrdiff_t>(end), [](bool b) { return b; });
  }

private:
  mutable std::mutex mutex;
  std::vector<bool> durable;
  int flushes = 0;
};

class FlushRecordingTarget final : public RestoreTarget {
public:
  FlushRecordingTarget(std::unique_ptr<RestoreTarget> inner, Medium& medium)
      : inner_(std::move(inner)), medium_(medium) {}
  int32_t seek(uint64_t offset, uint64_t& reached) override {
    const int32_t error = inner_->seek(offset, reached);
    position_ = reached;
    return error;
  }
  int32_t write(const uint8_t* data, uint32_t count, uint32_t& done) override {
    if (medium_.full_from && position_ + count > *medium_.full_from) {
      done = 0;
      return platform::kErrorDiskFull;
    }
    const int32_t error = inner_->write(data, count, done);
    pending_.emplace_back(position_, done);
    position_ += done;
    return error;
  }
  int32_t read(uint8_t* data, uint32_t count, uint32_t& done) override { return inner_->read(data, count, done); }
  int32_t flush() override {
    const int number = medium_.next_flush();
    if (medium_.before_flush) medium_.before_flush(number);
    const bool fails = medium_.failing_flushes.count(number) != 0;
    if (!fails) {
      if (int32_t error = inner_->flush()) return error;
      medium_.make_durable(pending_);
    }
    pending_.clear();
    return fails ? platform::kErrorWriteFault : 0;
  }
  int32_t set_end() override { return inner_->set_end(); }
  int32_t update_properties() override { return inner_->update_properties(); }

private:
  std::unique_ptr<RestoreTarget> inner_;
  Medium& medium_;
  uint64_t position_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>> pending_;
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
  Medium* medium = nullptr;

protected:
  int32_t open_task_target(std::unique_ptr<RestoreTarget>& target) override {
    if (int32_t error = ImageRestorer::open_task_target(target)) return error;
    if (medium != nullptr) target = std::make_unique<FlushRecordingTarget>(std::move(target), *medium);
    return 0;
  }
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

  ActionResult run(Script& script, ImageRestoreObserver observer = nullptr, Medium* medium = nullptr) {
    FileTargetRestorer restorer(observer ? observer : count_events(), records_, config_, file_, script);
    restorer.medium = medium;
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

// The plan writes its whole document at every event it is sent, and
// sources ask the stop check many times a second while storage is away: the
// check itself must send nothing, yet see a stop asked for either way.
TEST_F(ImageRestorerTasksTest, TheStopCheckSendsNoEventAndSeesEveryStopRequest) {
  struct Case {
    const char* name;
    bool request_in_config; // the page's request, set before the copy
    bool stop_at_event;     // the observer's stop flag, set at the first progress call
    int32_t code;
  };
  for (const Case& c : {Case{"never stopped", false, false, 0}, Case{"stopped by the page", true, false, 1223},
                        Case{"stopped through the observer", false, true, 1223}}) {
    SCOPED_TRACE(c.name);
    clock_.set_auto_advance(true); // the pause after a read that was told to stop
    fs::remove(file_);
    state_ = ImageRestoreActionState();
    config_->thread_count = 1;
    config_->record_each_chunk = c.stop_at_event; // a progress call after every chunk
    config_->stop_requested = c.request_in_config;
    Script script;
    script.size = 8 * kMiB;
    script.polls_per_read = 25;
    int events = 0;
    int in_process = 0;
    const ActionResult result =
        run(script, [&](ImageRestoreAction&, const ImageRestoreStep& step, const ImageRestoreError&, const std::string&,
                        std::atomic<bool>& stop, std::shared_ptr<const ImageRestorerState>) {
          ++events;
          if (step == ImageRestoreStep::ActionInProcess && ++in_process == 1 && c.stop_at_event) stop = true;
        });
    config_->stop_requested = false;
    EXPECT_EQ(result.code, c.code) << result.message;
    EXPECT_EQ(result.succeeded, c.code == 0);
    EXPECT_GT(script.polls, 0);
    // Only the copy's own progress calls reach the observer (none on a
    // clock that stands still, one a chunk when recording each chunk).
    EXPECT_EQ(events, in_process);
    if (c.code == 0) {
      EXPECT_EQ(script.polls_told_to_stop, 0);
      EXPECT_TRUE(file_holds_pattern(script.size));
    } else {
      // The page's request reaches the check itself; the observer's stop
      // ends the task at its next chunk, before any read asks.
      if (c.request_in_config) {
        EXPECT_GE(script.polls_told_to_stop, 1);
      }
      EXPECT_LT(state_.bytes_written, script.size);
    }
  }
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

// The stake is where a resumed restore starts: every byte below it must be
// on the medium. A failed flush fails its task, which is retried like a
// failed write, and its range is never recorded.
TEST_F(ImageRestorerTasksTest, AFailedFlushNeverMovesTheStake) {
  config_->time_unit = 0; // the save timer is due at every call after the first
  config_->save_interval = 0;
  config_->thread_count = 1;
  struct Case {
    const char* name;
    bool each_chunk;
    int failing_flush; // 1 MiB chunks, 4 MiB tasks: per task 4 chunk flushes and its last
  };
  for (const Case& c : {Case{"the last flush of task 0", false, 1}, Case{"the last flush of task 1", false, 2},
                        Case{"the second chunk's flush of task 0", true, 2},
                        Case{"the last flush of task 0, chunk by chunk", true, 5}}) {
    SCOPED_TRACE(c.name);
    fs::remove(file_);
    state_ = ImageRestoreActionState();
    config_->timer_armed = false;
    config_->record_each_chunk = c.each_chunk;
    Script script;
    script.size = 12 * kMiB;
    Medium medium(script.size);
    medium.failing_flushes = {c.failing_flush};
    uint64_t highest_stake = 0;
    bool stake_ahead = false;
    const auto observer = [&](ImageRestoreAction& action, const ImageRestoreStep&, const ImageRestoreError&,
                              const std::string&, std::atomic<bool>&, std::shared_ptr<const ImageRestorerState>) {
      const uint64_t stake = static_cast<DownloadFileAction&>(action).state.staked_offset;
      highest_stake = std::max(highest_stake, stake);
      if (!medium.durable_below(stake)) stake_ahead = true;
    };
    const ActionResult result = run(script, observer, &medium);
    EXPECT_TRUE(result.succeeded) << result.message;
    EXPECT_TRUE(file_holds_pattern(script.size));
    EXPECT_FALSE(stake_ahead) << "a progress call saw a stake past unflushed bytes";
    EXPECT_TRUE(medium.durable_below(state_.staked_offset)) << state_.staked_offset;
    // Whole tasks chain, so the stake moves on once the retried task is in.
    if (!c.each_chunk) {
      EXPECT_GE(state_.staked_offset, 4 * kMiB);
    }
    // The failed task ran again: its bytes are on the medium after all.
    EXPECT_TRUE(medium.durable_below(script.size));
    EXPECT_EQ(script.opened.size(), 4u);
  }
}

// A task's end-of-task flush does not hold its worker: with one worker,
// the next task begins while the first task's flush is still running. (That
// the stake waits for the flushes: AFailedFlushNeverMovesTheStake.)
// A destination that fills up during the copy ends it as full (112 with
// the write's message), not as a copy that broke off: room can be made.
TEST_F(ImageRestorerTasksTest, AFullDestinationEndsTheCopyAsFull) {
  Script script;
  script.size = 12 * kMiB;
  Medium medium(script.size);
  medium.full_from = 6 * kMiB;
  const ActionResult result = run(script, nullptr, &medium);
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(result.code, platform::kErrorDiskFull) << result.message;
  EXPECT_EQ(result.message, "failed to write data to volume");
}

TEST_F(ImageRestorerTasksTest, TheNextTaskBeginsWhileTheLastTasksFlushRuns) {
  config_->time_unit = 0; // the save timer is due at every call after the first
  config_->save_interval = 0;
  config_->thread_count = 1;
  Script script;
  script.size = 12 * kMiB;
  Medium medium(script.size);
  bool next_began = false;
  medium.before_flush = [&](int number) {
    if (number != 1) return;
    std::unique_lock<std::mutex> lock(script.mutex);
    // Bounded only so that a worker held by its flush fails the test
    // rather than hanging it.
    next_began = script.opened_more.wait_for(lock, std::chrono::seconds(60), [&] { return script.opened.size() >= 2; });
  };
  const ActionResult result = run(script, nullptr, &medium);
  EXPECT_TRUE(result.succeeded) << result.message;
  EXPECT_TRUE(next_began) << "the worker waited for its task's flush";
  EXPECT_TRUE(file_holds_pattern(script.size));
  EXPECT_TRUE(medium.durable_below(script.size));
  // Every task recorded after its flush: the stake reaches the start of the
  // newest range, which the chain keeps.
  EXPECT_EQ(state_.staked_offset, 8 * kMiB);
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
