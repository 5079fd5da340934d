#include "ui/readable_size.h"

#include <charconv>

#include <fmt/format.h>

namespace vrui::pages {

std::pair<double, std::string> to_readable_size(uint64_t bytes) {
  const double value = static_cast<double>(bytes);
  if (bytes <= 1'048'575ull) return {value / 1024.0, "KiB"};
  if (bytes <= 1'073'741'823ull) return {value / 1048576.0, "MiB"};
  if (bytes > 1'099'511'627'775ull) return {value / 1099511627776.0, "TiB"};
  return {value / 1073741824.0, "GiB"};
}

std::pair<double, std::u16string> to_readable_size_w(uint64_t bytes) {
  auto [value, unit] = to_readable_size(bytes);
  return {value, std::u16string(unit.begin(), unit.end())};
}

std::string readable_size_text(uint64_t bytes) {
  const auto [value, unit] = to_readable_size(bytes);
  return fmt::format("{:0.2f} {}", value, unit);
}

std::string readable_rate_text(uint64_t bytes_per_second) { return readable_size_text(bytes_per_second) + "/s"; }

std::string shortest_decimal(double value) {
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error != std::errc()) return "0";
  return std::string(buffer, end);
}

} // namespace vrui::pages
