#include "resources/resources.h"

#include <cstdio>

namespace resources {

std::span<const std::byte> find(std::string_view name) noexcept {
  for (std::size_t i = 0; i < detail::kEntryCount; ++i) {
    const detail::Entry& entry = detail::kEntries[i];
    if (name == entry.name) return {entry.begin, entry.end};
  }
  return {};
}

std::span<const std::byte> find(unsigned id) noexcept {
  char name[16];
  const int length = std::snprintf(name, sizeof name, "%u", id);
  return find(std::string_view(name, static_cast<size_t>(length)));
}

} // namespace resources
