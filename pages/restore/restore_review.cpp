#include "pages/restore/restore_review.h"

#include <algorithm>
#include <utility>

#include "ui/localized_strings.h"
#include "ui/readable_size.h"
#include "pages/restore/restore_mapping_view.h"
#include "pages/restore/restore_texts.h"

namespace vrui::pages {

namespace {

std::string without_backslashes(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\\'), text.end());
  return text;
}

} // namespace

RestoreReview::RestoreReview(std::string disk_word_html, std::string note_html)
    : disk_word_html_(std::move(disk_word_html)), note_html_(std::move(note_html)) {}

void RestoreReview::disk_header(const virel::StorageDisk& disk) {
  const auto [size, unit] = to_readable_size(disk.size);
  html_ += "<strong>" + disk_word_html_ + std::to_string(disk.disk_number) + " (" +
           std::string(partition_style_text(disk.style)) + ") " + format_significant(size, digits_) + " " + unit +
           "</strong><ul>";
}

void RestoreReview::volume_text(const virel::StorageDiskVolume& volume) {
  digits_ = 5;
  const std::string key = volume_key(volume.id);
  const auto [size, unit] = to_readable_size(volume.size);
  html_ += " " + to_html_char_refs(without_backslashes(volume.name)) + " " + to_html_char_refs(short_volume_text(key)) +
           " " + to_html_char_refs(volume.label_wide) + " (" + to_html_char_refs(volume.file_system) + " | " +
           format_significant(size, digits_) + " " + unit + ")";
}

void RestoreReview::cross_line(const virel::StorageDiskVolume& volume) {
  html_ += "<li><span class='x-mark'>&#x2718;</span>";
  volume_text(volume);
  html_ += "</li>";
}

void RestoreReview::plus_line(const virel::StorageDiskVolume& volume, bool drive_letter_note) {
  html_ += "<li><span class='plus-mark'>&#x2795;</span>";
  volume_text(volume);
  if (drive_letter_note) {
    html_ += " <span style='font-size:12px;'><br />&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;" + note_html_ +
             "</span>";
  }
  html_ += "</li>";
}

void RestoreReview::end_disk(bool line_break) {
  html_ += "</ul>";
  if (line_break) html_ += "<br />";
}

} // namespace vrui::pages
