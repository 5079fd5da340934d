#pragma once
// What the builders and the restore page check and change about the target
// before a restore is planned:
//  - check_duplicate_partitions: a target disk already holding a partition
//    with the GUID of a partition being restored refuses the restore
//    (true: a duplicate, the builder fails), unless the restoration plan's
//    destructive plan formats that disk or deletes that partition's volume;
//  - find_format_disk_action: whether the destructive plan does so;
//  - update_job_layout: adds an ad-hoc partition and its volume to a job's
//    layout in the page's job list; false, with the job untouched, when the
//    job or its disk is not there.
// Run on the builder's (page's) thread; nothing is locked. The checks read
// the destructive plan's actions as they stand at the call.

#include <cstdint>
#include <string>
#include <vector>

#include "disk/storage_layout.h"
#include "plan/image_restore_plan.h"
#include "service/repository_models.h"

namespace ImageRestoreLib {

bool check_duplicate_partitions(const ImageRestorePlan& plan, const virel::StorageDisk& target_disk,
                                const virel::StorageDisk& source_disk);
bool check_duplicate_partitions(const ImageRestorePlan& plan, const virel::StorageDisk& target_disk,
                                const virel::StorageDiskVolume& source_volume);

bool find_format_disk_action(const ImageRestorePlan& plan, uint32_t disk_number,
                             const virel::StoragePartition& target_partition);

bool update_job_layout(std::vector<virel::PlanJob>& jobs, const std::string& job_id,
                       const virel::StoragePartition& partition, const virel::StorageDiskVolume& volume,
                       uint32_t disk_number);

} // namespace ImageRestoreLib
