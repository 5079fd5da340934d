/*
 * Converts between time points and broken-down UTC time with the chrono calendar types, and reads
 * the host's clock through a replaceable source. That source is the only shared state; its mutex
 * guards both the reading and the replacing of it.
 */
#include "platform/system_time.h"

#include <memory>
#include <mutex>

namespace platform {
namespace {

using namespace std::chrono;

std::mutex& source_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const std::function<WallTimePoint()>>& source() {
  static std::shared_ptr<const std::function<WallTimePoint()>> stored;
  return stored;
}

} // namespace

std::optional<SystemTime> to_system_time(WallTimePoint time) {
  const auto milliseconds_since = duration_cast<milliseconds>(time.time_since_epoch());
  // Rounding down, not toward zero, keeps the time of day from going negative before 1970: -1 ms
  // falls on day -1 at 23:59:59.999.
  auto days_since = floor<days>(milliseconds_since);
  const year_month_day date{sys_days{days_since}};
  if (!date.ok() || int(date.year()) < 1601 || int(date.year()) > 30827) return std::nullopt;
  const auto in_day = milliseconds_since - days_since;
  const hh_mm_ss<milliseconds> clock{in_day};
  SystemTime out;
  out.year = static_cast<uint16_t>(int(date.year()));
  out.month = static_cast<uint16_t>(unsigned(date.month()));
  out.day = static_cast<uint16_t>(unsigned(date.day()));
  out.day_of_week = static_cast<uint16_t>(weekday{sys_days{days_since}}.c_encoding());
  out.hour = static_cast<uint16_t>(clock.hours().count());
  out.minute = static_cast<uint16_t>(clock.minutes().count());
  out.second = static_cast<uint16_t>(clock.seconds().count());
  out.milliseconds = static_cast<uint16_t>(clock.subseconds().count());
  return out;
}

// day_of_week is not looked at, so a wrong one is no error. date.ok() refuses days the month
// lacks, such as 30 February.
std::optional<WallTimePoint> from_system_time(const SystemTime& time) {
  const year_month_day date{year{time.year}, month{time.month}, day{time.day}};
  if (time.year < 1601 || time.year > 30827 || !date.ok() || time.hour > 23 || time.minute > 59 || time.second > 59 ||
      time.milliseconds > 999) {
    return std::nullopt;
  }
  return WallTimePoint{duration_cast<system_clock::duration>(sys_days{date}.time_since_epoch() + hours{time.hour} +
                                                             minutes{time.minute} + seconds{time.second} +
                                                             milliseconds{time.milliseconds})};
}

WallTimePoint host_wall_now() {
  std::shared_ptr<const std::function<WallTimePoint()>> current;
  {
    std::lock_guard lock(source_mutex());
    // Only the pointer is copied under the lock. The source then runs unlocked, and the copy keeps
    // it alive if another thread replaces it meanwhile.
    current = source();
  }
  return current ? (*current)() : system_clock::now();
}

namespace testing_hooks {
void set_host_wall_time_source(std::function<WallTimePoint()> replacement) {
  std::lock_guard lock(source_mutex());
  // An empty function is stored as null, which sends host_wall_now back to system_clock.
  source() = replacement ? std::make_shared<const std::function<WallTimePoint()>>(std::move(replacement)) : nullptr;
}
} // namespace testing_hooks

} // namespace platform
