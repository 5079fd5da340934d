#include "resources/resources.h"

namespace resources {

std::span<const std::byte> find(std::string_view name) noexcept {
  for (std::size_t i = 0; i < detail::kEntryCount; ++i) {
    const detail::Entry& entry = detail::kEntries[i];
    if (name == entry.name) return {entry.begin, entry.end};
  }
  return {};
}

} // namespace resources
