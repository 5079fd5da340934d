#pragma once
// Disk initialisation: wipes a physical disk's partitioning and leaves it an
// empty GPT or MBR disk, ready for a restore's partitions. An MBR disk also
// gets a boot program in its first sector, so that a boot partition
// restored later can start.
//
// The boot program is the first 435 bytes of the file the setting
// `disk.mbr_boot_file` names (Debian's syslinux mbr.bin by default): a
// 440-byte master boot program whose bytes 435 to 439 are zero, so that it
// stops short of the disk signature. It is loaded before the disk is opened:
// a missing or unfit file changes nothing.
//
// Runs on the caller's thread; takes no lock and relies on being the only
// code that changes the disk meanwhile.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/settings.h"
#include "disk/disk_identity.h"
#include "disk/storage_layout.h"

namespace virel {

inline constexpr const Setting& kMbrBootFileSetting = setting("disk.mbr_boot_file");
inline constexpr const char* kDefaultMbrBootFile = kMbrBootFileSetting.text;
inline constexpr size_t kMbrBootCodeBytes = 435;

// The boot code of the file at path. Returns 0, ERROR_FILE_NOT_FOUND for a
// missing file, ERROR_INVALID_DATA for one that cannot be read or is not a
// 440-byte boot program with bytes 435 to 439 zero.
int32_t load_mbr_boot_code(const std::string& path, std::vector<uint8_t>& code);

// The identity a disk of `size` bytes carries once initialised with `style`
// and `disk_id`: GPT (style 1) with disk_id as its disk GUID, otherwise MBR
// with disk_id's second field (Data2) as its signature.
DiskIdentity formatted_disk_identity(uint64_t size, int32_t style, const platform::GUID& disk_id);

// Initialises disk_number as GPT (style 1: room for 128 entries) or MBR (any
// other style; style 0 also writes the boot code over bytes 0 to 434 of the
// disk's first logical sector, whatever its size). The new table takes
// `disk_id` as formatted_disk_identity says (a new random GUID when none is
// given, or when it is nil), so that a plan that chose it beforehand knows
// the identity the disk will have. Once the boot file is loaded, `layout` is
// replaced by a fresh discovery of the machine (removable disks included)
// and every volume of the disk that has a mount path loses all its mount
// points; a disk missing from the discovery skips that step. The layout
// keeps that discovery when the call returns.
//
// True when error (win32 category, passed in cleared) holds no error at the
// end. Failures: the boot file (its load error, nothing opened), the open,
// kErrorMediaChanged when `accepted` is not empty and the disk carries none
// of its identities (nothing changed), the create-disk request, the
// boot-sector write. Deleting the old table and refreshing the disk's
// properties only log their failures. On success `left` (when given)
// receives the identity the disk now has. A failed seek or short read of the
// boot sector throws std::runtime_error after the table was already
// replaced.
bool format_disk(StorageLayout& layout, uint32_t disk_number, int32_t style, std::error_code& error,
                 const std::vector<DiskIdentity>& accepted = {}, DiskIdentity* left = nullptr,
                 const std::optional<platform::GUID>& disk_id = std::nullopt);

} // namespace virel
