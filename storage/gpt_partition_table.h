#pragma once
// The GUID partition table of a disk or disk image, read through any
// seekable reader: the sector size found by the "EFI PART" signature, the
// protective MBR, the primary header, the used partition entries and the
// backup header.
//
// The primary header must be the one this program knows (revision 1.0, 92
// bytes, at LBA 1, 128 entries of 128 bytes at LBA 2), its CRC-32 and that of
// the entry array must match, and every used entry must end at or after its
// first sector; otherwise the table fails with VR_BAD_FORMAT. The backup
// header is read as it stands (a short read of it leaves zeros). Read
// failures are returned unchanged. Runs on the caller's thread.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage/reader.h"

namespace virel {

struct GptPartitionEntry {
  std::array<uint8_t, 16> type_guid{};   // as stored on disk
  std::array<uint8_t, 16> unique_guid{}; // as stored on disk; never all zero
  std::u16string name;                   // at most 36 UTF-16 units
  uint64_t first_byte = 0;               // sector size x first LBA
  uint64_t end_byte = 0;                 // sector size x (last LBA + 1), exclusive
  // Cuts a reader over the whole disk down to this partition. Raises
  // std::system_error carrying the error when the restriction fails.
  std::function<std::unique_ptr<KnownSizeSeekableReader>(std::unique_ptr<KnownSizeSeekableReader>)> restrict;

  GptPartitionEntry() = default;
  GptPartitionEntry(GptPartitionEntry&&) = default;
  GptPartitionEntry& operator=(GptPartitionEntry&&) = default;
  GptPartitionEntry(const GptPartitionEntry&) = delete;
  GptPartitionEntry& operator=(const GptPartitionEntry&) = delete;
};

struct GptPartitionTable {
  uint64_t sector_size = 0;                  // 512 or 4096
  std::array<uint8_t, 512> protective_mbr{}; // the first 512 bytes of LBA 0
  std::array<uint8_t, 512> primary_header{}; // the first 512 bytes of LBA 1
  std::array<uint8_t, 512> backup_header{};  // the first 512 bytes at the alternate LBA
  std::vector<GptPartitionEntry> partitions; // used entries, in table order
};

// 512 or 4096: where the "EFI PART" signature is (LBA 1). Without one it
// logs "unable to determine sector size" and fails with VR_INTERNAL_ERROR.
ErrorOr<uint64_t> detect_sector_size(SeekableReader& reader);

ErrorOr<GptPartitionTable> read_gpt_partition_table(SeekableReader& reader);

} // namespace virel
