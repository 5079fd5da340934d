/*
 * Looks for GUID clashes between what a restore would bring and what the target disk holds, and
 * adds partitions to a job's stored layout. Both duplicate checks end in target_holds_guid, which
 * asks find_format_disk_action whether the destructive plan will remove the entry anyway. The
 * layout update stands apart: it edits a copy and puts it back as its last step.
 */
#include "plan/destination_checks.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/logging.h"
#include "disk/layout_json.h"
#include "disk/layout_queries.h"
#include "plan/disk_actions.h"

namespace ImageRestoreLib {
namespace {

// Compares GUIDs as exact text, so both sides must use the same letter case and braces. A match
// that the destructive plan removes is passed over and the search goes on.
bool target_holds_guid(const ImageRestorePlan& plan, const virel::StorageDisk& target_disk, const std::string& guid) {
  // MBR entries carry no GUID: an empty one matches nothing.
  if (guid.empty()) return false;
  for (const auto& partition : target_disk.partitions) {
    if (partition.guid != guid || find_format_disk_action(plan, target_disk.disk_number, partition)) continue;
    virel::log_info("Duplicate partition entry found in destination disk for GUID [ {} ]", guid);
    return true;
  }
  return false;
}

// A volume id names its partition by the braced GUID inside it: the model's
// ids end with a backslash that partition GUIDs lack.
std::string volume_partition_guid(const virel::StorageDiskVolume& volume) {
  return std::string(virel::braced_part(volume.id));
}

// Only the first extent counts; a volume without extents yields 0 and so sorts to the front.
uint64_t first_extent_offset(const virel::StorageDiskVolume& volume) {
  return volume.disk_extents.empty() ? 0 : volume.disk_extents.front().start_offset;
}

std::string compact(const virel::StorageLayout& layout) {
  nlohmann::json json;
  virel::to_json(json, layout);
  return json.dump();
}

} // namespace

bool check_duplicate_partitions(const ImageRestorePlan& plan, const virel::StorageDisk& target_disk,
                                const virel::StorageDisk& source_disk) {
  if (target_disk.partitions.empty()) return false;
  for (const auto& source : source_disk.partitions)
    if (target_holds_guid(plan, target_disk, source.guid)) return true;
  return false;
}

bool check_duplicate_partitions(const ImageRestorePlan& plan, const virel::StorageDisk& target_disk,
                                const virel::StorageDiskVolume& source_volume) {
  if (target_disk.partitions.empty()) return false;
  return target_holds_guid(plan, target_disk, volume_partition_guid(source_volume));
}

bool find_format_disk_action(const ImageRestorePlan& plan, uint32_t disk_number,
                             const virel::StoragePartition& target_partition) {
  // Without a destructive plan nothing gets removed, so a matching GUID stays a duplicate.
  if (plan.destructive_plan == nullptr) return false;
  for (const auto& action : plan.destructive_plan->actions) {
    if (const auto* deletion = dynamic_cast<const DeleteVolumeAction*>(action.get())) {
      // A deletion covers just one partition, so disk number and GUID must both match. The empty
      // test keeps an MBR partition from matching a volume id that yields no GUID.
      if (deletion->target_disk.disk_number == disk_number && !target_partition.guid.empty() &&
          volume_partition_guid(deletion->volume_to_remove) == target_partition.guid)
        return true;
    } else if (const auto* format = dynamic_cast<const FormatDiskAction*>(action.get())) {
      // A format concerns the whole disk, so the partition itself is not looked at.
      if (format->target_disk.disk_number == disk_number) {
        virel::log_info("Found format disk action for disk number: {}", disk_number);
        return true;
      }
    }
  }
  return false;
}

bool update_job_layout(std::vector<virel::PlanJob>& jobs, const std::string& job_id,
                       const virel::StoragePartition& partition, const virel::StorageDiskVolume& volume,
                       uint32_t disk_number) {
  const auto job = std::find_if(jobs.begin(), jobs.end(), [&](const auto& j) { return j.id == job_id; });
  if (job == jobs.end()) {
    virel::log_error("Unable to locate job id for disk [ {} ]", disk_number);
    virel::log_error("Failed to add partition to job layout");
    return false;
  }
  // Working on a copy leaves the job as it was if the disk is not found or something throws.
  virel::StorageLayout layout = job->layout;
  const auto disk = std::find_if(layout.physical_disks.begin(), layout.physical_disks.end(),
                                 [&](const auto& d) { return d.disk_number == disk_number; });
  if (disk == layout.physical_disks.end()) {
    virel::log_error("Unable to locate disk layout for disk [ {} ]", disk_number);
    virel::log_error("Failed to add partition to job layout");
    return false;
  }
  uint32_t number = 0;
  // Existing partitions are renumbered from 1 in list order before the new one joins, which keeps
  // the number the caller gave it: 1, 3, 4 become 1, 2, 3, and a new number 4 then sorts last.
  for (auto& existing : disk->partitions) existing.number = ++number;
  disk->partitions.push_back(partition);
  ++disk->partitions_count;
  layout.volumes.push_back(volume);
  std::stable_sort(disk->partitions.begin(), disk->partitions.end(),
                   [](const auto& a, const auto& b) { return a.number < b.number; });
  std::stable_sort(layout.volumes.begin(), layout.volumes.end(),
                   [](const auto& a, const auto& b) { return first_extent_offset(a) < first_extent_offset(b); });
  // Logged before the move, while the job still holds the old layout and `layout` the new one.
  virel::log_info("Updated the job layout.\nBefore:\n{}\nAfter:\n{}", compact(job->layout), compact(layout));
  job->layout = std::move(layout);
  return true;
}

} // namespace ImageRestoreLib
