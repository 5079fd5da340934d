#pragma once
// What tells one physical disk from another across a reboot: its size and
// the identity its partition table carries (the GPT disk GUID or the MBR
// signature). Disk numbers are handed out afresh at every start, so a plan
// that resumes after a reboot checks, before it changes a disk, that the
// disk under the number is still the one the plan was made for.
//
// Plain values; read_disk_identity opens the disk on the caller's thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/clock.h"
#include "platform/disk_device.h"
#include "platform/guid.h"

namespace virel {

// ERROR_MEDIA_CHANGED: the disk under the number is another disk.
inline constexpr int32_t kErrorMediaChanged = 1110;

struct DiskIdentity {
  uint64_t size = 0;
  uint32_t style = 2;         // 0 MBR, 1 GPT, 2 RAW
  platform::GUID gpt_disk_id; // GPT only
  uint32_t mbr_signature = 0; // MBR only

  bool operator==(const DiskIdentity&) const = default;
};

// "size 1073741824 GPT {0f1e...}", "size ... MBR 0x1234abcd", "size ... RAW".
std::string describe(const DiskIdentity& identity);

// The identity of an open disk. Returns 0, or the Windows error of the
// length or layout query.
int32_t read_disk_identity(platform::DiskHandle& disk, DiskIdentity& identity);
// Opens "\\.\PHYSICALDRIVEn" for reading, then as above (the open's error
// when it fails).
int32_t read_disk_identity(uint32_t disk_number, DiskIdentity& identity);

// For the changing operations: 0 when no identity is expected or the open
// disk has it, kErrorMediaChanged when it differs ("disk {} is not the disk
// expected: found {}, expected {}" at error), or the query's error.
int32_t check_disk_identity(platform::DiskHandle& disk, uint32_t disk_number,
                            const std::optional<DiskIdentity>& expected);
// As above for a disk that may carry any of `accepted` (none checks
// nothing); the error line lists them all.
int32_t check_disk_identity(platform::DiskHandle& disk, uint32_t disk_number,
                            const std::vector<DiskIdentity>& accepted);

// Opens disk_number's "\\.\PHYSICALDRIVEn" for a change: for reading and
// writing, in four tries 5 s apart on `clock` (a disk can be held briefly
// by the system after the previous change; "unable to open drive" after
// the last), then checks the expected identity as above. Null, with
// `error` set, when either fails.
std::unique_ptr<platform::DiskHandle> open_disk_for_change(uint32_t disk_number,
                                                           const std::optional<DiskIdentity>& expected, Clock& clock,
                                                           std::error_code& error);

} // namespace virel
