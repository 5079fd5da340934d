#pragma once
// The lines a boot-media job shows in the page's output area: queued by the
// job's threads (its status lines and the download's progress) and read by
// the page thread, which is told of each new line through `notify` (the
// page posts itself a message; the queue never touches the page).
//
// The queue is never emptied while a job runs: each refresh shows every
// line since the job started, with a single progress line that the next
// progress report replaces.
//
// Threads: every operation may be called from any thread; one mutex guards
// the lines, and notify is called outside it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "service/internet_access.h"

namespace bootmedia {

struct MediaQueueTexts {
  std::string progress_marker = "Download Progress:";       // what marks a progress line
  std::string progress_format = "Download Progress: {} MB"; // with the whole MiB received
  std::string download_completed = "Download completed";
  std::string attempting_cancel = "Attempting to Cancel.";
};

class MediaStatusQueue {
public:
  MediaStatusQueue(MediaQueueTexts texts, std::function<void()> notify);

  // The status sink of the job: a run of carriage returns or line feeds
  // becomes one line feed.
  void on_status(const std::string& text);
  // The download's progress: one line at 1, 21, 41, ... MiB, replaced by
  // the next and by the completion line.
  void on_download_progress(std::string& message, PemvoRMM::Common::DownloadStatus status, uint32_t value);
  // Queues the cancel line unless it is there already (no notice: it shows
  // with the next refresh); true when this call queued it, and the caller
  // then asks the job to stop.
  bool queue_cancel_line();
  // Every line followed by a line feed, runs of two or more carriage
  // returns or line feeds made one line feed.
  std::string output_text() const;
  std::vector<std::string> lines() const;
  void clear();

private:
  void append(std::string line);

  const MediaQueueTexts texts_;
  const std::function<void()> notify_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

} // namespace bootmedia
