#pragma once
// The builders that turn the restore page's mapping of backed-up volumes onto
// local disks into plans. Each appends, for one source disk or one source
// volume, the chain AllocateVolume -> restore action -> CreateVolume per
// volume (linked by action ids), then the agent and boot steps that work on
// the created volumes; the delete and ad-hoc boot builders append one step.
//
// Call them on a restoration plan whose destructive_plan already holds the
// DeleteVolume and FormatDisk steps: the duplicate-partition check and the
// space check read it. The space check is a dry run of the placement search
// over the target as both plans will leave it (plan/target_space_check.h),
// so a plan that would run out of room fails here, before anything runs.
//
// Builders only append: a failed one leaves the actions appended before the
// failure in the plan, and the page must not run it. The NAS source step
// may set the plan's nas_auth_failed. A layout that cannot be copied throws
// std::runtime_error; everything else is a false or failure result with an
// error log line. Run on the page's thread; nothing is locked.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "disk/storage_layout.h"
#include "plan/disk_actions.h"
#include "plan/image_restore_plan.h"
#include "service/repository_models.h"

namespace ImageRestoreLib {

struct VolumePlanResult {
  int32_t style = -1; // the volume's partition style (else the target's); -1 on failure
  bool windows_disk = false;
  bool boot = false;                                        // its partition is a boot or EFI system partition
  std::shared_ptr<CreateVolumeAction> create_volume_action; // null on failure
};

bool build_streaming_disk_to_disk_plan(ImageRestorePlan& plan, std::vector<virel::StorageDiskVolume>& volumes,
                                       const virel::StorageLayout& source_layout, const virel::StorageDisk& source_disk,
                                       const virel::StorageDisk& target_disk, const std::string& file_name,
                                       const std::string& restore_plan_data, const std::string& machine_uuid,
                                       bool without_restore, const virel::BackupNetworkStorage& nas_storage,
                                       bool validate);

bool build_local_disk_to_disk_plan(ImageRestorePlan& plan, std::vector<virel::StorageDiskVolume>& volumes,
                                   const virel::StorageLayout& source_layout, const virel::StorageDisk& source_disk,
                                   const virel::StorageDisk& target_disk, const std::string& backup_folder,
                                   const std::string& machine_uuid, bool validate);

VolumePlanResult build_single_volume_plan(ImageRestorePlan& plan, const virel::StorageDisk& target_disk,
                                          const virel::StorageDiskVolume& source_volume, const std::string& file_name,
                                          const std::string& restore_plan_data,
                                          const virel::StorageLayout& source_layout, const std::string& machine_uuid,
                                          bool without_restore, const virel::BackupNetworkStorage& nas_storage,
                                          bool validate);

VolumePlanResult build_local_volume_plan(ImageRestorePlan& plan, const virel::StorageDisk& target_disk,
                                         const virel::StorageDiskVolume& source_volume,
                                         const virel::StorageLayout& source_layout, const std::string& backup_folder,
                                         const std::string& machine_uuid, bool validate);

bool build_delete_volumes_plan(ImageRestorePlan& plan, const virel::StorageDisk& target_disk,
                               const virel::StorageDiskVolume& volume);

void build_adhoc_bcd_step(ImageRestorePlan& plan, const std::string& boot_create_volume_action_id,
                          const std::string& windows_create_volume_action_id, int32_t style,
                          const std::string& boot_volume_uuid, const std::string& os_volume_uuid);

} // namespace ImageRestoreLib
