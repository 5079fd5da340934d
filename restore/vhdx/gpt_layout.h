#pragma once
// The GUID partition table of a virtual disk laid out in memory: the
// protective MBR, the primary header and entry array, and the backup entry
// array and header. Stateless, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error_or.h"
#include "restore/vhdx/vhdx_format.h"

namespace vkvhdx {

struct GptPartitionSpec {
  uint64_t size = 0; // bytes; a multiple of the sector size
  Guid type{};
  Guid unique{};
  std::u16string name; // at most 36 UTF-16 units
};

struct GptLayout {
  // MBR sector, header sector, entry array: belongs at disk offset 0.
  std::string primary;
  // Entry array, header sector: belongs at the end of the disk (at total -
  // sector size - 16,384).
  std::string backup;
};

// The partitions fill entries 0, 1, ... end to end from the first usable
// LBA (34 for 512-byte sectors, 6 for 4,096-byte ones). total_bytes, when
// given, is the disk's size; otherwise the partitions' sizes + 3 sectors +
// 32 KiB. The protective MBR always declares 4,294,967,295 sectors.
// VR_INVALID_PARAMETER: more than 128 partitions, a name over 36 units, a
// sector size other than 512 and 4,096.
virel::ErrorOr<GptLayout> build_gpt_layout(const Guid& disk_guid, const std::vector<GptPartitionSpec>& partitions,
                                           uint32_t sector_size, std::optional<uint64_t> total_bytes = std::nullopt);

// The CRC-32 of IEEE 802.3 (reflected, initial value all ones, result
// inverted) over count bytes, with the window_length bytes from
// window_start taken as zero (a header's own CRC field).
uint32_t crc32_update_masked(const uint8_t* bytes, size_t count, size_t window_start, size_t window_length);

// The 440 bytes of boot code in the protective MBR: a real-mode stub that
// shows "Invalid partition table", "Error loading operating system" and
// "Missing operating system" and halts (a GPT disk is not booted through
// its MBR).
const std::vector<uint8_t>& protective_mbr_boot_code();

} // namespace vkvhdx
