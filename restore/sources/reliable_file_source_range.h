#pragma once
// reliable_file_source_range: the input device that delivers bytes
// [start, end) of one revision object in a backup's share folder (end 0: up
// to the end of the file), surviving a share that drops away for a while.
//
// A read that fails, or that gets nothing before the end of the file as it
// was when opened ("unable to read"), is logged ("failed to read from
// <path>: <text>") and retried at the same position: the file is closed
// ("closing <path> file"), and after a pause of 15 s opened again. The first
// failure in the life of the device opens a window of two minutes; a failure
// once it has passed ends the read with std::runtime_error "fail in reliable
// file_source_range" ("stop attempting to get data from nas" in the log)
// without pausing again. The window is never closed by a good read: a share
// that failed once gets two minutes in all, so that a share that keeps
// coming and going cannot hold a restore task for ever. The cancel check is
// asked after each failure only; true ends the read with
// std::runtime_error "abort in reliable file_source_range".
//
// The constructor opens the file (twice before giving up with
// std::runtime_error "unable to open file") and takes its size. The end of
// the file is the normal end of the range (-1), whatever end was asked.
//
// A Boost.Iostreams source: copies share one state, since a chain keeps a
// copy of the device pushed onto it. The pause and the window run on the
// Clock seam. One thread at a time.

#include <chrono>
#include <cstdint>
#include <ios>
#include <memory>
#include <string>

#include <boost/iostreams/categories.hpp>

#include "common/clock.h"
#include "platform/machine.h"
#include "restore/sources/push_download_source.h"
#include "restore/sources/range_file.h"

namespace ImageRestoreLib {

// Where the share sources take time and files from: the real clock and the
// current machine unless a test hands others.
struct NasSourceSeams {
  virel::Clock* clock = nullptr;                    // null: virel::system_clock()
  std::shared_ptr<const platform::Machine> machine; // null: platform::current_machine()
};

class reliable_file_source_range {
public:
  typedef char char_type;
  typedef boost::iostreams::source_tag category;

  static constexpr std::chrono::milliseconds kRetryPause{15000};
  static constexpr std::chrono::milliseconds kRetryWindow{120000};

  reliable_file_source_range(std::string path, DownloadCancelCheck cancel, int64_t start, int64_t end,
                             NasSourceSeams seams = {});

  // The count read, or -1 at the end of the range or of the file.
  std::streamsize read(char* buffer, std::streamsize n);

  int64_t position() const noexcept { return state_->position; }
  int64_t file_size() const noexcept { return state_->file_size; }
  bool in_retry() const noexcept { return state_->in_retry; }

private:
  struct State {
    std::unique_ptr<RangeFile> file;
    std::string path;
    int64_t file_size = 0;
    int64_t position = 0;
    int64_t start = 0;
    int64_t end = 0;
    DownloadCancelCheck cancel;
    virel::Clock* clock = nullptr;
    std::shared_ptr<const platform::Machine> machine;
    virel::Clock::SteadyTime retry_deadline{};
    bool in_retry = false;
  };

  void reopen();

  std::shared_ptr<State> state_;
};

} // namespace ImageRestoreLib
