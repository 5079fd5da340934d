#pragma once
// Bootable media from an unpacked recovery environment: the program, its
// FIPS files, Winpeshl.ini and the drivers go into the boot image
// (image_injection.h), then the environment's MakeWinPEMedia.cmd writes an
// ISO image or a USB stick. A stick is erased only when the user said so for
// that disk (confirm_usb_target), and only after the boot image was
// serviced and verified: the disk at the volume must still be the one
// confirmed (its size and partition-table identity), then a GPT disk is
// converted to MBR and the script formats it.
//
// The script runs by argument vector through the process's streaming
// command runner (the simulated machine's stand-in,
// platform/sim_media_script.h), never through a command interpreter. Each step is reported as a numbered status
// (media_status.h); a cancel request is taken at three checkpoints.
//
// The script's output reaches the reporter line by line as the script
// writes it; its end is status 5 whatever its outcome.
//
// Results: code 0 with the script's output as message on success; 1223
// ("cancelled") for a cancel at a checkpoint; 1 for a failed injection;
// the script's exit code for a failed script (status 5, then 13);
// ERROR_MEDIA_CHANGED (1110) when the stick changed; -1 for a failed
// conversion. Runs on the media job's worker thread, one job at a time.

#include <optional>
#include <string>
#include <vector>

#include "bootmedia/media_status.h"
#include "common/errors.h"
#include "disk/disk_identity.h"

namespace bootmedia {

enum class MediaType { kIso = 0, kUsb = 1 };

struct MediaJob {
  std::string media_folder; // the unpacked "Pemvo_WinRE_amd64"
  std::string target;       // the ISO file, or the USB volume ("E:\")
  // The target as the user chose it ("D:\x.iso"), for the job's lines; ""
  // shows `target`. On a machine whose volumes are folders, `target` is the
  // host file behind it, which means nothing to the user.
  std::string target_shown;
  std::string drivers_folder; // "" for none
  bool continue_on_error = true;
  std::vector<std::string> extra_files;
  std::string program_path; // "" for the running executable
  // USB: the disk the user agreed to erase (confirm_usb_target).
  std::optional<virel::DiskIdentity> confirmed_disk;
};

ImageRestoreLib::ImageRestoreError create_iso_media(const MediaReporter& status, const MediaJob& job);
// USB: refuses (ERROR_MEDIA_CHANGED, nothing written) without a confirmed
// disk.
ImageRestoreLib::ImageRestoreError create_usb_media(const MediaReporter& status, const MediaJob& job);
ImageRestoreLib::ImageRestoreError create_bootable_media(const MediaReporter& status, MediaType type,
                                                         const MediaJob& job);

// The question before a USB job: asked for every stick, whatever its
// partition style or file system.
class MediaPrompts {
public:
  virtual ~MediaPrompts() = default;
  // gpt: the disk is GPT (the page's string 3384); else the text of
  // status 14 with the volume. True for Yes.
  virtual bool confirm_erase(const std::string& volume, bool gpt, const std::string& question) = 0;
};

// Asks about the USB volume ("E:\") and, on Yes, returns the identity of
// its disk as it is now; nullopt for No, or for a volume that is not on
// one removable disk (nothing asked then).
std::optional<virel::DiskIdentity> confirm_usb_target(MediaPrompts& prompts, const MediaReporter& status,
                                                      const std::string& volume);

} // namespace bootmedia
