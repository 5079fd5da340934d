#include "bootmedia/media_status_queue.h"

#include <algorithm>
#include <regex>

#include <fmt/format.h>

#include "common/logging.h"

namespace bootmedia {

using PemvoRMM::Common::DownloadStatus;

MediaStatusQueue::MediaStatusQueue(MediaQueueTexts texts, std::function<void()> notify)
    : texts_(std::move(texts)), notify_(std::move(notify)) {}

void MediaStatusQueue::append(std::string line) {
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  if (notify_) notify_();
}

void MediaStatusQueue::on_status(const std::string& text) {
  virel::log_info("Notified of status {}", text);
  static const std::regex breaks("(\r{1,})|(\n{1,})");
  append(std::regex_replace(text, breaks, "\n"));
}

void MediaStatusQueue::on_download_progress(std::string&, DownloadStatus status, uint32_t value) {
  if (status != DownloadStatus::InProgress && status != DownloadStatus::Finished) return;
  std::string line;
  if (status == DownloadStatus::Finished) {
    line = texts_.download_completed;
  } else if (value % 20 == 1) {
    try {
      line = fmt::format(fmt::runtime(texts_.progress_format), value);
    } catch (const fmt::format_error&) {
      line = texts_.progress_format;
    }
  } else {
    return;
  }
  {
    // The old progress line goes only when its successor comes, so that a
    // repaint between two reports still shows one.
    std::lock_guard lock(mutex_);
    if (!texts_.progress_marker.empty())
      std::erase_if(lines_, [&](const std::string& l) { return l.find(texts_.progress_marker) != std::string::npos; });
    lines_.push_back(std::move(line));
  }
  if (notify_) notify_();
}

bool MediaStatusQueue::queue_cancel_line() {
  std::lock_guard lock(mutex_);
  if (std::find(lines_.begin(), lines_.end(), texts_.attempting_cancel) != lines_.end()) return false;
  lines_.push_back(texts_.attempting_cancel);
  return true;
}

std::string MediaStatusQueue::output_text() const {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) text += line + "\n";
  }
  static const std::regex runs("(\r{2,})|(\n{2,})");
  return std::regex_replace(text, runs, "\n");
}

std::vector<std::string> MediaStatusQueue::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void MediaStatusQueue::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

} // namespace bootmedia
