/*
 * Makes a page's configuration, cuts a restore into tasks and moves the offset from which a resume
 * goes on. The configuration carries both the task size that split_into_tasks reads and the save
 * timer that paces advance_staked_offset, which looks at the chain of completed ranges only once
 * the timer is due. An unarmed timer's first query just arms it, so the offset moves at a later
 * call at the earliest.
 */
#include "plan/restore_state_management_config.h"

#include <iterator>
#include <limits>
#include <stdexcept>

#include "common/config.h"
#include "common/logging.h"
#include "common/service_registry.h"

namespace ImageRestoreLib {
namespace {

// The elapsed time as a count of the configured unit. Minutes and hours are
// counted in 32 bits, as the unit's own duration types count them.
int64_t elapsed_in_unit(virel::Clock::Duration elapsed, int32_t unit) {
  using namespace std::chrono;
  // The casts truncate: with unit 4, 119 seconds count as 1 minute, so an interval of 2 is due
  // only at 120 seconds.
  switch (unit) {
    case 0: return duration_cast<nanoseconds>(elapsed).count();
    case 1: return duration_cast<microseconds>(elapsed).count();
    case 2: return duration_cast<milliseconds>(elapsed).count();
    case 4: return duration_cast<duration<int32_t, std::ratio<60>>>(elapsed).count();
    case 5: return duration_cast<duration<int32_t, std::ratio<3600>>>(elapsed).count();
    case 3:
    default: return duration_cast<seconds>(elapsed).count();
  }
}

// The range is checked before narrowing, because a value such as 2^31 would turn into a negative
// interval, which is_due would find reached at once.
int32_t interval_setting(virel::Config& settings, const virel::Setting& setting) {
  const uint64_t value = virel::setting_int(settings, setting);
  if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    virel::log_warning("{} = {} is out of range, using {}", setting.key, value, setting.number);
    return static_cast<int32_t>(setting.number);
  }
  return static_cast<int32_t>(value);
}

} // namespace

std::shared_ptr<RestoreStateManagementConfig> make_restore_state_management_config(int32_t thread_count,
                                                                                   virel::Clock& clock) {
  auto config = std::make_shared<RestoreStateManagementConfig>(clock);
  config->thread_count = thread_count;
  if (virel::has_service<virel::Config>()) {
    if (virel::Config* settings = virel::get_service<virel::Config>()) {
      config->time_unit = interval_setting(*settings, kStateSaveTimeUnitSetting);
      config->save_interval = interval_setting(*settings, kStateSaveIntervalSetting);
      config->large_save_interval = interval_setting(*settings, kStateLargeSaveIntervalSetting);
      const uint64_t task = virel::setting_int(*settings, kStateBytesPerTaskSetting);
      // Zero needs its own test, since 0 % kTaskAlignment is 0 too.
      if (task != 0 && task % kTaskAlignment == 0) {
        config->bytes_per_task = task;
      } else {
        virel::log_warning("{} = {} is no positive multiple of {}, using {}", kStateBytesPerTaskSetting.key, task,
                           kTaskAlignment, config->bytes_per_task);
      }
    }
  }
  return config;
}

bool RestoreStateManagementConfig::is_due() {
  if (!timer_armed) {
    timer_start = clock_->steady_now();
    timer_armed = true;
    return false;
  }
  const int64_t elapsed = elapsed_in_unit(clock_->steady_now() - timer_start, time_unit);
  const int32_t threshold = size_class < 2 ? save_interval : large_save_interval;
  if (elapsed < threshold) return false;
  state_changed.exchange(true);
  return true;
}

TaskSplit split_into_tasks(uint64_t total, const std::weak_ptr<RestoreStateManagementConfig>& config,
                           std::optional<uint64_t> override_size) {
  static constexpr const char* kMisaligned = "bytes restored per task should be aligned by cluster size";
  uint64_t task_size = kDefaultBytesPerTask;
  if (const auto held = config.lock()) task_size = held->bytes_per_task;
  if (task_size % kTaskAlignment != 0) throw std::runtime_error(kMisaligned);
  // The override replaces the size only after the alignment check, so a misaligned configured size
  // throws even when an override is given.
  if (override_size) task_size = *override_size;
  // A size of 0 would divide by zero; it is as unusable as a misaligned one.
  if (task_size == 0) throw std::runtime_error(kMisaligned);
  TaskSplit split;
  split.task_size = task_size;
  // Leaves before total - 1 below can wrap around.
  if (total == 0) return split;
  split.task_count = total / task_size + (total % task_size != 0 ? 1 : 0);
  // Taking 1 off and adding it back gives a full last task, not 0, when the total divides evenly.
  // With 64 MiB tasks, 150 MiB makes 3 tasks with a last one of 22 MiB, and 128 MiB makes 2 with a
  // last one of 64 MiB.
  split.last_task_size = (total - 1) % task_size + 1;
  return split;
}

void advance_staked_offset(const std::unique_lock<std::mutex>& lock,
                           const std::shared_ptr<RestoreStateManagementConfig>& config, CompletedRanges& completed,
                           uint64_t& staked_offset) {
  if (!lock.owns_lock()) throw std::runtime_error("lock is not locked");
  if (config == nullptr) throw std::runtime_error("Only one type of state management config can be set");
  // The empty test comes first, so the timer isn't armed before a range has completed.
  if (completed.empty() || !config->is_due()) return;
  auto last = completed.begin();
  // With a staked offset of 0 and ranges (0, 64), (64, 64), (192, 64), the walk stops at the gap
  // after 128 with last at (64, 64). The offset becomes 64 and only (0, 64) is dropped.
  for (auto next = std::next(last); next != completed.end(); last = next, ++next) {
    const bool adjoins = last->first + last->second == next->first;
    const bool doubles = last->first == next->first && next->second == 2 * last->second;
    if (!adjoins && !doubles) break;
  }
  if (completed.begin()->first != staked_offset) return;
  staked_offset = last->first;
  completed.erase(completed.begin(), last);
}

} // namespace ImageRestoreLib
