#pragma once
// The image servicing interface the boot-media job puts files and drivers
// into a boot image through (on Windows the deployment servicing library).
// Here it is a stand-in over wimlib, without FUSE: a mount extracts image N
// of a WIM file into the mount folder and records the mount in the
// machine's state; the tree is then serviced as plain files and a commit
// rewrites image N from it.
//
// - mount: the folder must exist and be empty and must not hold a recorded
//   mount (a mount left by an earlier run fails every next mount until it is
//   unmounted discarding changes). With kMountCheckIntegrity the file must
//   carry an integrity table that holds.
// - add_driver: copies the folder of the INF file into
//   Windows\System32\DriverStore\FileRepository\<inf file name>\ of the
//   mounted tree; an INF without a [Version] section is refused.
// - commit / unmount with kUnmountCommit: rewrites image N from the tree and
//   writes the file with an integrity table (kCommitGenerateIntegrity is
//   always honoured: the stand-in writes one either way).
// - unmount: empties the folder and drops the record; an unrecorded folder
//   is refused.
//
// Paths are host paths. Results are HRESULTs (0 for done). Scripted faults
// on a simulated machine: interface "dism", operations "initialize", "mount",
// "unmount", "open_session", "add_driver", "commit" (their error an HRESULT).
// On the host the mount records live in this process only.
//
// Threads: one ImageServicing per job; different objects may work on
// different mount folders at once.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/vds.h"

namespace platform {

inline constexpr uint32_t kMountReadWrite = 0;
inline constexpr uint32_t kMountCheckIntegrity = 4;
inline constexpr uint32_t kUnmountDiscard = 1;
inline constexpr uint32_t kUnmountCommit = 0;
inline constexpr uint32_t kCommitGenerateIntegrity = 0x10000;

// The servicing library's answers the stand-in gives.
inline constexpr HResult kServicingAlreadyMounted = static_cast<HResult>(0xC1420127); // a mount is recorded there
inline constexpr HResult kServicingNotMounted = static_cast<HResult>(0xC1420126);     // no mount is recorded there
inline constexpr HResult kServicingBadImage =
    static_cast<HResult>(0xC1420117); // unreadable file, image or integrity table
inline constexpr HResult kServicingSectionNotFound = static_cast<HResult>(0x800F0101); // INF without [Version]

class ServicingSession {
public:
  virtual ~ServicingSession() = default;
  virtual HResult add_driver(const std::string& inf_path, bool force_unsigned) = 0;
  virtual HResult commit(uint32_t flags) = 0;
};

class ImageServicing {
public:
  virtual ~ImageServicing() = default;
  virtual HResult mount_image(const std::string& image_file, const std::string& mount_folder, uint32_t index,
                              uint32_t flags) = 0;
  virtual HResult unmount_image(const std::string& mount_folder, uint32_t flags) = 0;
  // A session on a mounted folder; kServicingNotMounted for any other.
  virtual HResult open_session(const std::string& mount_folder, std::unique_ptr<ServicingSession>& session) = 0;
};

// Initialises the interface for the current machine, logging to log_file
// (the stand-in only creates it). Null with error set when it fails.
std::unique_ptr<ImageServicing> initialize_image_servicing(const std::string& log_file, HResult& error);

} // namespace platform
