#include "workflows/download_tally.h"

#include <algorithm>

namespace vrui::workflows {

void DownloadTally::reset(bool archive) {
  files_.clear();
  archive_ = archive;
  packed_ = 0;
  shown_ = 0;
}

void DownloadTally::add_file(const void* key, uint64_t size, bool checked, bool done) {
  File& added = files_[key];
  added.size = size;
  added.checked = checked;
  added.done = done;
}

DownloadTally::File& DownloadTally::file(const void* key) {
  // A file the plan did not list counts from its first report.
  return files_[key];
}

uint64_t DownloadTally::work(const File& file) {
  const uint64_t whole = file.size * (file.checked ? 2 : 1);
  if (file.done) return whole;
  const uint64_t copy = std::min(file.written, file.size);
  const uint64_t check = file.checked ? std::min(file.validated, file.size) : 0;
  return std::min(copy + check, whole);
}

void DownloadTally::at_least(const void* key, uint64_t size) {
  File& f = file(key);
  f.size = std::max(f.size, size);
}

void DownloadTally::written(const void* key, uint64_t bytes, uint64_t total) {
  File& f = file(key);
  if (total != 0) f.size = std::max(f.size, total);
  f.size = std::max(f.size, bytes);
  f.written = std::max(f.written, bytes);
}

void DownloadTally::validated(const void* key, uint64_t bytes) {
  File& f = file(key);
  // The check reads a file already copied.
  f.written = f.size;
  f.validated = std::max(f.validated, bytes);
}

void DownloadTally::completed(const void* key) { file(key).done = true; }

void DownloadTally::packed(uint64_t percent) {
  packed_ = std::max(packed_, std::min<uint64_t>(percent, 100));
  for (auto& [key, f] : files_) f.done = true;
}

uint64_t DownloadTally::copied() const {
  uint64_t bytes = 0;
  for (const auto& [key, f] : files_) bytes += f.done ? f.size : std::min(f.written, f.size);
  return bytes;
}

uint64_t DownloadTally::size() const {
  uint64_t bytes = 0;
  for (const auto& [key, f] : files_) bytes += f.size;
  return bytes;
}

uint64_t DownloadTally::work_done() const {
  uint64_t done = 0;
  for (const auto& [key, f] : files_) done += work(f);
  return done;
}

uint64_t DownloadTally::work_total() const {
  uint64_t total = 0;
  for (const auto& [key, f] : files_) total += f.size * (f.checked ? 2 : 1);
  return total;
}

double DownloadTally::fraction() {
  const uint64_t total = work_total();
  double now = total == 0 ? 0.0 : static_cast<double>(work_done()) / static_cast<double>(total);
  if (archive_) now = 0.8 * now + 0.2 * (static_cast<double>(packed_) / 100.0);
  shown_ = std::clamp(std::max(shown_, now), 0.0, 1.0);
  return shown_;
}

} // namespace vrui::workflows
