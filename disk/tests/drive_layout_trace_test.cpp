/*
 * Pins down, character for character, the debug text that describes a disk's partition layout. The
 * type-name lookups and the attribute line are tested alone first, then trace_drive_layout is run
 * over whole layouts in which they appear together. Small builders fill the partition entries, and
 * debug_lines turns plain strings into expected log lines of severity D. Spacing is part of what
 * is compared, so a change in wording or blanks in the trace has to be repeated here.
 */
#include "disk/drive_layout_trace.h"

#include <gtest/gtest.h>

#include "common/guid.h"
#include "disk/tests/log_lines.h"

namespace virel {
namespace {

using platform::DriveLayoutInformationEx;
using platform::PartitionInformationEx;
using testing::LogLine;

TEST(PartitionTypeNames, GptTypesWithTheUnknownRows) {
  const struct {
    const char* type;
    const char* name;
  } cases[] = {
      {"{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}", "Basic"},
      {"{57434f53-4df9-45b9-8e9e-2370f006457c}", "BSP partition"},
      {"{db97dba9-0840-4bae-97f0-ffb9a327c7e1}", "Cluster metadata partition"},
      {"{57434f53-94cb-43f0-a533-d73c10cfa57d}", "DPP partition"},
      {"{af9b60a0-1431-4f62-bc68-3311714a69ad}", "LDM (data)"},
      {"{5808c8aa-7e8f-42e0-85d2-e1e90434cfb3}", "LDM (metadata)"},
      {"{57434f53-8f45-405e-8a23-186d8a4330d3}", "Main OS"},
      {"{de94bba4-06d1-4d40-a16a-bfd50179d6ac}", "Recovery (MSFT)"},
      {"{e3c9e316-0b5c-4db8-817d-f92df00215ae}", "Reserved (MSFT)"},
      {"{caddebf1-4400-4de8-b103-12117dcf3ccf}", "Microsoft shadow copy partition"},
      {"{57434f53-23f2-44d5-a830-67bbdaa609f9}", "OS data partition"},
      {"{8967a686-96aa-6aa8-9589-a84256541090}", "Patch partition"},
      {"{57434f53-7fe0-4196-9b42-427b51643484}", "PreInstalled partition"},
      {"{e75caf8f-f680-4cee-afa3-b001e56efc2d}", "Storage Spaces protective partition"},
      {"{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}", "EFI System"},
      {"{57434f53-e3e3-4631-a5c5-26d2243873aa}", "Windows system partition"},
      {"{00000000-0000-0000-0000-000000000000}", "Unused/Unknown"},
      {"{c12a7328-f81f-11d2-ba4b-00a0c93ec93c}", "Unused/Unknown"},
      {"{0fc63daf-8483-4772-8e79-3d69d8477de4}", "Unused/Unknown"},
  };
  for (const auto& c : cases) EXPECT_STREQ(gpt_partition_type_name(parse_guid(c.type)), c.name) << c.type;
}

TEST(PartitionTypeNames, MbrTypesWithTheUnknownRows) {
  const struct {
    uint8_t type;
    const char* name;
  } cases[] = {
      {0x04, "FAT16"},
      {0x05, "Extended"},
      {0x07, "IFS"},
      {0x0B, "FAT32"},
      {0x0C, "FAT32 Extended"},
      {0x0E, "Win95 partition"},
      {0x27, "MSFT Recovery"},
      {0x28, "Main OS"},
      {0x29, "OS data partition"},
      {0x2A, "PreInstalled partition"},
      {0x2B, "BSP partition"},
      {0x2C, "DPP partition"},
      {0x2D, "Windows System"},
      {0x42, "LDM"},
      {0x80, "NTFT"},
      {0xEF, "System"},
      {0x00, "Unused/Unknown"},
      {0x06, "Unused/Unknown"},
      {0xEE, "Unused/Unknown"},
      {0xFF, "Unused/Unknown"},
  };
  // The cast prints the type as a number; a uint8_t would be streamed as a character.
  for (const auto& c : cases) EXPECT_STREQ(mbr_partition_type_name(c.type), c.name) << int(c.type);
}

// The 64-bit operand matters: shifting a plain int by 63 would be undefined.
constexpr uint64_t bit(unsigned n) { return uint64_t{1} << n; }

// Bits 0 to 2 are named for both types tested, while bits 57 to 63 have names for basic data but
// not for the EFI system type. If no set bit has a name, the line is left out altogether, heading
// included.
TEST(GptAttributesText, NamesTheSetBitsOrLogsNothing) {
  const GUID basic = parse_guid("{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}");
  const GUID esp = parse_guid("{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}");
  const struct {
    const char* what;
    GUID type;
    uint64_t attributes;
    const char* line; // nullptr: nothing logged
  } cases[] = {
      {"basic data, bits 0 and 63", basic, bit(0) | bit(63),
       "      GPT attributes:  PLATFORM_REQUIRED, NO_DRIVE_LETTER"},
      {"basic data, bit 63", basic, bit(63), "      GPT attributes:  NO_DRIVE_LETTER"},
      {"basic data, bits 57 to 63 in table order", basic, 0xFE00000000000000ULL,
       "      GPT attributes:  NO_DRIVE_LETTER, HIDDEN, SHADOW_COPY, READ_ONLY, OFFLINE, DAX, SERVICE"},
      {"EFI system, bit 63", esp, bit(63), nullptr},
      {"EFI system, bits 0 to 2", esp, bit(0) | bit(1) | bit(2),
       "      GPT attributes:  PLATFORM_REQUIRED, NO_BLOCK_IO_PROTOCOL, LEGACY_BIOS_BOOTABLE"},
      {"EFI system, bits 0 and 63", esp, bit(0) | bit(63), "      GPT attributes:  PLATFORM_REQUIRED"},
      {"bits no one names", basic, 0x01FFFFFFFFFFFFF8ULL, nullptr},
      {"none", basic, 0, nullptr},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the lines of earlier cases out of the comparison.
    testing::LogCapture log;
    gpt_attributes_text(c.type, c.attributes);
    std::vector<LogLine> expected;
    if (c.line) expected.push_back({'D', c.line});
    EXPECT_EQ(testing::log_lines(log), expected) << c.what;
  }
}

PartitionInformationEx mbr_entry(uint32_t number, uint8_t type, int64_t offset, int64_t length, bool rewrite) {
  PartitionInformationEx entry;
  entry.partition_style = platform::kPartitionStyleMbr;
  entry.partition_number = number;
  entry.mbr.partition_type = type;
  entry.starting_offset = offset;
  entry.partition_length = length;
  entry.rewrite_partition = rewrite;
  return entry;
}

// The name is copied without a length check, so it must fit the entry's fixed name field. id_data1
// is the one part of the partition GUID that the trace prints, in hexadecimal without padding.
PartitionInformationEx gpt_entry(uint32_t number, const char* type, uint32_t id_data1, std::u16string name,
                                 int64_t offset, int64_t length, uint64_t attributes) {
  PartitionInformationEx entry;
  entry.partition_style = platform::kPartitionStyleGpt;
  entry.partition_number = number;
  entry.gpt.partition_type = parse_guid(type);
  entry.gpt.partition_id.Data1 = id_data1;
  // Makes the partition GUID non-nil even when id_data1 is 0; the value must not turn up in the
  // trace.
  entry.gpt.partition_id.Data4[7] = 0x99;
  std::copy(name.begin(), name.end(), entry.gpt.name.begin());
  entry.gpt.attributes = attributes;
  entry.starting_offset = offset;
  entry.partition_length = length;
  return entry;
}

std::vector<LogLine> debug_lines(std::initializer_list<const char*> messages) {
  std::vector<LogLine> lines;
  for (const char* message : messages) lines.push_back({'D', message});
  return lines;
}

TEST(TraceDriveLayout, MbrLayoutWithEmptySlotsAndAnUnnumberedExtendedEntry) {
  DriveLayoutInformationEx layout;
  layout.partition_style = platform::kPartitionStyleMbr;
  layout.mbr.signature = 0x1234;
  // An entry with number 0 is judged by its type. Type 0 is an unused slot, and type 5 is reported
  // as a partition without a number.
  layout.partition_entry = {
      mbr_entry(1, 0x07, 1048576, 104857600, false),
      mbr_entry(0, 0x05, 105906176, 200000000, true),
      mbr_entry(0, 0x00, 0, 0, false),
      mbr_entry(0, 0x00, 0, 0, false),
      mbr_entry(2, 0x0C, 106954752, 150000000, true),
  };
  testing::LogCapture log;
  trace_drive_layout(layout);
  // The figure after the colon changes meaning: in numbered lines it is the partition number, in
  // the line without a number it is the type, here 5. The first figure is the slot index from 0,
  // and unused slots count, so partition number 2 sits at index 4. The two blanks before rewrite
  // in the unnumbered line are intended.
  EXPECT_EQ(testing::log_lines(log),
            debug_lines({
                "--------------------------------",
                "trace drive layout information",
                " disk style: 0 -> MBR, partitions 5",
                " partition 0: 1 type <IFS> offset <1048576> length <104857600> rewrite 0",
                "  !partition 1 w/o number: 5 type <Extended> offset <105906176> length <200000000>  rewrite 1",
                "  !unused partition 2",
                "  !unused partition 3",
                " partition 4: 2 type <FAT32 Extended> offset <106954752> length <150000000> rewrite 1",
                "--------------------------------",
            }));
}

TEST(TraceDriveLayout, GptLayoutWithItsGuidLinesAndAttributes) {
  DriveLayoutInformationEx layout;
  layout.partition_style = platform::kPartitionStyleGpt;
  // A RAW entry inside a GPT layout shows that each entry's own style picks its line, not the
  // style of the disk.
  PartitionInformationEx raw;
  raw.partition_style = platform::kPartitionStyleRaw;
  raw.partition_number = 5;
  raw.starting_offset = 7;
  raw.partition_length = 8;
  layout.partition_entry = {
      gpt_entry(1, "{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}", 0xabcd, u"EFI system partition", 1048576, 104857600, 0),
      gpt_entry(2, "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}", 0x12345678, u"Donn\u00e9es", 105906176, 900000000,
                bit(0) | bit(63)),
      gpt_entry(3, "{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}", 0, std::u16string(36, u'x'), -1, 0, bit(63)),
      gpt_entry(4, "{0fc63daf-8483-4772-8e79-3d69d8477de4}", 0xffffffff, u"", 0, 0, 0),
      raw,
  };
  testing::LogCapture log;
  trace_drive_layout(layout);
  // The UTF-16 name is logged as UTF-8, so U+00E9 becomes the bytes c3 a9. That literal is split
  // after a9 because the following e is a hexadecimal digit and would be read as part of the
  // escape.
  EXPECT_EQ(testing::log_lines(log),
            debug_lines({
                "--------------------------------",
                "trace drive layout information",
                " disk style: 1 -> GPT, partitions 5",
                " partition 0: 1 -> {c12a7328-f81f-11d2-ba4b-00a0c93ec93b} type <EFI System>",
                "     guid: abcd EFI system partition offset <1048576> length <104857600>",
                " partition 1: 2 -> {ebd0a0a2-b9e5-4433-87c0-68b6b72699c7} type <Basic>",
                "     guid: 12345678 Donn\xc3\xa9"
                "es offset <105906176> length <900000000>",
                "      GPT attributes:  PLATFORM_REQUIRED, NO_DRIVE_LETTER",
                " partition 2: 3 -> {c12a7328-f81f-11d2-ba4b-00a0c93ec93b} type <EFI System>",
                "     guid: 0 xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx offset <-1> length <0>",
                " partition 3: 4 -> {0fc63daf-8483-4772-8e79-3d69d8477de4} type <Unused/Unknown>",
                "     guid: ffffffff  offset <0> length <0>",
                " partition 4: 5 is RAW offset <7> length <8>",
                "--------------------------------",
            }));
}

TEST(TraceDriveLayout, NoEntries) {
  testing::LogCapture log;
  // A default layout has style 2, RAW, and no entries, yet the frame and the heading are still
  // written.
  trace_drive_layout(DriveLayoutInformationEx{});
  EXPECT_EQ(testing::log_lines(log), debug_lines({
                                         "--------------------------------",
                                         "trace drive layout information",
                                         " disk style: 2 -> RAW, partitions 0",
                                         "--------------------------------",
                                     }));
}

TEST(TraceDriveLayout, BelowDebugNothingIsWritten) {
  // The trace is written at debug level, so a capture at info must stay empty. The layout has an
  // entry so that there would be something to write.
  testing::LogCapture log(SeverityLevel::info);
  DriveLayoutInformationEx layout;
  layout.partition_entry = {mbr_entry(1, 7, 0, 1, false)};
  trace_drive_layout(layout);
  EXPECT_EQ(log.text(), "");
}

} // namespace
} // namespace virel
