/*
 * Reads a byte range from one file and rides out failures by closing it, pausing and opening it
 * again at the same position. A failed read passes the cancel check, then the deadline check, then
 * reopen, in that order, before the loop tries again. Position, file and deadline sit in the
 * shared State, so a copy of the device carries on where the other stopped.
 */
#include "restore/sources/reliable_file_source_range.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "common/logging.h"

namespace ImageRestoreLib {

reliable_file_source_range::reliable_file_source_range(std::string path, DownloadCancelCheck cancel, int64_t start,
                                                       int64_t end, NasSourceSeams seams)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.path = std::move(path);
  s.start = start;
  s.end = end;
  s.cancel = std::move(cancel);
  s.clock = seams.clock != nullptr ? seams.clock : &virel::system_clock();
  s.machine = seams.machine != nullptr ? std::move(seams.machine) : platform::current_machine();
  s.file = open_range_file(*s.machine, s.path);
  if (s.file == nullptr) s.file = open_range_file(*s.machine, s.path);
  if (s.file == nullptr) throw std::runtime_error("unable to open file");
  s.file_size = s.file->size();
  s.file->seek(start);
  s.position = start;
}

void reliable_file_source_range::reopen() {
  State& s = *state_;
  virel::log_warning("closing {} file", s.path);
  s.file.reset();
  s.clock->sleep_for(kRetryPause);
  s.file = open_range_file(*s.machine, s.path);
  // A file that does not open yet fails the next read, which counts
  // against the same window.
  if (s.file != nullptr) s.file->seek(s.position);
}

std::streamsize reliable_file_source_range::read(char* buffer, std::streamsize n) {
  State& s = *state_;
  while (true) {
    if (s.end != 0 && s.position >= s.end) return -1;
    // With end 1000, position 900 and n 4096, only 100 bytes are asked for.
    const std::streamsize want = s.end != 0 ? std::min<std::streamsize>(n, s.end - s.position) : n;
    try {
      if (s.file == nullptr) throw std::runtime_error("unable to open file");
      const std::streamsize got = s.file->read(buffer, want);
      if (got > 0) {
        s.position += got;
        return got;
      }
      // Getting nothing below the size taken at construction is a failure, not the end; reopen
      // does not take the size again.
      if (s.position < s.file_size) throw std::runtime_error("unable to read");
      return -1;
    } catch (const std::exception& e) {
      virel::log_error("failed to read from {}: {}", s.path, e.what());
      if (!s.in_retry) {
        s.retry_deadline = s.clock->steady_now() + kRetryWindow;
        s.in_retry = true;
      }
    }
    if (s.cancel && s.cancel()) throw std::runtime_error("abort in reliable file_source_range");
    // If reads fail at once and pauses are exact, the failures at 0, 15 and so on up to 120 s are
    // retried and the one at 135 s ends the read.
    if (s.in_retry && s.clock->steady_now() > s.retry_deadline) {
      virel::log_error("stop attempting to get data from nas");
      throw std::runtime_error("fail in reliable file_source_range");
    }
    reopen();
  }
}

} // namespace ImageRestoreLib
