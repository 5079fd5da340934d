#pragma once
// Partition deletion: removes one partition from a physical disk's table by
// rewriting its drive layout. The restore executor runs it for each volume
// of a destructive plan that must go.
//
// The partition is named by its record: on GPT disks by its partition GUID,
// on other disks by offset, length, style and number, each exact. The
// record's `guid` must be a GUID text on every style (the executor puts the
// volume's GUID there), else nothing is searched.
//
// Runs on the caller's thread and blocks it for the pauses between open
// attempts, on the given clock; takes no lock.

#include <cstdint>
#include <optional>
#include <system_error>

#include "common/clock.h"
#include "disk/disk_identity.h"
#include "disk/storage_layout.h"

namespace virel {

// ERROR_NO_GUID_TRANSLATION and ERROR_NO_VOLUME_ID.
inline constexpr int32_t kErrorNoGuidTranslation = 560;
inline constexpr int32_t kErrorNoVolumeId = 1173;

// True when error (win32 category, passed in cleared) holds no error at the
// end. Failures: the open (four attempts, 5 s apart), the identity check
// (kErrorMediaChanged, when expected is given), the layout read, a `guid`
// that is no GUID (560), no matching entry (1173), the layout write or the
// property refresh. Nothing is written before the write itself. GPT: the
// entry goes and the others keep their order; MBR: the entry stays as an
// empty slot (type 0) and the entry count stays a multiple of four.
bool delete_partition(uint32_t disk_number, const StoragePartition& partition, std::error_code& error,
                      const std::optional<DiskIdentity>& expected = std::nullopt, Clock& clock = system_clock());

} // namespace virel
