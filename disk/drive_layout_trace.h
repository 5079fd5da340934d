#pragma once
// The texts that log a disk's partition table: display names of GPT
// partition types and MBR type bytes, the GPT attribute line, and the full
// dump of a drive layout that brackets every change of a partition table.
// All lines go to the program log at debug severity. Stateless; any thread;
// nothing here fails.

#include <cstdint>

#include "platform/drive_layout.h"
#include "platform/guid.h"

namespace virel {

// The type GUIDs of basic data and EFI system partitions.
inline constexpr platform::GUID kBasicDataPartitionGuid = {
    0xebd0a0a2, 0xb9e5, 0x4433, {0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7}};
inline constexpr platform::GUID kEfiSystemPartitionGuid = {
    0xc12a7328, 0xf81f, 0x11d2, {0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b}};

// "Basic", "EFI System", ...; "Unused/Unknown" for a type not in the table.
const char* gpt_partition_type_name(const platform::GUID& type) noexcept;
// "IFS", "FAT32", "Extended", ...; "Unused/Unknown" for a byte not in the table.
const char* mbr_partition_type_name(uint8_t type) noexcept;

// Logs "      GPT attributes: " and the names of the set bits (0, 1, 2
// always; 57 to 63 only for basic data partitions), or nothing when none of
// them is set.
void gpt_attributes_text(const platform::GUID& type, uint64_t attributes) noexcept;

// Logs the whole layout between two lines of 32 hyphens: the disk's style
// and entry count, then one or two lines per entry.
void trace_drive_layout(const platform::DriveLayoutInformationEx& layout) noexcept;

} // namespace virel
