/*
 * Adds one partition at a planned place to a disk's partition table and finds the volume that
 * appears on it. create_partition reads the table, has one of the two prepare functions add the
 * entry in memory for GPT or MBR, writes the table back, then identifies the volume by its extent
 * and gives it a letter if wanted. The prepare functions do no device access and return 0 or a
 * Windows error code. The volume names must be read before the table is written, because a new
 * volume is told by its absence from them.
 */
#include "disk/partition_creation.h"

#include <cctype>
#include <chrono>
#include <memory>
#include <vector>

#include "common/guid.h"
#include "common/logging.h"
#include "common/text.h"
#include "common/win32_category.h"
#include "disk/drive_letters.h"
#include "disk/drive_layout_change.h"
#include "disk/drive_layout_trace.h"
#include "disk/layout_queries.h"
#include "disk/partition_deletion.h"
#include "disk/partition_placement.h"
#include "disk/volume_enumeration.h"
#include "platform/disk_device.h"
#include "platform/machine.h"
#include "platform/win_error.h"

namespace virel {
namespace {

using platform::GUID;
using platform::PartitionInformationEx;

constexpr uint64_t kNoDriveLetterAttribute = uint64_t{1} << 63;
constexpr const char* kBasicDataName = "Basic data partition";

// Partitions of dynamic disks. What is created here is a basic partition, so a source of either of
// the first two types gets the basic data type instead.
constexpr GUID kLdmDataGuid = {0xaf9b60a0, 0x1431, 0x4f62, {0xbc, 0x68, 0x33, 0x11, 0x71, 0x4a, 0x69, 0xad}};
constexpr GUID kLdmMetadataGuid = {0x5808c8aa, 0x7e8f, 0x42e0, {0x85, 0xd2, 0xe1, 0xe9, 0x04, 0x34, 0xcf, 0xb3}};
constexpr GUID kRecoveryGuid = {0xde94bba4, 0x06d1, 0x4d40, {0xa1, 0x6a, 0xbf, 0xd5, 0x01, 0x79, 0xd6, 0xac}};

constexpr uint8_t kTypeExtended = 0x05;
constexpr uint8_t kTypeIfs = 0x07;
constexpr uint8_t kTypeLdm = 0x42;
constexpr uint8_t kTypeSystem = 0xEF;

void set_name(platform::PartitionInformationGpt& gpt, const std::string& utf8) {
  // Clears the whole array so that a short name is followed by zeros. A name that fills the array
  // has no zero at its end.
  gpt.name.fill(u'\0');
  const std::u16string wide = to_wstring(utf8);
  size_t length = std::min(wide.size(), gpt.name.size());
  // Never half a surrogate pair at the cut.
  if (length < wide.size() && length > 0 && wide[length - 1] >= 0xD800 && wide[length - 1] <= 0xDBFF) --length;
  std::copy(wide.begin(), wide.begin() + static_cast<std::ptrdiff_t>(length), gpt.name.begin());
}

// The MBR type byte a source's text names: a decimal number (leading
// blanks and a sign allowed) from 1 to 255 that is no extended or
// protective type.
std::optional<uint8_t> mbr_type(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Nothing but blanks or a sign is no number.
  if (i == text.size()) return std::nullopt;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    // Tested after each digit, so value never passes 2,559 and cannot overflow however long the
    // text is. "007" gives 7, while "7 " is refused for its trailing blank.
    if (value > 255) return std::nullopt;
  }
  if (negative || value == 0 || value == 0x05 || value == 0x0F || value == 0xEE) return std::nullopt;
  return static_cast<uint8_t>(value);
}

// Type 0 marks an unused MBR slot. Meaningful for MBR tables only, as it reads the MBR half of the
// entry.
bool is_empty(const PartitionInformationEx& entry) { return entry.mbr.partition_type == 0; }

// The partition an earlier run of the same creation made: at the offset,
// of the size, and on GPT with the GUID asked for (a creation that gives
// none draws a random one, so there the place alone tells). The allocation
// found that place free on this disk, so nothing else lies exactly there.
const PartitionInformationEx* made_before(const platform::DriveLayoutInformationEx& layout, uint64_t size,
                                          uint64_t offset, const std::optional<StoragePartition>& source) {
  const bool gpt = layout.partition_style == platform::kPartitionStyleGpt;
  for (const auto& entry : layout.partition_entry) {
    // The extended partition is a container for logical ones and is never taken for the partition
    // that was asked for.
    if (!gpt && (is_empty(entry) || entry.mbr.partition_type == kTypeExtended)) continue;
    if (entry.starting_offset != static_cast<int64_t>(offset) || entry.partition_length != static_cast<int64_t>(size))
      continue;
    if (gpt && source && !source->guid.empty() && entry.gpt.partition_id != parse_guid(source->guid)) continue;
    // Points into the layout's entries, so it is valid only while they are not changed. The caller
    // edits the table only when the result is null.
    return &entry;
  }
  return nullptr;
}

} // namespace

// Adds the entry at the end of the table, and only after the last check, so a refusal adds none.
// The caller supplies partition_id, already drawn or parsed.
int32_t prepare_gpt_partition_entry(platform::DriveLayoutInformationEx& layout, uint64_t disk_length, uint64_t size,
                                    uint64_t offset, const std::optional<StoragePartition>& source,
                                    const GUID& partition_id) {
  uint32_t max_number = 0;
  const int64_t found = find_gpt_partition_offset(layout, disk_length, size, max_number);
  // The place is searched again in the table as it was just read. A different answer means that
  // the planned offset no longer fits this table, and writing there could overlap another
  // partition.
  if (found != static_cast<int64_t>(offset)) {
    log_error("logical issue, unable to create partition at provided offset ... {} -> {}", found, offset);
    return kErrorOffsetAlignmentViolation;
  }
  log_debug("PartitionCount {} pn {}", layout.partition_entry.size(), max_number);
  PartitionInformationEx entry;
  entry.partition_style = platform::kPartitionStyleGpt;
  entry.starting_offset = static_cast<int64_t>(offset);
  entry.partition_length = static_cast<int64_t>(size);
  entry.partition_number = max_number + 1;
  // Asks Windows to write this entry when the table is set.
  entry.rewrite_partition = true;
  entry.gpt.partition_id = partition_id;
  // The default for each branch below; only a preserved source type replaces it.
  entry.gpt.partition_type = kBasicDataPartitionGuid;
  if (!source) {
    log_info("Creating basic partition with no drive letter assignment attribute.");
    set_name(entry.gpt, kBasicDataName);
    // Only a partition without a source gets this attribute. A preserved source brings its own
    // attributes, and the other branches set none.
    entry.gpt.attributes = kNoDriveLetterAttribute;
  } else if (source->style == static_cast<int32_t>(platform::kPartitionStyleMbr)) {
    // An MBR source has a type byte and not a type GUID, so its type cannot be carried over.
    log_info("Source disk - MBR.");
    set_name(entry.gpt, kBasicDataName);
  } else {
    const GUID type = parse_guid(source->type);
    // Neither the type nor the name and attributes of a dynamic partition are taken over.
    if (type == kLdmDataGuid || type == kLdmMetadataGuid) {
      log_info("assigning <Basic data partition> type, because original volume was taken from: {}<{}> name <{}>",
               gpt_partition_type_name(type), source->type, source->name);
      set_name(entry.gpt, kBasicDataName);
    } else {
      log_info("using preserved partition info: {} name <{}>", source->type, source->name);
      if (is_nil(type)) {
        // A zero type is an unused entry: the partition would not exist.
        log_error("partition type [ {} ] is not a GUID", source->type);
        return kErrorNoGuidTranslation;
      }
      entry.gpt.partition_type = type;
      set_name(entry.gpt, source->name);
      entry.gpt.attributes = source->attributes;
    }
  }
  layout.partition_entry.push_back(entry);
  return 0;
}

// Puts the entry in the slot that the placement search chose, adds an extended partition before it
// when one is needed, and packs the table. All refusals come before the first change to the
// entries.
int32_t prepare_mbr_partition_entry(platform::DriveLayoutInformationEx& layout, uint64_t disk_length, uint64_t size,
                                    uint64_t offset, const std::optional<StoragePartition>& source,
                                    uint32_t sector_size) {
  const uint64_t first_usable = mbr_first_usable_offset(disk_length);
  uint32_t max_number = 0;
  uint32_t insert_slot = 0;
  bool has_extended = false;
  const int64_t found =
      find_mbr_partition_offset(layout, disk_length, size, max_number, insert_slot, has_extended, sector_size);
  if (found != static_cast<int64_t>(offset)) {
    log_error("logical issue, unable to create partition at provided offset ... {} -> {}", found, offset);
    return kErrorOffsetAlignmentViolation;
  }
  const bool from_mbr = source && source->style == static_cast<int32_t>(platform::kPartitionStyleMbr);
  std::optional<uint8_t> source_type;
  // The type is checked only for an MBR source; a GPT source counts as none here and leads to the
  // default type below.
  if (from_mbr) {
    source_type = mbr_type(source->type);
    if (!source_type) {
      log_error("partition type [ {} ] is no MBR partition type", source->type);
      return platform::kErrorInvalidParameter;
    }
  }
  auto& entries = layout.partition_entry;
  const size_t count = entries.size();
  log_debug("preserve_count {} pn {}", count, max_number);
  // A slot inside the table shifts the entries behind it, so the used ones are marked to be
  // written again. A slot at the end needs no insertion, since the lambda below grows the table.
  if (insert_slot < count) {
    for (auto& entry : entries) {
      if (!is_empty(entry)) entry.rewrite_partition = true;
    }
    entries.insert(entries.begin() + insert_slot, PartitionInformationEx{});
  }
  auto at = [&](size_t index) -> PartitionInformationEx& {
    // Growing may move the entries, so a reference from an earlier call must not be kept.
    if (entries.size() <= index) entries.resize(index + 1);
    return entries[index];
  };
  // An MBR has four primary slots. From the fourth on (index 3) the new partition becomes a
  // logical one, which needs an extended partition around it.
  if (insert_slot >= 3 && !has_extended) {
    log_info("need to create extending partition");
    PartitionInformationEx extended;
    extended.partition_style = platform::kPartitionStyleMbr;
    // Starts ahead of the logical partition by first_usable, leaving room for the boot record at
    // the head of an extended partition. If first_usable is 1 MiB and the offset 300 MiB, it
    // starts at 299 MiB.
    extended.starting_offset = static_cast<int64_t>(offset - first_usable);
    // To the end of what the table can address.
    extended.partition_length =
        static_cast<int64_t>(mbr_addressable_end(disk_length, sector_size) - (offset - first_usable));
    extended.rewrite_partition = true;
    extended.mbr.partition_type = kTypeExtended;
    at(insert_slot) = extended;
    // The extended partition took the chosen slot, so the logical one goes into the next.
    ++insert_slot;
  }
  PartitionInformationEx entry;
  entry.partition_style = platform::kPartitionStyleMbr;
  entry.starting_offset = static_cast<int64_t>(offset);
  entry.partition_length = static_cast<int64_t>(size);
  entry.partition_number = max_number + 1;
  entry.rewrite_partition = true;
  if (!from_mbr) {
    log_info("No source partition information provided.");
    entry.mbr.partition_type = kTypeIfs;
  } else {
    entry.mbr.partition_type = *source_type;
    entry.mbr.boot_indicator = source->boot;
    entry.mbr.recognized_partition = source->recognized_partition;
    entry.mbr.hidden_sectors = source->hidden_sectors;
    // The LDM type belongs to dynamic disks and is not carried over. The source's name decides the
    // replacement: system type 0xEF without a name, 0x07 with one.
    if (*source_type == kTypeLdm) {
      log_info("detected LDM partition, adjusting type");
      if (source->name.empty()) {
        log_info("setting system partition.");
        entry.mbr.partition_type = kTypeSystem;
      } else {
        log_info("setting ifs partition");
        entry.mbr.partition_type = kTypeIfs;
      }
      log_info("original partition was taken from {} disk: <{}> name <{}>", "MBR", source->type, source->name);
    }
  }
  at(insert_slot) = entry;
  // The table's entries come four to a sector.
  const size_t wanted = std::max(count, static_cast<size_t>(((max_number + 1) & ~uint32_t{3}) + 4));
  // With a highest number of 2 the new partition is 3 and 4 entries are wanted; with 3 it is 4 and
  // 8 are wanted. The count never falls below that of the table read. Unused entries are dropped
  // here and the used ones keep their order, so the extended partition stays ahead of its logical
  // ones.
  std::vector<PartitionInformationEx> compact;
  for (const auto& e : entries) {
    if (!is_empty(e)) compact.push_back(e);
  }
  // Fills up with empty entries at the end. The larger of the two sizes is taken so that no used
  // entry is cut off.
  compact.resize(std::max(wanted, compact.size()));
  entries = std::move(compact);
  return 0;
}

// Returns true once the partition exists and its volume is known. Failures before the table is
// written leave the disk as it was; a missing volume is reported after the partition was made.
bool create_partition(uint32_t disk_number, uint64_t size, uint64_t offset, bool avoid_assign_letter,
                      const std::optional<StoragePartition>& source, std::string& volume, std::error_code& error,
                      const std::string& drive_letter, const std::optional<DiskIdentity>& expected, Clock& clock) {
  // Must stay ahead of the table change: a list read later could already hold the new volume,
  // which would then not count as added.
  const std::vector<std::string> before = read_volume_names();
  log_debug("creating partition on disk: <{}> size {} offset <{}>", disk_number, size, offset);
  const auto machine = platform::current_machine();
  // The expected identity goes along because a disk number alone can come to mean another disk.
  std::unique_ptr<platform::DiskHandle> disk = open_disk_for_change(disk_number, expected, clock, error);
  if (!disk) return false;
  uint64_t length = 0;
  if (int32_t read = disk->get_length(length)) {
    log_error_code(read, "failed to get size info, disk {}", disk_number);
    error = make_win32_error(read);
    return false;
  }
  platform::DriveLayoutInformationEx layout;
  if (int32_t read = disk->get_drive_layout(kLayoutBufferBytes, layout)) {
    log_error_code(read, "unable to read drive layout");
    error = make_win32_error(read);
    return false;
  }
  trace_drive_layout(layout);

  const bool gpt = layout.partition_style == platform::kPartitionStyleGpt;
  std::string partition_id;
  int32_t refused = 0;
  // A resumed plan runs a creation again when it crashed before the plan
  // was stored: its partition is taken as made, never made twice.
  const PartitionInformationEx* existing = made_before(layout, size, offset, source);
  if (existing != nullptr) {
    log_info("the partition at offset {} of size {} on disk {} was made before; it is kept", offset, size, disk_number);
    if (gpt) partition_id = format_guid(existing->gpt.partition_id);
  } else if (gpt) {
    // The random GUID stands only when the source has none. A source GUID is kept, which is also
    // what lets made_before recognise the partition on a later run.
    GUID id = random_guid();
    if (source && !source->guid.empty()) {
      id = parse_guid(source->guid);
      if (is_nil(id)) {
        log_error("partition GUID [ {} ] is not a GUID", source->guid);
        refused = kErrorNoGuidTranslation;
      }
    }
    partition_id = format_guid(id);
    // Skipped after a bad source GUID, so that the first error is the one reported.
    if (refused == 0) refused = prepare_gpt_partition_entry(layout, length, size, offset, source, id);
  } else {
    platform::DiskGeometryEx geometry;
    // Falls back to 512 bytes when the geometry cannot be read or reports 0.
    const uint32_t sector_size =
        disk->get_geometry(geometry) == 0 && geometry.bytes_per_sector != 0 ? geometry.bytes_per_sector : 512;
    refused = prepare_mbr_partition_entry(layout, length, size, offset, source, sector_size);
  }
  if (refused != 0) {
    error = make_win32_error(refused);
    return false;
  }

  // A partition made before needs no write; its table is left alone.
  if (existing == nullptr) {
    log_debug("set partition info ...");
    trace_drive_layout(layout);
    if (!apply_drive_layout(*disk, layout, error)) return false;
  }
  // The disk handle is closed before the search for the volume begins.
  disk.reset();

  // Only a volume whose one extent is this partition is the new volume: a
  // stick plugged in meanwhile must never be lettered, formatted or
  // restored into.
  const auto on_this_partition = [&](const std::string& id) {
    std::unique_ptr<platform::VolumeHandle> handle;
    // A volume that cannot be opened or asked for its extents counts as another one; the search
    // goes on with the next.
    if (machine->open_volume(id, platform::kGenericRead, handle) != 0) return false;
    std::vector<platform::DiskExtent> extents;
    uint32_t bytes = 0;
    if (handle->get_disk_extents(1024, extents, bytes) != 0) return false;
    return extents.size() == 1 && extents[0].disk_number == disk_number &&
           extents[0].starting_offset == static_cast<int64_t>(offset);
  };
  if (existing == nullptr) {
    volume = find_added_volume(before, clock, on_this_partition);
  } else {
    // The volume of a partition made earlier is normally in the first list already, so a search
    // for an added one would miss it.
    for (const auto& id : before) {
      if (on_this_partition(id)) {
        volume = id;
        break;
      }
    }
  }
  if (volume.empty() && gpt) {
    // partition_id has its braces taken off because make_volume_path adds its own.
    volume = make_volume_path(partition_id.substr(1, partition_id.size() - 2));
    // Volume names are held without the closing backslash here; it is added again where the mount
    // point is set.
    volume.pop_back();
    log_info("going to use partition id to make volume ID: {}", volume);
  } else if (!gpt && partition_id.empty()) {
    // For MBR this text serves only the closing log line.
    partition_id = std::string(braced_part(volume));
  }

  // Reached only for MBR, since a GPT partition has a name built from its GUID by now.
  if (volume.empty()) {
    log_error("can't retrieve info for created volume ID ...");
    error = make_win32_error(kErrorUnrecognizedVolume);
  } else {
    bool keep_unlettered = avoid_assign_letter || drive_letter.empty();
    // A recovery partition gets no letter even when the caller passed one.
    if (gpt && source && parse_guid(source->type) == kRecoveryGuid) {
      log_info("avoid assign volume to Recovery (MSFT) partition");
      keep_unlettered = true;
    }
    // Runs whether or not a letter is wanted, so that one already given to the volume does not
    // stay beside the requested one or on a volume meant to have none.
    delete_volume_mount_points(volume);
    if (keep_unlettered) {
      log_info("Avoiding drive letter assignment.");
    } else {
      // Windows takes a volume name for a mount point only with the closing backslash.
      const std::string target = volume + "\\";
      log_info("Attempting to assign {} to {}", drive_letter, target);
      if (machine->set_volume_mount_point(drive_letter, target) == 0) {
        log_info("Assigned {} to {}", drive_letter, target);
      } else {
        // The wanted letter may be in use, so a free one is tried once before giving up.
        const std::string fallback = find_free_drive_letter() + ":\\";
        log_info("Attempting to assign {} to {}", fallback, target);
        if (machine->set_volume_mount_point(fallback, target) == 0) {
          log_info("Assigned {} to {}", fallback, target);
        } else {
          // Only logged, error stays unset: a partition without its letter still counts as
          // created.
          log_error("Failed to set drive letter.");
        }
      }
    }
  }
  log_info("created partition on disk <{}> ({}), offset {}, id: {}", disk_number, gpt ? "GPT" : "MBR", offset,
           partition_id);
  return !error;
}

} // namespace virel
