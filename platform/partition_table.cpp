#include "platform/partition_table.h"

#include <fcntl.h>
#include <libfdisk/libfdisk.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/block_device.h"
#include "platform/win_error.h"

// How an MBR disk's tables map to the drive-layout record, as Windows
// reports it:
//
// - Entries come four per table: first the MBR's four slots in slot order,
//   then for each EBR of the extended partition's chain, in chain order,
//   its own four slots: the logical partition, the link to the next EBR (an
//   empty slot in the last EBR), and two empty slots. An MBR disk with no
//   partitions still reports its four empty slots.
// - Empty slots are all zeros (type 0, number 0). The extended partition's
//   entry and the link entries keep their type byte (5, 0x0F, ...) and have
//   number 0: they are not partitions.
// - Every other entry is numbered 1, 2, ... in entry order: primaries by
//   slot, then logicals by chain.
// - Offsets and lengths are bytes on the disk: a primary's and the extended
//   entry's from sector 0, a logical's from sector 0 (not from its EBR), a
//   link entry's offset is the next EBR's and its length the one the link
//   records. HiddenSectors keeps what the table stores: a primary's start
//   sector, a logical's distance from its own EBR, a link's distance from
//   the extended partition's start.
// - RecognizedPartition is set for the file-system types Windows knows
//   (FAT12, FAT16, FAT32, IFS, and their fault-tolerant forms), never for
//   extended or link entries.
//
// Writing takes what 8.115-style callers hand in: slots compacted, link
// entries optional (ignored when present), empty entries anywhere. An
// extended entry that does not lie inside another is the extended
// partition; every other entry inside it is one of its logicals (in offset
// order) and libfdisk derives their EBRs; the rest are primaries in entry
// order, at most four with the extended one.
//
// libfdisk parses and checks the chain but keeps where each EBR sits to
// itself; only those positions (and the links' recorded lengths) are taken
// from the EBR sectors themselves.

namespace platform {
namespace {

constexpr size_t kMbrTableOffset = 446;
constexpr size_t kMbrEntryBytes = 16;
constexpr size_t kMbrSignatureOffset = 440;

bool is_extended_type(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

bool is_recognized_type(uint8_t type) {
  switch (type & 0x7F) { // 0x80: the fault-tolerant set's flag
    case 0x01:
    case 0x04:
    case 0x06:
    case 0x07:
    case 0x0B:
    case 0x0C:
    case 0x0E: return true;
    default: return false;
  }
}

std::string format_guid(const GUID& guid) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", guid.Data1, guid.Data2,
                     guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                     guid.Data4[5], guid.Data4[6], guid.Data4[7]);
}

std::optional<GUID> parse_guid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  uint8_t bytes[16];
  size_t b = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[b++] = static_cast<uint8_t>(high * 16 + low);
    i += 2;
  }
  GUID guid;
  guid.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  guid.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  guid.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(guid.Data4, bytes + 8, 8);
  return guid;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    uint32_t code = 0xFFFD;
    size_t extra = 0;
    if (c < 0x80)
      code = c;
    else if ((c & 0xE0) == 0xC0)
      code = c & 0x1F, extra = 1;
    else if ((c & 0xF0) == 0xE0)
      code = c & 0x0F, extra = 2;
    else if ((c & 0xF8) == 0xF0)
      code = c & 0x07, extra = 3;
    ++i;
    for (size_t k = 0; k < extra; ++k, ++i) {
      if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
        code = 0xFFFD;
        break;
      }
      code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
  }
  return out;
}

std::string utf16_to_utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t code = text[i];
    if (code >= 0xD800 && code < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (code >= 0xD800 && code < 0xE000) {
      code = 0xFFFD;
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

int32_t errno_error(int rc) { return win_error_from_errno(rc < 0 ? -rc : rc); }

// One libfdisk context on one image, released with its device.
class Context {
public:
  Context() : cxt_(fdisk_new_context()) {}
  ~Context() {
    if (cxt_ != nullptr) fdisk_unref_context(cxt_);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  int32_t open(const std::string& path, uint32_t sector_size, bool read_only) {
    if (cxt_ == nullptr) return kErrorNotEnoughMemory;
    if (fdisk_save_user_sector_size(cxt_, sector_size, sector_size) != 0) return kErrorInvalidParameter;
    const int rc = fdisk_assign_device(cxt_, path.c_str(), read_only ? 1 : 0);
    return rc == 0 ? kErrorSuccess : errno_error(rc);
  }
  // Writes what is pending and closes the device. libfdisk flushes the
  // disk it wrote before it closes it; without nosync it would then also
  // sync() the whole host, which waits for every other file's dirty pages
  // (hundreds of milliseconds on a busy machine) and makes this disk no
  // more durable.
  int32_t commit() {
    int rc = fdisk_write_disklabel(cxt_);
    if (rc != 0) return rc == -EINVAL ? kErrorInvalidParameter : errno_error(rc);
    rc = fdisk_deassign_device(cxt_, /*nosync=*/1);
    return rc == 0 ? kErrorSuccess : errno_error(rc);
  }
  fdisk_context* get() const { return cxt_; }

private:
  fdisk_context* cxt_;
};

// The used partitions of the label, by slot.
struct TablePartition {
  size_t partno = 0;
  uint64_t start = 0; // sectors
  uint64_t size = 0;
  std::string type;       // GPT: the type GUID
  unsigned type_code = 0; // MBR: the type byte
  std::string uuid;
  std::string name;
  bool bootable = false;
  bool container = false;
};

int32_t list_partitions(fdisk_context* cxt, std::vector<TablePartition>& out) {
  fdisk_table* table = nullptr;
  if (int rc = fdisk_get_partitions(cxt, &table); rc != 0) {
    return rc == -ENOMEM ? kErrorNotEnoughMemory : kErrorInvalidData;
  }
  fdisk_iter* iter = fdisk_new_iter(FDISK_ITER_FORWARD);
  fdisk_partition* pa = nullptr;
  while (iter != nullptr && fdisk_table_next_partition(table, iter, &pa) == 0) {
    if (!fdisk_partition_has_partno(pa) || !fdisk_partition_has_start(pa) || !fdisk_partition_has_size(pa)) continue;
    TablePartition part;
    part.partno = fdisk_partition_get_partno(pa);
    part.start = fdisk_partition_get_start(pa);
    part.size = fdisk_partition_get_size(pa);
    if (const fdisk_parttype* type = fdisk_partition_get_type(pa)) {
      if (const char* text = fdisk_parttype_get_string(type)) part.type = text;
      part.type_code = fdisk_parttype_get_code(type);
    }
    if (const char* uuid = fdisk_partition_get_uuid(pa)) part.uuid = uuid;
    if (const char* name = fdisk_partition_get_name(pa)) part.name = name;
    part.bootable = fdisk_partition_is_bootable(pa) == 1;
    part.container = fdisk_partition_is_container(pa) == 1;
    out.push_back(std::move(part));
  }
  if (iter != nullptr) fdisk_free_iter(iter);
  fdisk_unref_table(table);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.partno < b.partno; });
  return kErrorSuccess;
}

uint64_t label_item_u64(fdisk_context* cxt, int id) {
  fdisk_labelitem* item = fdisk_new_labelitem();
  uint64_t value = 0;
  if (item != nullptr && fdisk_get_disklabel_item(cxt, id, item) == 0) fdisk_labelitem_get_data_u64(item, &value);
  if (item != nullptr) fdisk_unref_labelitem(item);
  return value;
}

int32_t read_gpt(fdisk_context* cxt, uint32_t sector_size, DriveLayoutInformationEx& layout) {
  layout.partition_style = kPartitionStyleGpt;
  char* id = nullptr;
  if (fdisk_get_disklabel_id(cxt, &id) == 0 && id != nullptr) {
    if (auto guid = parse_guid(id)) layout.gpt.disk_id = *guid;
    std::free(id);
  }
  const uint64_t first = label_item_u64(cxt, GPT_LABELITEM_FIRSTLBA);
  const uint64_t last = label_item_u64(cxt, GPT_LABELITEM_LASTLBA);
  layout.gpt.starting_usable_offset = static_cast<int64_t>(first * sector_size);
  layout.gpt.usable_length = last >= first ? static_cast<int64_t>((last - first + 1) * sector_size) : 0;
  layout.gpt.max_partition_count = static_cast<uint32_t>(label_item_u64(cxt, GPT_LABELITEM_ENTRIESALLOC));

  std::vector<TablePartition> parts;
  if (int32_t error = list_partitions(cxt, parts)) return error;
  uint32_t number = 0;
  for (const auto& part : parts) {
    PartitionInformationEx entry;
    entry.partition_style = kPartitionStyleGpt;
    entry.starting_offset = static_cast<int64_t>(part.start * sector_size);
    entry.partition_length = static_cast<int64_t>(part.size * sector_size);
    entry.partition_number = ++number;
    if (auto type = parse_guid(part.type)) entry.gpt.partition_type = *type;
    if (auto uuid = parse_guid(part.uuid)) entry.gpt.partition_id = *uuid;
    const std::u16string name = utf8_to_utf16(part.name);
    std::copy_n(name.begin(), std::min(name.size(), kGptPartitionNameLength), entry.gpt.name.begin());
    uint64_t attributes = 0;
    if (fdisk_gpt_get_partition_attrs(cxt, part.partno, &attributes) == 0) entry.gpt.attributes = attributes;
    layout.partition_entry.push_back(entry);
  }
  return kErrorSuccess;
}

PartitionInformationEx mbr_entry(uint64_t start, uint64_t size, uint8_t type, uint32_t hidden, uint32_t ss) {
  PartitionInformationEx entry;
  entry.partition_style = kPartitionStyleMbr;
  entry.starting_offset = static_cast<int64_t>(start * ss);
  entry.partition_length = static_cast<int64_t>(size * ss);
  entry.mbr.partition_type = type;
  entry.mbr.hidden_sectors = hidden;
  return entry;
}

PartitionInformationEx empty_mbr_entry() {
  PartitionInformationEx entry;
  entry.partition_style = kPartitionStyleMbr;
  return entry;
}

int32_t read_sector(int fd, uint64_t lba, uint32_t sector_size, std::vector<uint8_t>& sector) {
  sector.assign(sector_size, 0);
  const ssize_t got = ::pread(fd, sector.data(), sector_size, static_cast<off_t>(lba * sector_size));
  if (got < 0) return win_error_from_errno(errno);
  return got == static_cast<ssize_t>(sector_size) ? kErrorSuccess : kErrorInvalidData;
}

int32_t read_mbr(fdisk_context* cxt, uint32_t ss, DriveLayoutInformationEx& layout) {
  layout.partition_style = kPartitionStyleMbr;
  char* id = nullptr;
  if (fdisk_get_disklabel_id(cxt, &id) == 0 && id != nullptr) {
    layout.mbr.signature = static_cast<uint32_t>(std::strtoul(id, nullptr, 16));
    std::free(id);
  }
  std::vector<TablePartition> parts;
  if (int32_t error = list_partitions(cxt, parts)) return error;

  std::vector<PartitionInformationEx> slots(4, empty_mbr_entry());
  std::vector<const TablePartition*> logicals;
  std::optional<uint64_t> extended_start;
  for (const auto& part : parts) {
    const auto type = static_cast<uint8_t>(part.type_code);
    if (part.partno < 4) {
      slots[part.partno] = mbr_entry(part.start, part.size, type, static_cast<uint32_t>(part.start), ss);
      slots[part.partno].mbr.boot_indicator = part.bootable;
      if (part.container || is_extended_type(type)) extended_start = part.start;
    } else {
      logicals.push_back(&part);
    }
  }

  uint32_t number = 0;
  auto number_entry = [&](PartitionInformationEx& entry) {
    const uint8_t type = entry.mbr.partition_type;
    if (type == 0 || is_extended_type(type)) return;
    entry.partition_number = ++number;
    entry.mbr.recognized_partition = is_recognized_type(type);
  };
  for (auto& slot : slots) {
    number_entry(slot);
    layout.partition_entry.push_back(slot);
  }
  if (logicals.empty() || !extended_start) return kErrorSuccess;

  // Walk the chain for where each EBR sits and what its link records.
  const int fd = fdisk_get_devfd(cxt);
  uint64_t ebr = *extended_start;
  std::vector<uint8_t> sector;
  for (size_t k = 0; k < logicals.size(); ++k) {
    if (int32_t error = read_sector(fd, ebr, ss, sector)) return error;
    const TablePartition& logical = *logicals[k];
    const uint32_t hidden = logical.start > ebr ? static_cast<uint32_t>(logical.start - ebr) : 0;
    PartitionInformationEx entry =
        mbr_entry(logical.start, logical.size, static_cast<uint8_t>(logical.type_code), hidden, ss);
    entry.mbr.boot_indicator = logical.bootable;
    number_entry(entry);
    layout.partition_entry.push_back(entry);

    const uint8_t* link = sector.data() + kMbrTableOffset + kMbrEntryBytes;
    const uint8_t link_type = link[4];
    const uint32_t link_start = load_le32(link + 8);
    const uint32_t link_size = load_le32(link + 12);
    if (k + 1 < logicals.size() && link_type != 0) {
      layout.partition_entry.push_back(mbr_entry(*extended_start + link_start, link_size, link_type, link_start, ss));
      ebr = *extended_start + link_start;
    } else {
      layout.partition_entry.push_back(empty_mbr_entry());
      if (k + 1 < logicals.size()) return kErrorInvalidData; // libfdisk saw more logicals than links
    }
    layout.partition_entry.push_back(empty_mbr_entry());
    layout.partition_entry.push_back(empty_mbr_entry());
  }
  return kErrorSuccess;
}

bool aligned(int64_t value, uint32_t sector_size) { return value >= 0 && value % sector_size == 0; }

struct Span {
  uint64_t start = 0; // sectors
  uint64_t size = 0;
  const PartitionInformationEx* entry = nullptr;
  uint64_t end() const { return start + size; } // one past
};

bool overlap(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].start < spans[i - 1].end()) return true;
  }
  return false;
}

std::optional<Span> entry_span(const PartitionInformationEx& entry, uint32_t ss) {
  if (!aligned(entry.starting_offset, ss) || !aligned(entry.partition_length, ss) || entry.partition_length == 0) {
    return std::nullopt;
  }
  return Span{static_cast<uint64_t>(entry.starting_offset) / ss, static_cast<uint64_t>(entry.partition_length) / ss,
              &entry};
}

bool is_unused_gpt_type(const GUID& type) { return type == GUID{}; }

// libfdisk takes starts and sizes as given, but checks them against its own
// rules; a partition it moved or refused is a table this disk cannot hold.
int32_t add_partition(fdisk_context* cxt, size_t partno, const Span& span, fdisk_parttype* type, const char* uuid,
                      const char* name) {
  fdisk_partition* pa = fdisk_new_partition();
  if (pa == nullptr) {
    if (type != nullptr) fdisk_unref_parttype(type);
    return kErrorNotEnoughMemory;
  }
  fdisk_partition_partno_follow_default(pa, 0);
  fdisk_partition_start_follow_default(pa, 0);
  fdisk_partition_end_follow_default(pa, 0);
  fdisk_partition_set_partno(pa, partno);
  fdisk_partition_set_start(pa, span.start);
  fdisk_partition_set_size(pa, span.size);
  if (type != nullptr) {
    fdisk_partition_set_type(pa, type);
    fdisk_unref_parttype(type);
  }
  if (uuid != nullptr) fdisk_partition_set_uuid(pa, uuid);
  if (name != nullptr) fdisk_partition_set_name(pa, name);
  int rc = fdisk_add_partition(cxt, pa, nullptr);
  fdisk_unref_partition(pa);
  if (rc != 0) return rc == -ENOMEM ? kErrorNotEnoughMemory : kErrorInvalidParameter;

  fdisk_partition* added = nullptr;
  if (fdisk_get_partition(cxt, partno, &added) != 0) return kErrorInvalidParameter;
  const bool exact = fdisk_partition_get_start(added) == span.start && fdisk_partition_get_size(added) == span.size;
  fdisk_unref_partition(added);
  return exact ? kErrorSuccess : kErrorInvalidParameter;
}

fdisk_parttype* gpt_type(fdisk_context* cxt, const GUID& guid) {
  fdisk_label* label = fdisk_get_label(cxt, nullptr);
  const std::string text = format_guid(guid);
  fdisk_parttype* type = fdisk_label_get_parttype_from_string(label, text.c_str());
  if (type == nullptr) {
    type = fdisk_new_unknown_parttype(0, text.c_str());
  }
  return type;
}

int32_t write_gpt(Context& context, uint32_t ss, const DriveLayoutInformationEx& layout) {
  fdisk_context* cxt = context.get();
  std::vector<Span> spans;
  for (const auto& entry : layout.partition_entry) {
    if (entry.partition_style != kPartitionStyleGpt) return kErrorInvalidParameter;
    if (is_unused_gpt_type(entry.gpt.partition_type)) continue;
    auto span = entry_span(entry, ss);
    if (!span) return kErrorInvalidParameter;
    spans.push_back(*span);
  }
  if (fdisk_create_disklabel(cxt, "gpt") != 0) return kErrorInvalidParameter;
  const uint32_t entries = layout.gpt.max_partition_count != 0 ? layout.gpt.max_partition_count : 128;
  if (entries < spans.size() || fdisk_gpt_set_npartitions(cxt, entries) != 0) return kErrorInvalidParameter;
  const std::string disk_id = format_guid(layout.gpt.disk_id);
  if (fdisk_set_disklabel_id_from_string(cxt, disk_id.c_str()) != 0) return kErrorInvalidParameter;

  const uint64_t first = fdisk_get_first_lba(cxt);
  const uint64_t last = fdisk_get_last_lba(cxt);
  for (const auto& span : spans) {
    if (span.start < first || span.end() - 1 > last) return kErrorInvalidParameter;
  }
  if (overlap(spans)) return kErrorInvalidParameter;

  for (size_t i = 0; i < spans.size(); ++i) {
    const auto& gpt = spans[i].entry->gpt;
    const std::string uuid = format_guid(gpt.partition_id);
    const std::string name = utf16_to_utf8(gpt.name_text());
    if (int32_t error =
            add_partition(cxt, i, spans[i], gpt_type(cxt, gpt.partition_type), uuid.c_str(), name.c_str())) {
      return error;
    }
    if (fdisk_gpt_set_partition_attrs(cxt, i, gpt.attributes) != 0) return kErrorInvalidParameter;
  }
  return context.commit();
}

int32_t write_mbr(Context& context, uint32_t ss, uint64_t disk_sectors, const DriveLayoutInformationEx& layout) {
  fdisk_context* cxt = context.get();
  std::vector<Span> used;
  for (const auto& entry : layout.partition_entry) {
    if (entry.partition_style != kPartitionStyleMbr) return kErrorInvalidParameter;
    if (entry.mbr.partition_type == 0) continue; // an empty slot
    auto span = entry_span(entry, ss);
    if (!span || span->start == 0 || span->end() > disk_sectors) return kErrorInvalidParameter;
    used.push_back(*span);
  }
  // The extended partition is the extended entry that no other contains;
  // extended entries inside it are links and are derived again.
  std::optional<Span> extended;
  for (const auto& span : used) {
    if (!is_extended_type(span.entry->mbr.partition_type)) continue;
    const bool nested = std::any_of(used.begin(), used.end(), [&](const Span& other) {
      return &other != &span && is_extended_type(other.entry->mbr.partition_type) && other.start <= span.start &&
             span.end() <= other.end() && !(other.start == span.start && other.size == span.size);
    });
    if (nested) continue;
    if (extended && !(extended->start == span.start && extended->size == span.size)) return kErrorInvalidParameter;
    extended = span;
  }
  std::vector<Span> primaries;
  std::vector<Span> logicals;
  for (const auto& span : used) {
    const bool inside = extended && span.start >= extended->start && span.end() <= extended->end();
    if (is_extended_type(span.entry->mbr.partition_type)) {
      if (span.start == extended->start && span.size == extended->size &&
          std::none_of(primaries.begin(), primaries.end(), [&](const Span& p) { return p.start == span.start; })) {
        primaries.push_back(span);
      }
      continue;
    }
    if (inside) {
      if (span.start == extended->start) return kErrorInvalidParameter; // no room for its EBR
      logicals.push_back(span);
    } else {
      primaries.push_back(span);
    }
  }
  if (primaries.size() > 4 || overlap(primaries) || overlap(logicals)) return kErrorInvalidParameter;
  std::sort(logicals.begin(), logicals.end(), [](const Span& a, const Span& b) { return a.start < b.start; });

  // The layout says where each partition starts and ends. libfdisk's
  // defaults keep the first mebibyte free, where Windows puts the first
  // partition of a small disk (64 KiB, or 63 sectors on older disks), and
  // round every end to a mebibyte: a grain of one sector and a first
  // sector of 1 leave only the table's own sector out of reach.
  if (fdisk_save_user_grain(cxt, fdisk_get_sector_size(cxt)) != 0 || fdisk_reset_device_properties(cxt) != 0)
    return kErrorInvalidParameter;
  if (fdisk_create_disklabel(cxt, "dos") != 0) return kErrorInvalidParameter;
  fdisk_set_first_lba(cxt, 1);
  const std::string id = fmt::format("0x{:08x}", layout.mbr.signature);
  if (fdisk_set_disklabel_id_from_string(cxt, id.c_str()) != 0) return kErrorInvalidParameter;
  fdisk_label* label = fdisk_get_label(cxt, nullptr);
  auto add = [&](size_t partno, const Span& span) -> int32_t {
    fdisk_parttype* type = fdisk_label_get_parttype_from_code(label, span.entry->mbr.partition_type);
    if (type == nullptr) type = fdisk_new_unknown_parttype(span.entry->mbr.partition_type, nullptr);
    if (int32_t error = add_partition(cxt, partno, span, type, nullptr, nullptr)) return error;
    if (span.entry->mbr.boot_indicator && fdisk_toggle_partition_flag(cxt, partno, DOS_FLAG_ACTIVE) != 0) {
      return kErrorInvalidParameter;
    }
    return kErrorSuccess;
  };
  for (size_t i = 0; i < primaries.size(); ++i) {
    if (int32_t error = add(i, primaries[i])) return error;
  }
  for (size_t k = 0; k < logicals.size(); ++k) {
    if (int32_t error = add(4 + k, logicals[k])) return error;
  }
  return context.commit();
}

struct ImageFile {
  int fd = -1;
  ~ImageFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Every change of a table opens its disk here first: a block device of the
// host passes the write guards before it is opened at all.
int32_t open_image(const std::string& path, uint32_t sector_size, ImageFile& file, uint64_t& sectors) {
  if (int32_t error = check_host_disk_writable(path)) return error;
  file.fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (file.fd < 0) return win_error_from_errno(errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return win_error_from_errno(errno);
  uint64_t bytes = static_cast<uint64_t>(st.st_size);
  if (S_ISBLK(st.st_mode) && ::ioctl(file.fd, BLKGETSIZE64, &bytes) != 0) return win_error_from_errno(errno);
  sectors = bytes / sector_size;
  return kErrorSuccess;
}

// Makes the change durable and, on a block device, tells the kernel.
int32_t finish_change(const ImageFile& file, const std::string& path) {
  if (::fsync(file.fd) != 0) return win_error_from_errno(errno);
  tell_kernel_partition_table_changed(file.fd, path);
  return kErrorSuccess;
}

int32_t write_at(int fd, const std::vector<uint8_t>& bytes, uint64_t offset) {
  const ssize_t put = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  if (put < 0) return win_error_from_errno(errno);
  return put == static_cast<ssize_t>(bytes.size()) ? kErrorSuccess : kErrorWriteFault;
}

int32_t clear_gpt_headers(int fd, uint32_t ss, uint64_t sectors) {
  std::vector<uint8_t> sector;
  const std::vector<uint8_t> zeros(ss, 0);
  for (uint64_t lba : {uint64_t{1}, sectors - 1}) {
    if (lba == 0 || lba >= sectors) continue;
    if (read_sector(fd, lba, ss, sector) != kErrorSuccess) continue;
    if (std::memcmp(sector.data(), "EFI PART", 8) != 0) continue;
    if (int32_t error = write_at(fd, zeros, lba * ss)) return error;
  }
  return kErrorSuccess;
}

} // namespace

int32_t read_partition_table(const std::string& path, uint32_t sector_size, DriveLayoutInformationEx& layout) {
  Context context;
  if (int32_t error = context.open(path, sector_size, /*read_only=*/true)) return error;
  DriveLayoutInformationEx read;
  int32_t error = kErrorSuccess;
  if (!fdisk_has_label(context.get())) {
    read.partition_style = kPartitionStyleRaw;
  } else if (fdisk_is_labeltype(context.get(), FDISK_DISKLABEL_GPT)) {
    error = read_gpt(context.get(), sector_size, read);
  } else if (fdisk_is_labeltype(context.get(), FDISK_DISKLABEL_DOS)) {
    error = read_mbr(context.get(), sector_size, read);
  } else {
    read.partition_style = kPartitionStyleRaw; // a label Windows does not read
  }
  if (error == kErrorSuccess) layout = std::move(read);
  return error;
}

int32_t write_partition_table(const std::string& path, uint32_t sector_size, const DriveLayoutInformationEx& layout) {
  uint64_t sectors = 0;
  {
    ImageFile file;
    if (int32_t error = open_image(path, sector_size, file, sectors)) return error;
  }
  Context context;
  if (int32_t error = context.open(path, sector_size, /*read_only=*/false)) return error;
  switch (layout.partition_style) {
    case kPartitionStyleGpt: return write_gpt(context, sector_size, layout);
    case kPartitionStyleMbr: {
      if (int32_t error = write_mbr(context, sector_size, sectors, layout)) return error;
      // A GPT the disk held before would outlive the MBR (libfdisk leaves
      // its headers), and tools that look for a GPT first would find it.
      ImageFile file;
      if (int32_t error = open_image(path, sector_size, file, sectors)) return error;
      if (int32_t error = clear_gpt_headers(file.fd, sector_size, sectors)) return error;
      return finish_change(file, path);
    }
    default: return kErrorInvalidParameter;
  }
}

int32_t delete_partition_table(const std::string& path, uint32_t sector_size) {
  ImageFile file;
  uint64_t sectors = 0;
  if (int32_t error = open_image(path, sector_size, file, sectors)) return error;
  if (sectors == 0) return kErrorSuccess;
  std::vector<uint8_t> sector;
  if (int32_t error = read_sector(file.fd, 0, sector_size, sector)) return error;
  std::fill(sector.begin() + kMbrTableOffset, sector.begin() + 512, 0);
  if (int32_t error = write_at(file.fd, sector, 0)) return error;
  if (int32_t error = clear_gpt_headers(file.fd, sector_size, sectors)) return error;
  return finish_change(file, path);
}

int32_t create_partition_table(const std::string& path, uint32_t sector_size, const CreateDiskParameters& parameters) {
  if (parameters.partition_style == kPartitionStyleGpt) {
    DriveLayoutInformationEx empty;
    empty.partition_style = kPartitionStyleGpt;
    empty.gpt.disk_id = parameters.gpt_disk_id;
    empty.gpt.max_partition_count = parameters.gpt_max_partition_count;
    return write_partition_table(path, sector_size, empty);
  }
  if (parameters.partition_style != kPartitionStyleMbr) return kErrorInvalidParameter;
  ImageFile file;
  uint64_t sectors = 0;
  if (int32_t error = open_image(path, sector_size, file, sectors)) return error;
  if (sectors == 0) return kErrorInvalidParameter;
  if (int32_t error = clear_gpt_headers(file.fd, sector_size, sectors)) return error;
  std::vector<uint8_t> sector(sector_size, 0);
  for (int i = 0; i < 4; ++i)
    sector[kMbrSignatureOffset + i] = static_cast<uint8_t>(parameters.mbr_signature >> (8 * i));
  sector[510] = 0x55;
  sector[511] = 0xAA;
  if (int32_t error = write_at(file.fd, sector, 0)) return error;
  return finish_change(file, path);
}

} // namespace platform
