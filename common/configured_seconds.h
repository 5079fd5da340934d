#pragma once
// A duration setting in whole seconds, read from the registered Config at
// each call (the tree, or the environment when Config reads it).
//
// One rule for every such key: a value from 1 second to 31 days is taken;
// 0, anything above 31 days (a negative environment value reads as a huge
// one) and a missing Config give the caller's default, the system's value.
// A refused value is logged at warning level ("<key> = <value> is out of
// range, using <default> seconds"). No setting means "never" or "at once":
// a time-out of 0 would fail every call, a window of 0 would never retry.
//
// Any thread may call. A value of the wrong kind in the tree raises
// yaml-cpp's conversion error, as Config::get_int does.

#include <chrono>

namespace virel {

inline constexpr std::chrono::seconds kLongestConfiguredDuration = std::chrono::hours(31 * 24);

std::chrono::seconds configured_seconds(const char* key, std::chrono::seconds default_value);

} // namespace virel
