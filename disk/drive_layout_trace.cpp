#include "disk/drive_layout_trace.h"

#include <string>
#include <string_view>

#include "common/guid.h"
#include "common/logging.h"
#include "common/text.h"
#include "disk/storage_layout.h"

namespace virel {

namespace {

constexpr uint8_t hex_digit(char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); }

constexpr uint64_t hex_value(std::string_view text, size_t at, size_t digits) {
  uint64_t value = 0;
  for (size_t i = 0; i < digits; ++i) value = value * 16 + hex_digit(text[at + i]);
  return value;
}

// A braced lower-case GUID text as the tables below spell it, read at
// compile time, so that the tables read as the published type lists do.
constexpr platform::GUID guid_from_text(std::string_view t) {
  platform::GUID g;
  g.Data1 = static_cast<uint32_t>(hex_value(t, 1, 8));
  g.Data2 = static_cast<uint16_t>(hex_value(t, 10, 4));
  g.Data3 = static_cast<uint16_t>(hex_value(t, 15, 4));
  const size_t starts[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (size_t i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(hex_value(t, starts[i], 2));
  return g;
}

struct GptTypeName {
  platform::GUID type;
  const char* name;
};

constexpr GptTypeName kGptTypeNames[] = {
    {guid_from_text("{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}"), "Basic"},
    {guid_from_text("{57434f53-4df9-45b9-8e9e-2370f006457c}"), "BSP partition"},
    {guid_from_text("{db97dba9-0840-4bae-97f0-ffb9a327c7e1}"), "Cluster metadata partition"},
    {guid_from_text("{57434f53-94cb-43f0-a533-d73c10cfa57d}"), "DPP partition"},
    {guid_from_text("{af9b60a0-1431-4f62-bc68-3311714a69ad}"), "LDM (data)"},
    {guid_from_text("{5808c8aa-7e8f-42e0-85d2-e1e90434cfb3}"), "LDM (metadata)"},
    {guid_from_text("{57434f53-8f45-405e-8a23-186d8a4330d3}"), "Main OS"},
    {guid_from_text("{de94bba4-06d1-4d40-a16a-bfd50179d6ac}"), "Recovery (MSFT)"},
    {guid_from_text("{e3c9e316-0b5c-4db8-817d-f92df00215ae}"), "Reserved (MSFT)"},
    {guid_from_text("{caddebf1-4400-4de8-b103-12117dcf3ccf}"), "Microsoft shadow copy partition"},
    {guid_from_text("{57434f53-23f2-44d5-a830-67bbdaa609f9}"), "OS data partition"},
    {guid_from_text("{8967a686-96aa-6aa8-9589-a84256541090}"), "Patch partition"},
    {guid_from_text("{57434f53-7fe0-4196-9b42-427b51643484}"), "PreInstalled partition"},
    {guid_from_text("{e75caf8f-f680-4cee-afa3-b001e56efc2d}"), "Storage Spaces protective partition"},
    {guid_from_text("{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}"), "EFI System"},
    {guid_from_text("{57434f53-e3e3-4631-a5c5-26d2243873aa}"), "Windows system partition"},
};

static_assert(kGptTypeNames[0].type == kBasicDataPartitionGuid);
static_assert(kGptTypeNames[14].type == kEfiSystemPartitionGuid);

constexpr const char* kUnknownType = "Unused/Unknown";

struct AttributeName {
  unsigned bit;
  const char* text;
  bool basic_data_only;
};

// In the order the line lists them.
constexpr AttributeName kAttributeNames[] = {
    {0, " PLATFORM_REQUIRED,", false},
    {1, " NO_BLOCK_IO_PROTOCOL,", false},
    {2, " LEGACY_BIOS_BOOTABLE,", false},
    {63, " NO_DRIVE_LETTER,", true},
    {62, " HIDDEN,", true},
    {61, " SHADOW_COPY,", true},
    {60, " READ_ONLY,", true},
    {59, " OFFLINE,", true},
    {58, " DAX,", true},
    {57, " SERVICE,", true},
};

constexpr std::string_view kAttributesPrefix = "      GPT attributes: ";
constexpr const char* kRule = "--------------------------------";

void trace_entry(size_t i, const platform::PartitionInformationEx& entry) {
  const int rewrite = entry.rewrite_partition ? 1 : 0;
  if (entry.partition_style == platform::kPartitionStyleGpt) {
    log_debug(" partition {}: {} -> {} type <{}>", i, entry.partition_number, entry.gpt.partition_type,
              gpt_partition_type_name(entry.gpt.partition_type));
    log_debug("     guid: {0:x} {1} offset <{2}> length <{3}>", entry.gpt.partition_id.Data1,
              to_utf8(entry.gpt.name_text()), entry.starting_offset, entry.partition_length);
    gpt_attributes_text(entry.gpt.partition_type, entry.gpt.attributes);
  } else if (entry.partition_style == platform::kPartitionStyleMbr) {
    const unsigned type = entry.mbr.partition_type;
    if (entry.partition_number > 0) {
      log_debug(" partition {}: {} type <{}> offset <{}> length <{}> rewrite {}", i, entry.partition_number,
                mbr_partition_type_name(entry.mbr.partition_type), entry.starting_offset, entry.partition_length,
                rewrite);
    } else if (type == 0) {
      log_debug("  !unused partition {}", i);
    } else {
      log_debug("  !partition {} w/o number: {} type <{}> offset <{}> length <{}>  rewrite {}", i, type,
                mbr_partition_type_name(entry.mbr.partition_type), entry.starting_offset, entry.partition_length,
                rewrite);
    }
  } else {
    log_debug(" partition {}: {} is RAW offset <{}> length <{}>", i, entry.partition_number, entry.starting_offset,
              entry.partition_length);
  }
}

} // namespace

const char* gpt_partition_type_name(const platform::GUID& type) noexcept {
  for (const GptTypeName& known : kGptTypeNames) {
    if (known.type == type) return known.name;
  }
  return kUnknownType;
}

const char* mbr_partition_type_name(uint8_t type) noexcept {
  switch (type) {
    case 0x04: return "FAT16";
    case 0x05: return "Extended";
    case 0x07: return "IFS";
    case 0x0B: return "FAT32";
    case 0x0C: return "FAT32 Extended";
    case 0x0E: return "Win95 partition";
    case 0x27: return "MSFT Recovery";
    case 0x28: return "Main OS";
    case 0x29: return "OS data partition";
    case 0x2A: return "PreInstalled partition";
    case 0x2B: return "BSP partition";
    case 0x2C: return "DPP partition";
    case 0x2D: return "Windows System";
    case 0x42: return "LDM";
    case 0x80: return "NTFT";
    case 0xEF: return "System";
    default: return kUnknownType;
  }
}

void gpt_attributes_text(const platform::GUID& type, uint64_t attributes) noexcept {
  try {
    const bool basic_data = type == kBasicDataPartitionGuid;
    std::string text(kAttributesPrefix);
    for (const AttributeName& attribute : kAttributeNames) {
      if (attribute.basic_data_only && !basic_data) continue;
      if ((attributes >> attribute.bit) & 1) text += attribute.text;
    }
    // Drops the last flag's comma, or the prefix's blank when no flag came.
    text.pop_back();
    if (text.size() > kAttributesPrefix.size()) log_debug("{}", text);
  } catch (...) {
    // Only memory can run out here; a trace line is not worth a failure.
  }
}

void trace_drive_layout(const platform::DriveLayoutInformationEx& layout) noexcept {
  log_debug("{}", kRule);
  log_debug("trace drive layout information");
  log_debug(" disk style: {} -> {}, partitions {}", layout.partition_style,
            partition_style_name(layout.partition_style), layout.partition_entry.size());
  for (size_t i = 0; i < layout.partition_entry.size(); ++i) {
    try {
      trace_entry(i, layout.partition_entry[i]);
    } catch (...) {
      // The logger never throws; to_utf8 of a name could only run out of
      // memory. The trace goes on with the next entry.
    }
  }
  log_debug("{}", kRule);
}

} // namespace virel
