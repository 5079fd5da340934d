// Restore tasks, the staked offset and the save timer.

#include <chrono>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/config.h"
#include "common/service_registry.h"
#include "common/tests/log_capture.h"
#include "common/testing/fake_clock.h"
#include "plan/restore_state_management_config.h"

namespace ImageRestoreLib {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t kMiB = 1024 * 1024;

// A TaskSplit here is the task count, the full task size and the size of the last task. 200 MiB in
// tasks of 64 MiB gives 3 full ones and 8 MiB left, so {4, 64 MiB, 8 MiB}. An exact multiple has a
// full last task, not an empty one, and 0 bytes give no tasks. UINT64_MAX checks the rounding up:
// adding the task size before dividing would wrap around.
TEST(SplitIntoTasksTest, Splits) {
  const struct {
    uint64_t total;
    std::optional<uint64_t> override_size;
    TaskSplit expected;
  } cases[] = {
      {200 * kMiB, std::nullopt, {4, 64 * kMiB, 8 * kMiB}},
      {128 * kMiB, std::nullopt, {2, 64 * kMiB, 64 * kMiB}},
      {1, std::nullopt, {1, 64 * kMiB, 1}},
      {0, std::nullopt, {0, 64 * kMiB, 0}},
      {10000, 4096, {3, 4096, 1808}},
      {UINT64_MAX, std::nullopt, {UINT64_MAX / (64 * kMiB) + 1, 64 * kMiB, 64 * kMiB - 1}},
  };
  for (const auto& c : cases) {
    auto config = std::make_shared<RestoreStateManagementConfig>();
    EXPECT_EQ(split_into_tasks(c.total, config, c.override_size), c.expected) << c.total;
  }
  // No configuration, or one that is gone: the default size.
  EXPECT_EQ(split_into_tasks(200 * kMiB, {}, std::nullopt), (TaskSplit{4, 64 * kMiB, 8 * kMiB}));
  std::weak_ptr<RestoreStateManagementConfig> gone = std::make_shared<RestoreStateManagementConfig>();
  EXPECT_EQ(split_into_tasks(1, gone, std::nullopt), (TaskSplit{1, 64 * kMiB, 1}));
}

// A task size must be a positive multiple of 4096: 100,000,000 leaves 256 over, and 0 is refused
// although it leaves nothing. The configured size is checked even when an override is given, as
// the second row shows, and a good configuration does not excuse an override of 0.
TEST(SplitIntoTasksTest, RefusedSizes) {
  const struct {
    uint64_t configured;
    std::optional<uint64_t> override_size;
  } cases[] = {{100'000'000, std::nullopt}, {100'000'000, 4096}, {0, std::nullopt}, {64 * kMiB, 0}};
  for (const auto& c : cases) {
    auto config = std::make_shared<RestoreStateManagementConfig>();
    config->bytes_per_task = c.configured;
    try {
      split_into_tasks(200 * kMiB, config, c.override_size);
      ADD_FAILURE() << c.configured << " split";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "bytes restored per task should be aligned by cluster size");
    }
  }
}

class StakedOffsetTest : public ::testing::Test {
protected:
  // Arms the timer and lets it become due.
  void make_due() {
    // The first call starts the interval and is not yet due. Advancing by the default 5 minutes
    // makes every later call due, so calling this again for the next case does no harm.
    config_->is_due();
    clock_.advance(5min);
  }
  void advance(CompletedRanges& completed, uint64_t& staked) {
    std::unique_lock lock(mutex_);
    advance_staked_offset(lock, config_, completed, staked);
  }

  // Keep this above config_: members are built in order of declaration, and config_ goes on
  // reading the clock after it is made.
  virel::FakeClock clock_;
  std::shared_ptr<RestoreStateManagementConfig> config_ = std::make_shared<RestoreStateManagementConfig>(clock_);
  std::mutex mutex_;
};

// The walk starts at the staked offset, drops each range that the next one continues, and moves
// the offset to the start of the last range in the chain. That range stays in the set, so the
// offset is its start, not its end: from 4096, three ranges of 4096 bytes lead to 12288 with
// {12288, 4096} kept.
TEST_F(StakedOffsetTest, Walks) {
  const struct {
    uint64_t staked;
    CompletedRanges completed;
    uint64_t expected_staked;
    CompletedRanges expected;
  } cases[] = {
      // The chain from 0 ends at 64 MiB; the gap before 256 MiB stops it.
      {0,
       {{0, 64 * kMiB}, {64 * kMiB, 64 * kMiB}, {256 * kMiB, 64 * kMiB}},
       64 * kMiB,
       {{64 * kMiB, 64 * kMiB}, {256 * kMiB, 64 * kMiB}}},
      // A gap before the first range: nothing moves.
      {0, {{64 * kMiB, 64 * kMiB}}, 0, {{64 * kMiB, 64 * kMiB}}},
      // One range at the offset stays as the first.
      {0, {{0, 4096}}, 0, {{0, 4096}}},
      // Two ranges at one start chain when the later is twice as long.
      {0, {{0, 4096}, {0, 8192}, {8192, 4096}}, 8192, {{8192, 4096}}},
      {0, {{0, 4096}, {0, 12288}}, 0, {{0, 4096}, {0, 12288}}},
      {4096, {{4096, 4096}, {8192, 4096}, {12288, 4096}}, 12288, {{12288, 4096}}},
  };
  for (const auto& c : cases) {
    make_due();
    CompletedRanges completed = c.completed;
    uint64_t staked = c.staked;
    advance(completed, staked);
    EXPECT_EQ(staked, c.expected_staked);
    EXPECT_EQ(completed, c.expected);
  }
}

// The interval counts from the arming call and is due at exactly 5 minutes: 4:59 changes nothing,
// one second more lets the walk run. Until then the ranges stay in the set and state_changed stays
// false. The offset then passes two ranges at once, to 8192.
TEST_F(StakedOffsetTest, NothingMovesBeforeTheTimerIsDue) {
  CompletedRanges completed = {{0, 4096}, {4096, 4096}, {8192, 4096}};
  uint64_t staked = 0;
  advance(completed, staked); // arms
  EXPECT_TRUE(config_->timer_armed);
  clock_.advance(4min + 59s);
  advance(completed, staked);
  EXPECT_EQ(staked, 0u);
  EXPECT_EQ(completed.size(), 3u);
  EXPECT_FALSE(config_->state_changed.load());
  clock_.advance(1s);
  advance(completed, staked);
  EXPECT_EQ(staked, 8192u);
  EXPECT_TRUE(config_->state_changed.load());
}

// The set is looked at before the timer, so the interval begins with the first call that has a
// completed range, not with the first call.
TEST_F(StakedOffsetTest, AnEmptySetDoesNotArmTheTimer) {
  CompletedRanges completed;
  uint64_t staked = 0;
  advance(completed, staked);
  EXPECT_FALSE(config_->timer_armed);
}

TEST_F(StakedOffsetTest, Refusals) {
  CompletedRanges completed = {{0, 4096}};
  uint64_t staked = 0;
  // defer_lock ties the lock to the mutex without taking it. This lets the second lock below take
  // the same mutex in the same thread without a deadlock.
  std::unique_lock unlocked(mutex_, std::defer_lock);
  try {
    advance_staked_offset(unlocked, config_, completed, staked);
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "lock is not locked");
  }
  std::unique_lock lock(mutex_);
  try {
    advance_staked_offset(lock, nullptr, completed, staked);
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Only one type of state management config can be set");
  }
}

// size_class 0 and 1 use save_interval, 5 by default; 2 and 3 use large_save_interval, 10.
// time_unit counts up from nanoseconds at 0 through microseconds, milliseconds, seconds and
// minutes to hours at 5. So {2, 4} is 10 minutes and {0, 1} is 5 microseconds.
TEST(SaveTimerTest, IsDueOnTheConfiguredInterval) {
  const struct {
    int32_t size_class;
    int32_t time_unit;
    virel::Clock::Duration not_yet; // after arming: still not due
    virel::Clock::Duration due;     // after arming: due
  } cases[] = {
      {0, 4, 4min + 59s, 5min}, {1, 4, 4min + 59s, 5min}, {2, 4, 9min + 59s, 10min}, {3, 4, 9min + 59s, 10min},
      {0, 3, 4999ms, 5s},       {3, 7, 9999ms, 10s}, // an unknown unit counts seconds
      {0, 2, 4999us, 5ms},      {0, 1, 4999ns, 5us},      {0, 0, 4ns, 5ns},          {0, 5, 4h + 59min, 5h},
  };
  for (const auto& c : cases) {
    virel::FakeClock clock;
    RestoreStateManagementConfig config(clock);
    config.size_class = c.size_class;
    config.time_unit = c.time_unit;
    EXPECT_FALSE(config.is_due());
    EXPECT_TRUE(config.timer_armed);
    EXPECT_EQ(config.timer_start, clock.steady_now());
    clock.advance(c.not_yet);
    EXPECT_FALSE(config.is_due()) << c.size_class << "/" << c.time_unit;
    EXPECT_FALSE(config.state_changed.load());
    clock.advance(c.due - c.not_yet);
    EXPECT_TRUE(config.is_due()) << c.size_class << "/" << c.time_unit;
    EXPECT_TRUE(config.state_changed.exchange(false));
    // Never re-armed: every later call is due again.
    EXPECT_TRUE(config.is_due());
    EXPECT_TRUE(config.state_changed.load());
  }
}

// is_due does not restart the interval itself. Whoever wants the next save a full interval later
// has to move timer_start; the timer needs no new arming.
TEST(SaveTimerTest, MovingTimerStartRestartsTheInterval) {
  virel::FakeClock clock;
  RestoreStateManagementConfig config(clock);
  EXPECT_FALSE(config.is_due());
  clock.advance(5min);
  EXPECT_TRUE(config.is_due());
  config.timer_start = clock.steady_now();
  EXPECT_FALSE(config.is_due());
}

// Registers a Config holding yaml for the life of the object.
class RegisteredConfig {
public:
  explicit RegisteredConfig(const std::string& yaml) {
    virel::push_stack();
    auto config = std::make_unique<virel::Config>(false);
    config->load_yaml(yaml);
    virel::push_service(std::make_unique<virel::Initializer<virel::Config>>(std::move(config)));
  }
  // Pairs with push_stack in the constructor; a copy would call this a second time for one push,
  // which is why copying is deleted.
  ~RegisteredConfig() { virel::destroy_stack(); }
  RegisteredConfig(const RegisteredConfig&) = delete;
  RegisteredConfig& operator=(const RegisteredConfig&) = delete;
};

TEST(SaveTimerTest, TheTimerComesFromTheSettings) {
  {
    const auto config = make_restore_state_management_config(3);
    EXPECT_EQ(config->thread_count, 3);
    EXPECT_EQ(config->time_unit, 4);
    EXPECT_EQ(config->save_interval, 5);
    EXPECT_EQ(config->large_save_interval, 10);
    EXPECT_EQ(config->bytes_per_task, 64 * kMiB);
    EXPECT_FALSE(config->record_each_chunk);
  }
  {
    RegisteredConfig settings("restore_state:\n  time_unit: 3\n  save_interval: 0\n  large_save_interval: 2\n");
    virel::FakeClock clock;
    const auto config = make_restore_state_management_config(0, clock);
    EXPECT_EQ(config->time_unit, 3);
    EXPECT_EQ(config->save_interval, 0);
    EXPECT_EQ(config->large_save_interval, 2);
    // A shortened interval: due at the first call after arming.
    EXPECT_FALSE(config->is_due());
    EXPECT_TRUE(config->is_due());
  }
  {
    virel::testing::LogCapture log;
    // 4294967296 is 2^32 and would become 0 if cut to 32 bits. As 0 is an accepted interval, the
    // range has to be checked before narrowing.
    RegisteredConfig settings("restore_state:\n  save_interval: 4294967296\n");
    const auto config = make_restore_state_management_config(0);
    EXPECT_EQ(config->save_interval, 5);
    EXPECT_EQ(log.count("restore_state.save_interval = 4294967296 is out of range, using 5"), 1u);
  }
  // The task size: a positive multiple of 4096, or the default.
  for (const auto& [text, expected] :
       {std::pair{"1048576", 1 * kMiB}, {"4096", uint64_t{4096}}, {"1000", 64 * kMiB}, {"0", 64 * kMiB}}) {
    SCOPED_TRACE(text);
    virel::testing::LogCapture log;
    RegisteredConfig settings(std::string("restore_state:\n  bytes_per_task: ") + text + "\n");
    EXPECT_EQ(make_restore_state_management_config(0)->bytes_per_task, expected);
    // expected doubles as the sign of a refusal: 64 MiB means the default was used and must be
    // logged once. A row that sets 67108864 itself would need another way to say that no message
    // is due.
    EXPECT_EQ(log.count(std::string("restore_state.bytes_per_task = ") + text +
                        " is no positive multiple of 4096, using 67108864"),
              expected == 64 * kMiB ? 1u : 0u);
  }
}

// A value of the wrong kind is logged with the default kept; it never stops
// the page that makes the configuration.
TEST(SaveTimerTest, ValuesOfTheWrongKindKeepTheDefaults) {
  struct Case {
    const char* yaml;
    const char* logged;
  };
  const Case cases[] = {
      {"restore_state:\n  save_interval: \"abc\"\n", "restore_state.save_interval = abc is no whole number, using 5"},
      {"restore_state:\n  large_save_interval: [1]\n",
       "restore_state.large_save_interval = [1] is no whole number, using 10"},
      {"restore_state:\n  time_unit: -1\n", "restore_state.time_unit = -1 is no whole number, using 4"},
      {"restore_state:\n  bytes_per_task: \"lots\"\n",
       "restore_state.bytes_per_task = lots is no whole number, using 67108864"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    virel::testing::LogCapture log;
    RegisteredConfig settings(c.yaml);
    std::shared_ptr<RestoreStateManagementConfig> config;
    ASSERT_NO_THROW(config = make_restore_state_management_config(0));
    // Each case spoils one key, but all four are checked: a bad value must not disturb its
    // neighbours.
    EXPECT_EQ(config->time_unit, 4);
    EXPECT_EQ(config->save_interval, 5);
    EXPECT_EQ(config->large_save_interval, 10);
    EXPECT_EQ(config->bytes_per_task, 64 * kMiB);
    EXPECT_EQ(log.count(c.logged), 1u) << log.text();
  }
}

} // namespace
} // namespace ImageRestoreLib
