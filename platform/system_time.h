#pragma once
// The machine's system clock (GetSystemTime and SetSystemTime, in UTC) and
// the broken-down time they exchange.
//
// The host's clock is read and never set: setting it answers
// ERROR_PRIVILEGE_NOT_HELD. The simulated machine's clock is the host's
// plus the offset kept in its state file, which setting the clock changes
// (platform/README.md, "System clock"). Tests that must know the host's
// time exactly replace it with set_host_wall_time_source.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace platform {

inline constexpr int32_t kErrorPrivilegeNotHeld = 1314;

// SYSTEMTIME.
struct SystemTime {
  uint16_t year = 0;
  uint16_t month = 0;       // 1..12
  uint16_t day_of_week = 0; // 0 Sunday .. 6
  uint16_t day = 0;         // 1..31
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint16_t milliseconds = 0;
  bool operator==(const SystemTime&) const = default;
};

using WallTimePoint = std::chrono::system_clock::time_point;

// The broken-down UTC form of a time point (milliseconds truncated), and
// back; nullopt for a SystemTime whose fields are out of range (SetSystemTime
// answers ERROR_INVALID_PARAMETER for those) or a year outside 1601..30827.
std::optional<SystemTime> to_system_time(WallTimePoint time);
std::optional<WallTimePoint> from_system_time(const SystemTime& time);

// The host's wall clock as the platform layer reads it:
// std::chrono::system_clock unless a test has set a source.
WallTimePoint host_wall_now();

namespace testing_hooks {
// Replaces the host's wall clock for the platform layer (an empty function
// restores the real one). The source must be callable from any thread and
// outlive its use.
void set_host_wall_time_source(std::function<WallTimePoint()> source);
} // namespace testing_hooks

} // namespace platform
