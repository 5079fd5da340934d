#include "disk/partition_placement.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/logging.h"
#include "common/win32_category.h"
#include "disk/drive_layout_change.h"
#include "platform/disk_device.h"
#include "platform/machine.h"

namespace virel {
namespace {

using platform::DriveLayoutInformationEx;
using platform::PartitionInformationEx;

constexpr uint64_t kFourGiB = 4ull * 1024 * 1024 * 1024;
constexpr uint64_t kSmallDiskFirstUsableOffset = 64 * 1024;
constexpr auto kRetryPause = std::chrono::milliseconds(3000);
constexpr int kAttempts = 4;

struct DiskSegment {
  bool used = false;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t slot = 0;
  bool in_extended = false;

  uint64_t end() const { return offset + length; }
};

void report_gaps(const std::vector<DiskSegment>& segments, std::optional<uint64_t> skip_from) {
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    const DiskSegment& a = segments[i];
    const DiskSegment& b = segments[i + 1];
    if (a.end() == b.offset || (skip_from && a.offset == *skip_from)) continue;
    log_error(
        "Found a partition allocation gap we didn't add as an unallocated partition: [ offset: {}, next expect "
        "offset {}, calculated offset {} ]",
        a.offset, b.offset, a.end());
  }
}

uint64_t start_of(const PartitionInformationEx& entry) {
  return entry.starting_offset > 0 ? static_cast<uint64_t>(entry.starting_offset) : 0;
}
uint64_t length_of(const PartitionInformationEx& entry) {
  return entry.partition_length > 0 ? static_cast<uint64_t>(entry.partition_length) : 0;
}

} // namespace

uint64_t mbr_first_usable_offset(uint64_t disk_length) noexcept {
  return disk_length >= kFourGiB ? kGptFirstUsableOffset : kSmallDiskFirstUsableOffset;
}

uint64_t mbr_addressable_end(uint64_t disk_length, uint32_t sector_size) noexcept {
  const uint64_t limit = (uint64_t{1} << 32) * (sector_size != 0 ? sector_size : 512);
  return std::min(disk_length, limit);
}

int compare_partition_offsets(const PartitionInformationEx& a, const PartitionInformationEx& b) {
  if (a.starting_offset < b.starting_offset) return -1;
  if (a.starting_offset > b.starting_offset) return 1;
  return 0;
}

int64_t find_gpt_partition_offset(DriveLayoutInformationEx& layout, uint64_t disk_length, uint64_t size,
                                  uint32_t& max_partition_number) {
  if (disk_length <= kGptFirstUsableOffset) return -1;
  std::stable_sort(layout.partition_entry.begin(), layout.partition_entry.end(),
                   [](const PartitionInformationEx& a, const PartitionInformationEx& b) {
                     return compare_partition_offsets(a, b) < 0;
                   });
  // The backup table lies past the usable range; a layout that names no
  // range (not read from a GPT) ends at the disk's end.
  uint64_t usable_end = disk_length;
  if (layout.gpt.usable_length > 0 && layout.gpt.starting_usable_offset >= 0) {
    usable_end = std::min(disk_length, static_cast<uint64_t>(layout.gpt.starting_usable_offset) +
                                           static_cast<uint64_t>(layout.gpt.usable_length));
  }

  max_partition_number = 0;
  std::vector<DiskSegment> segments;
  // The furthest end of the partitions so far: overlapping entries leave no
  // free stretch between them.
  uint64_t covered = kGptFirstUsableOffset;
  for (const PartitionInformationEx& entry : layout.partition_entry) {
    const uint64_t start = start_of(entry);
    if (segments.empty()) {
      if (entry.starting_offset - static_cast<int64_t>(kGptFirstUsableOffset) >=
          static_cast<int64_t>(kGptFirstUsableOffset)) {
        segments.push_back({false, kGptFirstUsableOffset, start - kGptFirstUsableOffset});
      }
    } else {
      log_debug("current {} from last {}", entry.starting_offset, segments.back().end());
      if (start > covered) segments.push_back({false, covered, std::min(start, usable_end) - covered});
    }
    segments.push_back({true, start, length_of(entry)});
    covered = std::max(covered, start + length_of(entry));
    max_partition_number = std::max(max_partition_number, entry.partition_number);
  }
  if (covered < usable_end) segments.push_back({false, covered, usable_end - covered});
  report_gaps(segments, std::nullopt);

  for (const DiskSegment& segment : segments) {
    if (!segment.used && segment.length >= size) {
      log_debug("available partition offset <{}>", segment.offset);
      return static_cast<int64_t>(segment.offset);
    }
  }
  log_error("unable to allocate partition offset, disk is too fragmented...");
  return -1;
}

int64_t find_mbr_partition_offset(const DriveLayoutInformationEx& layout, uint64_t disk_length, uint64_t size,
                                  uint32_t& max_partition_number, uint32_t& insert_slot, bool& has_extended,
                                  uint32_t sector_size) {
  max_partition_number = 0;
  insert_slot = 0;
  has_extended = false;
  const uint64_t first_usable = mbr_first_usable_offset(disk_length);
  if (disk_length <= first_usable) return -1;
  const uint64_t limit = mbr_addressable_end(disk_length, sector_size);
  uint64_t extended_start = disk_length;
  uint64_t extended_end = disk_length;

  std::vector<DiskSegment> segments;
  uint64_t covered = first_usable;
  // A free stretch [from, to), cut at what the table addresses and split
  // at the end of the extended partition, since a logical cannot pass it.
  auto add_free = [&](uint64_t from, uint64_t to, uint32_t slot) {
    covered = std::max(covered, to);
    to = std::min(to, limit);
    if (from >= to) return;
    if (from < extended_end && to > extended_end && from >= extended_start) {
      segments.push_back({false, from, extended_end - from, slot, true});
      from = extended_end;
    }
    segments.push_back({false, from, to - from, slot, from >= extended_start});
  };
  auto add_used = [&](const PartitionInformationEx& entry, uint32_t slot) {
    const uint64_t start = start_of(entry);
    segments.push_back({true, start, length_of(entry), slot, start >= extended_start});
    covered = std::max(covered, start + length_of(entry));
  };

  // Walked in disk order: a table re-created after a delete lists its
  // entries in any order, and a walk in slot order would take the room in
  // front of a later-listed entry for free. Each entry keeps its own slot.
  std::vector<size_t> disk_order;
  for (size_t i = 0; i < layout.partition_entry.size(); ++i) {
    if (layout.partition_entry[i].mbr.partition_type != 0) disk_order.push_back(i);
  }
  std::stable_sort(disk_order.begin(), disk_order.end(), [&](size_t a, size_t b) {
    return compare_partition_offsets(layout.partition_entry[a], layout.partition_entry[b]) < 0;
  });
  for (const size_t i : disk_order) {
    const PartitionInformationEx& entry = layout.partition_entry[i];
    const uint8_t type = entry.mbr.partition_type;
    const uint32_t slot = static_cast<uint32_t>(i + 1);
    const uint64_t start = start_of(entry);
    if (entry.partition_style == platform::kPartitionStyleMbr && (type == 0x05 || type == 0x0F)) {
      if (!has_extended) {
        extended_start = start;
        extended_end = start + length_of(entry);
      }
      has_extended = true;
    }
    if (segments.empty()) {
      if (start > first_usable && start - first_usable >= first_usable) add_free(first_usable, start, 0);
      add_used(entry, slot);
    } else {
      const DiskSegment last = segments.back();
      log_debug("current {} from last {}", entry.starting_offset, last.end());
      if (start > covered) {
        add_free(covered, start, last.slot);
        if (start != extended_start && last.end() != disk_length) add_used(entry, slot);
      } else {
        const uint64_t distance = start > last.offset ? start - last.offset : last.offset - start;
        if (distance > first_usable && start != extended_start) add_used(entry, slot);
      }
    }
    max_partition_number = std::max(max_partition_number, entry.partition_number);
  }
  add_free(covered, limit, segments.empty() ? 0 : segments.back().slot);
  report_gaps(segments, extended_start);

  size_t primaries = 0;
  for (const DiskSegment& segment : segments) {
    if (segment.used && !segment.in_extended) ++primaries;
  }
  auto inside_extended = [&](const DiskSegment& segment) {
    return has_extended && segment.offset >= extended_start && segment.offset < extended_end;
  };
  // Logicals (in the extended partition or in a new one) need room for
  // their boot record in front.
  auto becomes_logical = [&](const DiskSegment& segment) {
    return inside_extended(segment) || (!has_extended && segment.slot >= 3);
  };
  auto room = [&](const DiskSegment& segment) {
    if (!becomes_logical(segment)) return segment.length;
    return segment.length > first_usable ? segment.length - first_usable : 0;
  };
  const DiskSegment* chosen = nullptr;
  for (const DiskSegment& segment : segments) {
    if (segment.used || room(segment) < size) continue;
    bool qualifies;
    if (primaries == 3) {
      qualifies = inside_extended(segment) || (!has_extended && segment.slot == 3);
    } else if (primaries < 3) {
      qualifies = true;
    } else {
      qualifies = inside_extended(segment);
    }
    if (qualifies) {
      chosen = &segment;
      break;
    }
  }
  if (chosen == nullptr) {
    log_error("unable to allocate partition offset, disk is too fragmented...");
    return -1;
  }
  insert_slot = chosen->slot;
  if (becomes_logical(*chosen)) {
    if (!has_extended) log_debug("provision space for extended MBR partition, adding {}", first_usable);
    const uint64_t offset = chosen->offset + first_usable;
    log_debug("available partition offset <{}>", offset);
    return static_cast<int64_t>(offset);
  }
  log_debug("available partition offset <{}>", chosen->offset);
  return static_cast<int64_t>(chosen->offset);
}

bool get_next_partition_offset(uint32_t disk_number, uint64_t size, int64_t& offset, std::error_code& error,
                               Clock& clock) {
  for (int attempt = 1;; ++attempt) {
    error = make_win32_error(0);
    offset = 0;
    log_debug("evaluating where next partition will start on disk: <{}> size {}", disk_number, size);
    const auto machine = platform::current_machine();
    std::unique_ptr<platform::DiskHandle> disk;
    platform::DriveLayoutInformationEx layout;
    int32_t code = machine->open_disk(platform::physical_drive_path(disk_number),
                                      platform::kGenericRead | platform::kGenericWrite, disk);
    if (code == 0) code = disk->get_drive_layout(kLayoutBufferBytes, layout);
    if (code != 0) {
      error = make_win32_error(code);
      log_error_code(code, "unable to read drive layout");
    } else {
      uint64_t length = 0;
      if (int32_t failed = disk->get_length(length)) {
        log_error_code(failed, "failed to get size info, disk {}", disk_number);
        throw std::runtime_error("failed to read disk size");
      }
      if (layout.partition_style == platform::kPartitionStyleGpt) {
        uint32_t max_number = 0;
        offset = find_gpt_partition_offset(layout, length, size, max_number);
      } else {
        platform::DiskGeometryEx geometry;
        const uint32_t sector_size =
            disk->get_geometry(geometry) == 0 && geometry.bytes_per_sector != 0 ? geometry.bytes_per_sector : 512;
        uint32_t max_number = 0;
        uint32_t slot = 0;
        bool extended = false;
        offset = find_mbr_partition_offset(layout, length, size, max_number, slot, extended, sector_size);
      }
      if (offset < 0) {
        log_error("unable to get next partition offset");
        error = make_win32_error(kErrorDiskTooFragmented);
      }
    }
    disk.reset();
    if (error) {
      log_info("waiting for retry, {}", error.value());
      clock.sleep_for(kRetryPause);
    }
    if (attempt == kAttempts || offset != 0) break;
  }
  return !error;
}

} // namespace virel
