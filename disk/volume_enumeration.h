#pragma once
// Volume enumeration, the first half of layout discovery: the machine's
// volumes (platform::Machine's volume walk and device queries of the current
// machine) read into StorageDiskVolume records with their file systems,
// labels, mount paths and disk extents. On servers User Profile Disks and
// FSLogix containers are left out. Also: the present volume names, the
// volume that a new partition brought, and the volume behind a mount point.
//
// Nothing here throws or reports to its caller: every failure is logged and
// the volume (or the answer) is left out. Runs on the caller's thread; every
// volume device and walk is closed on every path out. find_added_volume
// blocks its caller for up to 30 waits of 500 ms on the given clock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/clock.h"
#include "disk/fslogix.h"
#include "disk/storage_layout.h"

namespace virel {

using DedupVolumeSet = std::unordered_set<std::u16string>;

// UTF-16 to UTF-8, cut at the first NUL; an empty text for nothing.
std::string wide_to_utf8(const std::u16string& text);

// Appends one volume per volume read to layout.volumes and returns the
// numbers of the disks they lie on, each once, in order of first appearance.
std::vector<uint32_t> gather_volumes_information(const std::vector<std::string>& asr_ids, const DedupVolumeSet& dedup,
                                                 StorageLayout& layout);

// Reads the volume of one enumerated name ("\\?\Volume{...}\") into
// layout.volumes and its disks into disk_numbers, or leaves both alone.
// accept_without_mount_paths makes a failed mount-path query count as no
// mount path (the EFI step's reading).
void read_volume_information(const std::u16string& volume_name, const std::vector<std::string>& asr_ids,
                             StorageLayout& layout, const std::string& windows_root,
                             std::vector<uint32_t>& disk_numbers, const std::u16string& profiles_dir,
                             const DedupVolumeSet& dedup, const std::optional<FslogixConfig>& fslogix,
                             bool accept_without_mount_paths);

// The ids (no trailing backslash) of the volumes present now whose mount
// paths can be read, sorted byte-wise.
std::vector<std::string> read_volume_names();

// The id of a volume present now and absent from `before` (a result of
// read_volume_names): the smallest such id, or an empty text when none
// appeared within 30 waits of 500 ms. With `accept`, only an added volume
// that passes it counts: one that fails (a stick plugged in meanwhile) is
// passed over and the wait goes on for the volume the caller made.
using VolumeCandidateTest = std::function<bool(const std::string& volume_id)>;
std::string find_added_volume(const std::vector<std::string>& before, Clock& clock = system_clock(),
                              const VolumeCandidateTest& accept = {});

// The unique volume name ("\\?\Volume{...}\") of a mount point (with or
// without its trailing backslash), a drive, a folder mount or a device
// path; an empty text when it does not resolve.
std::string get_volume_name_for_mount_point(const std::string& mount_point);

} // namespace virel
