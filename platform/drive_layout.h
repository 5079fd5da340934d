#pragma once
// The extended drive layout of a disk as Windows reports and accepts it
// (DRIVE_LAYOUT_INFORMATION_EX with its PARTITION_INFORMATION_EX entries),
// as a plain record: the disk's partition style with the style's head, and
// the entries in table order. Windows keeps the MBR and GPT halves in
// unions; here both halves are present and only the one that the style
// names means anything.
//
// The partition count that Windows reports is the number of entries. An
// MBR disk reports four entries per table, empty slots and the extended
// and link entries with partition number 0; a GPT disk reports its used
// entries. Offsets and lengths are bytes, signed as Windows keeps them.
// Plain values, no synchronisation.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/guid.h"

namespace platform {

// PARTITION_STYLE: the numbers Windows gives the styles.
inline constexpr uint32_t kPartitionStyleMbr = 0;
inline constexpr uint32_t kPartitionStyleGpt = 1;
inline constexpr uint32_t kPartitionStyleRaw = 2;

// The room Windows gives a GPT partition name, in UTF-16 units.
inline constexpr size_t kGptPartitionNameLength = 36;

struct PartitionInformationMbr {
  uint8_t partition_type = 0; // the type byte (7 IFS, 0x0C FAT32, 5 extended, ...)
  bool boot_indicator = false;
  bool recognized_partition = false;
  uint32_t hidden_sectors = 0;

  bool operator==(const PartitionInformationMbr&) const = default;
};

struct PartitionInformationGpt {
  GUID partition_type;
  GUID partition_id;
  uint64_t attributes = 0;
  // NUL-padded; a name of all 36 units has no terminator.
  std::array<char16_t, kGptPartitionNameLength> name{};

  // The name up to its first NUL (at most 36 units).
  std::u16string name_text() const {
    size_t length = 0;
    while (length < name.size() && name[length] != u'\0') ++length;
    return std::u16string(name.data(), length);
  }

  bool operator==(const PartitionInformationGpt&) const = default;
};

struct PartitionInformationEx {
  uint32_t partition_style = kPartitionStyleMbr;
  int64_t starting_offset = 0;
  int64_t partition_length = 0;
  uint32_t partition_number = 0; // from 1; 0 for entries that are not partitions
  bool rewrite_partition = false;
  PartitionInformationMbr mbr; // when partition_style is MBR
  PartitionInformationGpt gpt; // when partition_style is GPT

  bool operator==(const PartitionInformationEx&) const = default;
};

struct DriveLayoutInformationMbr {
  uint32_t signature = 0; // the disk signature in the MBR

  bool operator==(const DriveLayoutInformationMbr&) const = default;
};

struct DriveLayoutInformationGpt {
  GUID disk_id;
  int64_t starting_usable_offset = 0;
  int64_t usable_length = 0;
  uint32_t max_partition_count = 0; // entries the table has room for

  bool operator==(const DriveLayoutInformationGpt&) const = default;
};

struct DriveLayoutInformationEx {
  uint32_t partition_style = kPartitionStyleRaw;
  DriveLayoutInformationMbr mbr; // when partition_style is MBR
  DriveLayoutInformationGpt gpt; // when partition_style is GPT
  std::vector<PartitionInformationEx> partition_entry;

  bool operator==(const DriveLayoutInformationEx&) const = default;
};

} // namespace platform
