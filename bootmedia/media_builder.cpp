/*
 * Builds bootable recovery media: it injects drivers and files into the boot image, then has the
 * MakeWinPEMedia script write an ISO file or a USB stick. The ISO and USB entry points differ only
 * in the type they pass to create_bootable_media. For a stick, confirm_usb_target comes first; the
 * identity it returns has to reach the job as confirmed_disk, since prepare_stick refuses a job
 * without it. Progress and failures go to the reporter as they happen.
 */
#include "bootmedia/media_builder.h"

#include <filesystem>
#include <string>

#include "bootmedia/image_injection.h"
#include "bootmedia/media_volumes.h"
#include "bootmedia/winpeshl.h"
#include "common/logging.h"
#include "common/process.h"
#include "disk/mbr_conversion.h"
#include "platform/win_error.h"

namespace bootmedia {
namespace {

namespace fs = std::filesystem;
using ImageRestoreLib::ImageRestoreError;

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The removable disk holding the volume named ("E:\"), by discovery.
std::optional<uint32_t> usb_disk_of(const std::string& volume) {
  const std::string wanted = upper(volume);
  for (const auto& v : list_media_volumes(true)) {
    // A volume spread over several disks gives no answer, since one disk number could not stand
    // for it. Names compare without case, so "e:\" finds "E:\".
    if (upper(v.name) == wanted && v.disk_extents.size() == 1) return v.disk_extents.front().disk_number;
  }
  return std::nullopt;
}

ImageRestoreError cancelled(const MediaReporter& status) {
  status.report(kCancelled);
  return ImageRestoreError(platform::kErrorCancelled, "cancelled");
}

// The confirmed stick is still at the volume; then GPT becomes MBR.
std::optional<ImageRestoreError> prepare_stick(const MediaReporter& status, const MediaJob& job) {
  // The disk number is looked up afresh and the identity compared, because another stick may have
  // taken the drive letter since the user agreed. The tests run left to right, so disk is read
  // only once it is known to hold a value.
  std::optional<uint32_t> disk = usb_disk_of(job.target);
  virel::DiskIdentity now;
  if (!job.confirmed_disk || !disk || virel::read_disk_identity(*disk, now) != 0 || now != *job.confirmed_disk) {
    virel::log_error("The disk at {} is not the one confirmed for bootable media", job.target);
    status.report(kTargetChanged, job.target);
    return ImageRestoreError(virel::kErrorMediaChanged, "");
  }
  // Stays false unless the conversion calls back; without that call, neither the GPT nor the MBR
  // status is reported.
  bool converted = false;
  virel::StorageLayout layout;
  const bool done = virel::convert_disk_to_mbr(layout, upper(job.target), [&] {
    converted = true;
    status.report(kDiskIsGpt);
  });
  if (!done) {
    status.report(kConversionFailed);
    virel::log_error("unable to convert volume {} from GPT to MBR", job.target);
    return ImageRestoreError(-1, "Failed to convert disk from GPT to MBR.");
  }
  if (converted) status.report(kDiskIsMbr);
  return std::nullopt;
}

} // namespace

ImageRestoreError create_iso_media(const MediaReporter& status, const MediaJob& job) {
  return create_bootable_media(status, MediaType::kIso, job);
}

ImageRestoreError create_usb_media(const MediaReporter& status, const MediaJob& job) {
  return create_bootable_media(status, MediaType::kUsb, job);
}

ImageRestoreError create_bootable_media(const MediaReporter& status, MediaType type, const MediaJob& job) {
  const fs::path media(job.media_folder);
  const fs::path work = media / "WinRE_AMD64_Pemvo";
  ImageInjectionRequest request;
  request.work_folder = work.string();
  request.image_file = (work / "media" / "sources" / "boot.wim").string();
  request.mount_folder = (work / "mount").string();
  request.image_index = 1;
  request.continue_on_error = job.continue_on_error;
  if (!job.drivers_folder.empty()) request.driver_files = find_inf_files(job.drivers_folder);

  // This function looks for a cancel between steps only: here, before the injection and before the
  // script. A request made during the injection has to wait until it ends.
  if (take_media_cancel()) return cancelled(status);
  status.report(kPreparingFiles, job.target_shown.empty() ? job.target : job.target_shown);
  write_winpeshl_ini(request, job.extra_files, job.program_path);
  status.report(kMountingAndInjecting, request.mount_folder);
  if (take_media_cancel()) return cancelled(status);

  ImageRestoreError injected = inject_drivers_into_image(request, status);
  if (injected.code != 0) {
    status.report(kInjectionErrors, injected.system_message_utf8);
    return ImageRestoreError(1, "");
  }
  status.report(kDoneInjecting, request.mount_folder);

  std::string target = job.target;
  if (type == MediaType::kUsb) {
    // "E:\" becomes "E:" for the script; prepare_stick still uses job.target with its backslash,
    // the form in which volumes are named.
    if (!target.empty() && target.back() == '\\') target.pop_back();
  } else {
    std::error_code ec;
    if (fs::exists(target, ec) && !fs::remove(target, ec)) virel::log_error("Failed to remove {}", target);
  }
  // Words of their own: a path holding quotes or '&' stays one argument.
  const std::vector<std::string> words_base = {(media / "MakeWinPEMedia.cmd").string(),
                                               type == MediaType::kIso ? "/ISO" : "/UFD", work.string() + "/", target};
  std::vector<std::string> words = words_base;
  // The position puts /f right after /UFD: script, /UFD, /f, work folder, "E:". It stops the
  // script from asking before it formats; that question belongs to confirm_usb_target.
  if (type == MediaType::kUsb) words.insert(words.begin() + 2, "/f");
  std::string logged;
  for (const auto& w : words) logged += (logged.empty() ? "" : " ") + w;
  virel::log_debug("create_bootable cmd | {}", logged);

  if (take_media_cancel()) return cancelled(status);
  if (type == MediaType::kUsb) {
    // Checked last, after the long injection, to leave little time for a stick to be swapped
    // before the script erases it.
    if (auto failed = prepare_stick(status, job)) return *failed;
  }
  status.report(kBeginCreateMedia, request.mount_folder);

  // A stick takes minutes: each line of the script reaches the page as the
  // script writes it, and a line cut between two pieces waits for its end.
  uint32_t exit_code = 0;
  std::string pending;
  const auto on_output = [&](std::string piece) {
    pending += piece;
    for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string line = pending.substr(0, end);
      // "ab\r\ncd" reports "ab" and keeps "cd" for the next piece.
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      status.line(line);
    }
  };
  std::string output = virel::streaming_command_runner(on_output, words, exit_code);
  if (!pending.empty()) status.line(pending);
  // The end of the script is reported whatever its outcome; a failure's own
  // line comes after it, so that the job's last word is the failure.
  status.report(kDoneCreatingMedia);
  if (exit_code != 0) {
    virel::log_error("Failed to create bootable media via execute. {}", exit_code);
    status.report(kCreateMediaFailed, std::to_string(exit_code));
    return ImageRestoreError(static_cast<int32_t>(exit_code), "");
  }
  // On success the message field carries the script's output, not an error text.
  return ImageRestoreError(0, output);
}

std::optional<virel::DiskIdentity> confirm_usb_target(MediaPrompts& prompts, const MediaReporter& status,
                                                      const std::string& volume) {
  std::optional<uint32_t> disk = usb_disk_of(volume);
  virel::DiskIdentity identity;
  if (!disk || virel::read_disk_identity(*disk, identity) != 0) {
    virel::log_error("{} is not a volume on one removable disk", volume);
    return std::nullopt;
  }
  const bool gpt = identity.style == 1;
  // The identity was read before the prompt, so what is returned is the disk the user was asked
  // about; a refusal returns none.
  if (!prompts.confirm_erase(volume, gpt, status.format(kConfirmErase, volume))) return std::nullopt;
  return identity;
}

} // namespace bootmedia
