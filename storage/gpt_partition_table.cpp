/*
 * Finds a disk's sector size by its signature, checks the primary GUID partition table and turns
 * its used, non-empty entries into byte ranges, with a function that cuts a disk reader down to
 * each. read_gpt_partition_table loads the primary structures into one buffer, checks the geometry
 * first and then both CRCs, and only after that multiplies LBAs into offsets. The backup header is
 * fetched last, at the place the checked primary header names. The reader's position is moved
 * along the way and not restored.
 */
#include "storage/gpt_partition_table.h"

#include <cstring>
#include <limits>
#include <system_error>

#include "common/checksum.h"
#include "common/errors.h"
#include "common/logging.h"
#include "storage/restricted_reader.h"

namespace virel {
namespace {

constexpr uint8_t kSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
constexpr uint32_t kRevision = 0x00010000;
constexpr uint32_t kHeaderSize = 92;
constexpr uint64_t kMyLba = 1;
constexpr uint64_t kEntriesLba = 2;
constexpr uint32_t kEntryCount = 128;
constexpr uint32_t kEntrySize = 128;
constexpr size_t kEntryArraySize = size_t{kEntryCount} * kEntrySize; // 16,384
constexpr size_t kHeaderCrcOffset = 16;
constexpr size_t kNameUnits = 36;

// Builds the value byte by byte, so neither the host's byte order nor the alignment of p matters:
// bytes 5C 00 00 00 give 92.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint64_t le64(const uint8_t* p) { return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32; }

// Whether the 8 bytes at offset are the signature; a short read is no match.
ErrorOr<bool> signature_at(SeekableReader& reader, uint64_t offset) {
  ErrorOr<uint64_t> landed = reader.seek(static_cast<int64_t>(offset), 0);
  if (!landed.has_value()) return landed.error();
  // A seek may stop at the reader's end, so a disk too small for this offset counts as no match
  // rather than as a failure.
  if (landed.value() != offset) return false;
  uint8_t bytes[sizeof kSignature] = {};
  ErrorOr<size_t> got = reader.read(bytes, sizeof bytes);
  if (!got.has_value()) return got.error();
  return got.value() == sizeof bytes && std::memcmp(bytes, kSignature, sizeof bytes) == 0;
}

// The header fields in the order they are checked; the first that differs
// from what this program reads fails the table.
bool header_geometry_is_known(const uint8_t* header) {
  // Only this one geometry passes, which lets the caller size its buffer and run its loop from
  // constants instead of from values on the disk.
  return std::memcmp(header, kSignature, sizeof kSignature) == 0 && le32(header + 8) == kRevision &&
         le32(header + 12) == kHeaderSize && le64(header + 24) == kMyLba && le64(header + 72) == kEntriesLba &&
         le32(header + 84) == kEntrySize && le32(header + 80) == kEntryCount;
}

bool is_all_zero(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

} // namespace

ErrorOr<uint64_t> detect_sector_size(SeekableReader& reader) {
  for (uint64_t size : {uint64_t{512}, uint64_t{4096}}) {
    // LBA 1 starts one sector into the disk, so the candidate size is also the offset to probe: a
    // signature at byte 4096, with none at byte 512, means 4096-byte sectors.
    ErrorOr<bool> found = signature_at(reader, size);
    if (!found.has_value()) return found.error();
    if (found.value()) return size;
  }
  log_error("unable to determine sector size");
  return VR_INTERNAL_ERROR;
}

ErrorOr<GptPartitionTable> read_gpt_partition_table(SeekableReader& reader) {
  ErrorOr<uint64_t> detected = detect_sector_size(reader);
  if (!detected.has_value()) return detected.error();
  const uint64_t ss = detected.value();

  ErrorOr<uint64_t> start = reader.seek(0, 0);
  if (!start.has_value()) return start.error();
  // LBA 0, LBA 1 and the 128 entries; what a short read leaves stays zero.
  std::vector<uint8_t> buffer(2 * ss + kEntryArraySize, 0);
  // This asks for 1024 + 16384 = 17408 bytes with 512-byte sectors and 24576 with 4096-byte ones.
  // A short read is not refused here; the checks below judge the zero-filled rest.
  ErrorOr<size_t> got = reader.read(buffer.data(), buffer.size());
  if (!got.has_value()) return got.error();

  GptPartitionTable table;
  table.sector_size = ss;
  std::memcpy(table.protective_mbr.data(), buffer.data(), table.protective_mbr.size());
  std::memcpy(table.primary_header.data(), buffer.data() + ss, table.primary_header.size());

  const uint8_t* header = buffer.data() + ss;
  if (!header_geometry_is_known(header)) return VR_BAD_FORMAT;

  const ChecksumFunction crc32 = get_checksum_function();
  // The header's CRC is defined with its own four bytes taken as zero, so they are cleared in a
  // copy and the stored value stays in the buffer for the comparison.
  uint8_t header_copy[kHeaderSize];
  std::memcpy(header_copy, header, kHeaderSize);
  std::memset(header_copy + kHeaderCrcOffset, 0, 4);
  const uint32_t header_crc = crc32(header_copy, kHeaderSize, 0);
  if (header_crc != le32(header + kHeaderCrcOffset)) {
    log_error("read_gpt_partition_table() - header CRC mismatch: stored {:#010x}, computed {:#010x}",
              le32(header + kHeaderCrcOffset), header_crc);
    return VR_BAD_FORMAT;
  }
  // The CRC covers all 128 entries, so damage in an unused entry fails the table too.
  const uint8_t* entries = buffer.data() + 2 * ss;
  const uint32_t entries_crc = crc32(entries, kEntryArraySize, 0);
  if (entries_crc != le32(header + 88)) {
    log_error("read_gpt_partition_table() - partition entry array CRC mismatch: stored {:#010x}, computed {:#010x}",
              le32(header + 88), entries_crc);
    return VR_BAD_FORMAT;
  }

  // Reader positions are signed 64-bit numbers: no byte lies beyond that.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (uint32_t index = 0; index < kEntryCount; ++index) {
    const uint8_t* entry = entries + size_t{index} * kEntrySize;
    if (is_all_zero(entry + 16, 16)) continue;
    // Testing last_lba first keeps the later arithmetic from wrapping. With 512-byte sectors it
    // can be at most 2^54 - 2, so last_lba + 1 cannot overflow and the exclusive end is at most
    // 2^63 - 512.
    const uint64_t first_lba = le64(entry + 32);
    const uint64_t last_lba = le64(entry + 40);
    // An entry that starts right after its last sector is empty; one that
    // starts later still, or ends past any disk, is damage.
    if (last_lba >= kMax / ss) {
      log_error("read_gpt_partition_table() - partition entry {} lies past any disk: last LBA {}", index, last_lba);
      return VR_BAD_FORMAT;
    }
    if (first_lba > last_lba + 1) {
      log_error("read_gpt_partition_table() - partition entry {} ends before it starts: first LBA {}, last LBA {}",
                index, first_lba, last_lba);
      return VR_BAD_FORMAT;
    }
    // With 512-byte sectors, first LBA 2048 and last LBA 4095 become bytes 1048576 up to, but not
    // including, 2097152.
    const uint64_t first_byte = ss * first_lba;
    const uint64_t end_byte = ss * (last_lba + 1);
    // An empty entry, such as first LBA 100 with last LBA 99, is left out of the list without
    // failing the table.
    if (first_byte == end_byte) continue;

    GptPartitionEntry partition;
    std::memcpy(partition.type_guid.data(), entry, 16);
    std::memcpy(partition.unique_guid.data(), entry + 16, 16);
    // The name ends at its first zero unit or after 36 units, which reach exactly to the end of
    // the entry: 56 + 72 = 128.
    for (size_t unit = 0; unit < kNameUnits; ++unit) {
      const auto c = static_cast<char16_t>(entry[56 + 2 * unit] | entry[57 + 2 * unit] << 8);
      if (c == 0) break;
      partition.name.push_back(c);
    }
    partition.first_byte = first_byte;
    partition.end_byte = end_byte;
    // Both offsets are captured by value, so the function still works once the table and the
    // buffer are gone. Its return type has no room for an error code, hence the throw.
    partition.restrict =
        [first_byte,
         end_byte](std::unique_ptr<KnownSizeSeekableReader> disk) -> std::unique_ptr<KnownSizeSeekableReader> {
      ErrorOr<std::unique_ptr<KnownSizeRestrictedReader>> restricted =
          KnownSizeRestrictedReader::create(std::move(disk), first_byte, end_byte - first_byte);
      if (!restricted.has_value()) throw std::system_error(restricted.error());
      return std::move(restricted).value();
    };
    table.partitions.push_back(std::move(partition));
  }

  // Equality passes here, unlike for last_lba, because only the start of the sector is computed:
  // 512 x (2^54 - 1) still fits a signed 64-bit position.
  const uint64_t alternate_lba = le64(header + 32);
  if (alternate_lba > kMax / ss) {
    log_error("read_gpt_partition_table() - alternate LBA {} lies past any disk", alternate_lba);
    return VR_BAD_FORMAT;
  }
  const uint64_t backup_offset = ss * alternate_lba;
  ErrorOr<uint64_t> landed = reader.seek(static_cast<int64_t>(backup_offset), 0);
  if (!landed.has_value()) return landed.error();
  // Whatever is not read of the backup header (the disk ends before it)
  // stays zero, never a leftover of the primary sectors.
  std::memset(buffer.data(), 0, ss);
  // The buffer's first sector is reused, its MBR having been copied out above. If the seek landed
  // elsewhere nothing is read, since the bytes there would not be the backup header.
  if (landed.value() == backup_offset) {
    ErrorOr<size_t> backup = reader.read(buffer.data(), ss);
    if (!backup.has_value()) return backup.error();
  }
  std::memcpy(table.backup_header.data(), buffer.data(), table.backup_header.size());
  return table;
}

} // namespace virel
