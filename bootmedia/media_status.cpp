#include "bootmedia/media_status.h"

#include <atomic>

#include <fmt/format.h>

namespace bootmedia {
namespace {
std::atomic<bool> media_cancel_flag{false};
}

std::string media_status_text(int code) {
  switch (code) {
    case kPreparingFiles: return "Preparing files for boot drive: {}";
    case kMountingAndInjecting: return "Mounting and injecting drivers and files: {}";
    case kInjectionErrors: return "Errors while injecting drivers: {}";
    case kDoneInjecting: return "Done injecting files and drivers into image: {}";
    case kBeginCreateMedia: return "Begin create bootable media : {}";
    case kDoneCreatingMedia: return "Done creating bootable media.";
    case kCancelled: return "Canceled";
    case kDownloadingRecovery: return "Downloading Windows RE zip file to {}";
    case kDownloadComplete: return "Download and extracting complete.";
    case kDownloadFailed: return "Failed to download and extract Window RE zip";
    case kDiskIsGpt: return "Disk is configured as GPT, will convert to MBR.";
    case kDiskIsMbr: return "Disk is now configured to MBR.";
    case kConversionFailed: return "Failed to convert disk from GPT to MBR.";
    case kCreateMediaFailed: return "Failed to create bootable media, exit code {}.";
    case kConfirmErase: return "All data on volume {} will be erased to create bootable media. Do you want to proceed?";
    case kFormatFailed: return "Failed to format volume {} for bootable media.";
    case kTargetChanged: return "The disk of volume {} changed since it was chosen; nothing was written.";
    default: return "";
  }
}

MediaReporter::MediaReporter(StatusSink sink, StatusText text) : sink_(std::move(sink)), text_(std::move(text)) {
  if (!text_) text_ = media_status_text;
}

std::string MediaReporter::format(int code, std::string_view argument) const {
  std::string text = text_(code);
  try {
    return fmt::format(fmt::runtime(text), argument);
  } catch (const fmt::format_error&) {
    // A localised text with stray braces is shown as it is.
    return text;
  }
}

void MediaReporter::report(int code, std::string_view argument) const {
  if (sink_) sink_(format(code, argument));
}

void MediaReporter::line(const std::string& text) const {
  if (sink_) sink_(text);
}

bool request_media_cancel() { return media_cancel_flag.exchange(true); }
bool take_media_cancel() { return media_cancel_flag.exchange(false); }
void clear_media_cancel() { media_cancel_flag.store(false); }
bool media_cancel_requested() { return media_cancel_flag.load(); }

} // namespace bootmedia
