#include "disk/partition_deletion.h"

#include <chrono>
#include <memory>

#include "common/guid.h"
#include "common/logging.h"
#include "common/win32_category.h"
#include "disk/drive_layout_change.h"
#include "disk/drive_layout_trace.h"
#include "platform/disk_device.h"
#include "platform/machine.h"

namespace virel {

bool delete_partition(uint32_t disk_number, const StoragePartition& partition, std::error_code& error,
                      const std::optional<DiskIdentity>& expected, Clock& clock) {
  const std::unique_ptr<platform::DiskHandle> disk = open_disk_for_change(disk_number, expected, clock, error);
  if (!disk) return false;
  platform::DriveLayoutInformationEx layout;
  if (int32_t read = disk->get_drive_layout(kLayoutBufferBytes, layout)) {
    log_error_code(read, "unable to read drive layout");
    error = make_win32_error(read);
    return false;
  }
  trace_drive_layout(layout);
  log_debug("PartitionCount before: [ {} ]", layout.partition_entry.size());

  const GUID id = parse_guid(partition.guid);
  if (is_nil(id)) {
    log_error("Unable to parse partition GUID [ {} ]", partition.guid);
    error = make_win32_error(kErrorNoGuidTranslation);
    return false;
  }
  auto& entries = layout.partition_entry;
  const bool gpt = layout.partition_style == platform::kPartitionStyleGpt;
  size_t found = entries.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    const bool match = gpt ? entry.gpt.partition_id == id
                           : entry.partition_length == static_cast<int64_t>(partition.length) &&
                                 static_cast<int64_t>(entry.partition_style) == partition.style &&
                                 entry.starting_offset == static_cast<int64_t>(partition.start_offset) &&
                                 entry.partition_number == partition.number;
    if (match) {
      found = i;
      break;
    }
  }
  if (found == entries.size()) {
    log_error("Unable to find partition [ {} ]", partition.guid);
    error = make_win32_error(kErrorNoVolumeId);
    return false;
  }
  if (gpt) {
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(found));
  } else {
    entries[found].mbr.partition_type = 0;
    entries[found].rewrite_partition = true;
    entries.resize(((entries.size() - 1) & ~size_t{3}) + 4);
  }

  return apply_drive_layout(*disk, layout, error);
}

} // namespace virel
