#pragma once
// What the VHDX reader and writer share of the file format (MS-VHDX 1.0):
// fixed offsets, the identifiers of regions and metadata items, the parsed
// image information, and little-endian field access. Plain values.

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vkvhdx {

// A GUID in the byte order the file stores it (the first three groups
// little-endian).
using Guid = std::array<uint8_t, 16>;

// "{2DC27766-F623-4200-9D64-115E9BFD4A08}" (38 characters, either case) -> its
// stored bytes; a constant at compile time. The caller passes GUID text.
constexpr Guid guid_from_text(std::string_view text) {
  auto nibble = [](char c) -> uint8_t { return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
  auto byte_at = [&](int at) -> uint8_t { return static_cast<uint8_t>(nibble(text[at]) << 4 | nibble(text[at + 1])); };
  // Text positions of the 16 bytes in stored order.
  constexpr int positions[16] = {7, 5, 3, 1, 12, 10, 17, 15, 20, 22, 25, 27, 29, 31, 33, 35};
  Guid g{};
  for (int i = 0; i < 16; ++i) g[i] = byte_at(positions[i]);
  return g;
}

// "{2dc27766-f623-4200-9d64-115e9bfd4a08}"
std::string guid_text(const Guid& guid);

inline constexpr Guid kBatRegion = guid_from_text("{2DC27766-F623-4200-9D64-115E9BFD4A08}");
inline constexpr Guid kMetadataRegion = guid_from_text("{8B7CA206-4790-4B9A-B8FE-575F050F886E}");
inline constexpr Guid kFileParameters = guid_from_text("{CAA16737-FA36-4D43-B3B6-33F0AA44E76B}");
inline constexpr Guid kVirtualDiskSize = guid_from_text("{2FA54224-CD1B-4876-B211-5DBED83BF4B8}");
inline constexpr Guid kPage83Data = guid_from_text("{BECA12AB-B2E6-4523-93EF-C309E000C746}");
inline constexpr Guid kLogicalSectorSize = guid_from_text("{8141BF1D-A96F-4709-BA47-F233A8FAAB5F}");
inline constexpr Guid kPhysicalSectorSize = guid_from_text("{CDA348C7-445D-4471-9CC9-E9885251C556}");
inline constexpr Guid kParentLocator = guid_from_text("{A8D35F2D-B30B-454D-ABF7-D3D84834AB0C}");
inline constexpr Guid kParentLocatorType = guid_from_text("{B04AEFB7-D19E-4A81-B789-25B8E9445913}");
inline constexpr Guid kDataPartitionItem = guid_from_text("{048E5C8D-F06F-43C8-9CE2-BD9E6C426B2B}");

inline constexpr uint64_t kKiB = 1024;
inline constexpr uint64_t kMiB = 1024 * 1024;
inline constexpr uint64_t kHeader1Offset = 64 * kKiB;
inline constexpr uint64_t kHeader2Offset = 128 * kKiB;
inline constexpr uint64_t kHeaderLength = 4 * kKiB;
inline constexpr uint64_t kRegionTable1Offset = 192 * kKiB;
inline constexpr uint64_t kRegionTable2Offset = 256 * kKiB;
inline constexpr uint64_t kRegionTableLength = 64 * kKiB;

// BAT entry states (bits 0-2); the file offset is the entry with its low 20
// bits cleared.
inline constexpr uint64_t kBlockNotPresent = 0;
inline constexpr uint64_t kBlockZero = 2;
inline constexpr uint64_t kBlockPartiallyPresent = 7;
inline constexpr uint64_t kBlockFullyPresent = 6;

struct RegionTableHeader {
  uint32_t signature = 0;
  uint32_t checksum = 0;
  uint32_t entry_count = 0;
  uint32_t reserved = 0;
};

struct RegionEntry {
  Guid id{};
  uint64_t file_offset = 0;
  uint32_t length = 0;
  bool required = false;
};

struct RegionTable {
  RegionTableHeader header;
  std::vector<RegionEntry> entries;
};

struct MetadataEntry {
  Guid id{};
  uint32_t offset = 0;
  uint32_t length = 0;
  bool is_user = false;
  bool is_virtual_disk = false;
  bool is_required = false;
};

// The item that places a volume inside the virtual disk: a 32-bit value and
// three 64-bit values at item offsets 0, 4, 12 and 20.
struct DataPartitionItem {
  uint32_t value0 = 0;
  uint64_t value4 = 0;
  uint64_t value12 = 0;
  uint64_t value20 = 0;
};

struct VhdxImageInfo {
  std::string creator;
  std::vector<uint8_t> header1;
  std::vector<uint8_t> header2;
  RegionTable region_table1;
  RegionTable region_table2;
  std::vector<MetadataEntry> metadata_entries;
  uint32_t block_size = 0;
  bool leave_blocks_allocated = false;
  bool has_parent = false;
  uint64_t virtual_disk_size = 0;
  uint64_t data_block_count = 0;
  uint64_t present_block_count = 0;
  uint64_t first_payload_offset = 0;
  Guid page83_data{};
  uint32_t logical_sector_size = 0;
  uint32_t physical_sector_size = 0;
  std::map<std::string, std::string> parent_locator;
  std::optional<DataPartitionItem> data_partition_item;
};

inline uint16_t load_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t load_le64(const uint8_t* p) { return uint64_t{load_le32(p)} | uint64_t{load_le32(p + 4)} << 32; }
inline void store_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline Guid load_guid(const uint8_t* p) {
  Guid g;
  std::memcpy(g.data(), p, g.size());
  return g;
}

// Data blocks per sector-bitmap block: (2^23 x logical sector size) / block size.
inline uint64_t chunk_ratio(uint64_t logical_sector_size, uint64_t block_size) {
  return (uint64_t{1} << 23) * logical_sector_size / block_size;
}
// The BAT index of virtual block k: a sector-bitmap entry follows every
// chunk-ratio data entries.
inline uint64_t bat_index(uint64_t k, uint64_t ratio) { return k + k / ratio; }

} // namespace vkvhdx
