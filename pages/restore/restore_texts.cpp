#include "pages/restore/restore_texts.h"

#include <regex>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "ui/localized_strings.h"
#include "common/text.h"

namespace vrui::pages {

std::string format_significant(double value, int significant) { return fmt::sprintf("%.*g", significant, value); }

std::string volume_key(std::string_view volume_id) {
  static const std::regex pattern(R"(\\{1,}(.*)?\\)", std::regex::ECMAScript);
  return std::regex_replace(std::string(volume_id), pattern, "");
}

std::string plan_list_text(const virel::BackupPlan& plan) {
  if (plan.destination == "LOCAL") return plan.name + " (L)";
  if (plan.destination == "CLOUD") return plan.name + " (C)";
  return plan.name + " (H)";
}

std::string disk_preview_html(std::string_view disk_word_html, const virel::StorageDisk& disk) {
  const auto [size, unit] = to_readable_size(disk.size);
  return fmt::format("{}{} ({}) {} {}", disk_word_html, disk.disk_number, partition_style_text(disk.style),
                     format_significant(size, 6), unit);
}

std::string volume_preview_html(const virel::StorageDiskVolume& volume) {
  static const std::regex backslashes(R"(\\{1,})", std::regex::ECMAScript);
  const std::string name = std::regex_replace(volume.name, backslashes, "");
  const auto [size, unit] = to_readable_size(volume.size);
  return fmt::format("{} {} ({} | {} {})", to_html_char_refs(name), to_html_char_refs(volume.label_wide),
                     to_html_char_refs(volume.file_system), format_significant(size, 5), unit);
}

std::u16string extraction_progress_text(std::u16string_view task_format, std::string_view entry_name,
                                        double entry_percent) {
  const std::u16string progress =
      virel::to_wstring(fmt::format("{} | {}%", entry_name, format_significant(entry_percent, 5)));
  std::u16string text(task_format);
  for (std::size_t at = text.find(u"%i"); at != std::u16string::npos; at = text.find(u"%i", at + progress.size())) {
    text.replace(at, 2, progress);
  }
  return text;
}

namespace {

bool is_script_white_space(char16_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

} // namespace

std::u16string trim_script_white_space(std::u16string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_script_white_space(text[begin])) ++begin;
  while (end > begin && is_script_white_space(text[end - 1])) --end;
  return std::u16string(text.substr(begin, end - begin));
}

} // namespace vrui::pages
