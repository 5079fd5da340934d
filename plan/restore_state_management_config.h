#pragma once
// RestoreStateManagementConfig: how large a restore task is, how many
// workers a restorer starts, and the save timer that tells the pages when a
// running restore's progress is worth storing on the service again. A page
// makes one and shares it with its plans, their executor operations and the
// restorers.
//
// Threads: is_due, timer_start and timer_armed are touched only under the
// running restorer's state lock (advance_staked_offset requires it held), or
// with no restorer running; the pages reset timer_start after each save
// that way (a plan puts them back after a save it asked for, with no
// restorer running). state_changed ("store the document now") is set by the
// timer and by a plan whose action changed a disk, and exchanged atomically
// by the pages' observers.
// size_class is written by a restorer before its workers start;
// stop_requested is set by the page's thread and read by any; the other
// members only at creation.
//
// The save timer reads the steady time of the clock given at construction
// (common/clock.h); the clock must outlive the configuration.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "common/clock.h"
#include "common/settings.h"

namespace ImageRestoreLib {

// The settings of the save timer and the task size, read by
// make_restore_state_management_config.
inline constexpr const virel::Setting& kStateSaveTimeUnitSetting = virel::setting("restore_state.time_unit");
inline constexpr const virel::Setting& kStateSaveIntervalSetting = virel::setting("restore_state.save_interval");
inline constexpr const virel::Setting& kStateLargeSaveIntervalSetting =
    virel::setting("restore_state.large_save_interval");
// The bytes of one restore task, and so the steps of the staked offset.
inline constexpr const virel::Setting& kStateBytesPerTaskSetting = virel::setting("restore_state.bytes_per_task");

inline constexpr uint64_t kDefaultBytesPerTask = kStateBytesPerTaskSetting.number; // 64 MiB
inline constexpr uint64_t kTaskAlignment = 4096;

struct RestoreStateManagementConfig {
  explicit RestoreStateManagementConfig(virel::Clock& clock = virel::system_clock()) : clock_(&clock) {}
  RestoreStateManagementConfig(const RestoreStateManagementConfig&) = delete;
  RestoreStateManagementConfig& operator=(const RestoreStateManagementConfig&) = delete;

  // The first call arms the timer and is not due. Later calls are due once
  // the time since arming, in time_unit (truncated), reaches save_interval
  // (size_class below 2) or large_save_interval; a due call sets
  // state_changed. The timer is never re-armed here: once due, every later
  // call is due until the owner moves timer_start.
  bool is_due();

  virel::Clock& clock() const { return *clock_; }

  virel::Clock::SteadyTime timer_start{};
  bool timer_armed = false;
  std::atomic<bool> state_changed{false};
  int32_t size_class = 0; // whole TiB of the restore; a restorer that finds 0 sets it
  // 0 ns, 1 us, 2 ms, 3 s, 4 min, 5 h; any other value seconds.
  int32_t time_unit = kStateSaveTimeUnitSetting.number;
  int32_t save_interval = kStateSaveIntervalSetting.number;
  int32_t large_save_interval = kStateLargeSaveIntervalSetting.number;
  int32_t thread_count = 0;                       // 0: the restorer chooses
  uint64_t bytes_per_task = kDefaultBytesPerTask; // a positive multiple of 4096
  bool record_each_chunk = false;
  // The owner's stop request, which the restorers' stop check reads: set by
  // the page when the user stops the run, besides the stop flag its observer
  // sets at every event. Never cleared while a run goes on.
  std::atomic<bool> stop_requested{false};

private:
  virel::Clock* clock_;
};

// A page's configuration: the defaults above with thread_count, and the save
// timer's unit and intervals and the task size from the registered Config
// when it holds them (a kill-and-resume test shortens them so). An interval
// outside 0 to 2^31 - 1, or a task size that is not a positive multiple of
// 4096, is logged at warning level and the default kept. Without a
// registered Config the defaults apply. Call on the page's thread.
std::shared_ptr<RestoreStateManagementConfig> make_restore_state_management_config(
    int32_t thread_count, virel::Clock& clock = virel::system_clock());

struct TaskSplit {
  uint64_t task_count = 0;
  uint64_t task_size = 0;
  uint64_t last_task_size = 0;

  bool operator==(const TaskSplit&) const = default;
};

// Splits total bytes into tasks of the configured size (64 MiB without a
// configuration, or once it is gone), or of override_size when given. Task i
// starts at i * task_size; the last one covers last_task_size bytes. A total
// of 0 gives no task (count and last size 0). Throws std::runtime_error
// "bytes restored per task should be aligned by cluster size" when the
// configured size is no multiple of 4096, or the size used is 0.
TaskSplit split_into_tasks(uint64_t total, const std::weak_ptr<RestoreStateManagementConfig>& config,
                           std::optional<uint64_t> override_size);

// Completed ranges of a restore as (start, length), ordered by start then
// length; the restorer owns them and its staked offset under one mutex.
using CompletedRanges = std::set<std::pair<uint64_t, uint64_t>>;

// When the save timer is due and the first completed range starts at the
// staked offset: moves the staked offset to the start of the last range of
// the chain that begins there (a range chains to the next when it ends where
// the next starts, or when both start together and the next is twice as
// long) and drops the ranges before that one; it stays, so the next call
// goes on from it. Otherwise changes nothing. A resume from the offset thus
// repeats at most one range.
//
// Throws std::runtime_error "lock is not locked" when lock does not hold its
// mutex, "Only one type of state management config can be set" when config
// is null.
void advance_staked_offset(const std::unique_lock<std::mutex>& lock,
                           const std::shared_ptr<RestoreStateManagementConfig>& config, CompletedRanges& completed,
                           uint64_t& staked_offset);

} // namespace ImageRestoreLib
