#pragma once
// The presence rule of the tool's job records: a protocol field that holds
// its default (0, "") was not sent, so the record leaves it empty.

#include <cstdint>
#include <optional>
#include <string>

namespace virel {

inline std::optional<int64_t> non_zero(int64_t value) {
  if (value == 0) return std::nullopt;
  return value;
}

inline std::optional<std::string> non_empty(const std::string& value) {
  if (value.empty()) return std::nullopt;
  return value;
}

} // namespace virel
