#pragma once
// The numbered status lines of a boot-media job and its cancel request.
//
// A status text is a format with at most one "{}"; the page supplies
// localised ones, media_status_text gives the built-in texts. A reporter
// formats the text of a code with the step's argument and hands the UTF-8
// result to the sink. Codes 13 and up are this program's own lines.
//
// Threads: the reporter is called on the job's worker thread; the sink is
// responsible for handing the text to the page thread. The cancel flag may
// be set from any thread.

#include <functional>
#include <string>
#include <string_view>

namespace bootmedia {

enum MediaStatusCode : int {
  kPreparingFiles = 0,
  kMountingAndInjecting = 1,
  kInjectionErrors = 2,
  kDoneInjecting = 3,
  kBeginCreateMedia = 4,
  kDoneCreatingMedia = 5,
  kCancelled = 6,
  kDownloadingRecovery = 7,
  kDownloadComplete = 8,
  kDownloadFailed = 9,
  kDiskIsGpt = 10,
  kDiskIsMbr = 11,
  kConversionFailed = 12,
  kCreateMediaFailed = 13, // the script failed: its exit code
  kConfirmErase = 14,      // the question before a non-GPT stick is erased: the volume
  kFormatFailed = 15,      // the stick could not be formatted: the volume
  kTargetChanged = 16,     // the confirmed disk is no longer the one at the volume
};

using StatusSink = std::function<void(const std::string&)>;
using StatusText = std::function<std::string(int code)>;

// The built-in text of code; "" for an unknown one.
std::string media_status_text(int code);

class MediaReporter {
public:
  // An empty text function stands for media_status_text.
  MediaReporter(StatusSink sink, StatusText text);

  // The text of code with argument filled in, as handed to the sink.
  std::string format(int code, std::string_view argument = {}) const;
  void report(int code, std::string_view argument = {}) const;
  // A line that is not a numbered status (a script's output).
  void line(const std::string& text) const;

private:
  StatusSink sink_;
  StatusText text_;
};

// The process-wide cancel request of the media job: request_media_cancel
// sets it and returns the previous state; take_media_cancel clears it and
// returns what it was (the job's checkpoints); clear_media_cancel is for a
// job's start; media_cancel_requested only looks (the download, which
// leaves the flag to the builder's checkpoints).
bool request_media_cancel();
bool take_media_cancel();
void clear_media_cancel();
bool media_cancel_requested();

} // namespace bootmedia
