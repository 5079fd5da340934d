#pragma once
// ImageToDiskRestorer: a RestoreVolume action's restore of one volume onto a
// physical disk, at the offset its AllocateVolume step reserved (the steps
// around the copy: restore/disk_target_restorer.h). Before the copy it
// refuses, without writing anything:
//   1359  no allocation is recorded under the action's allocateActionId
//   1110  the disk under the recorded number is not the disk the allocation
//         was made on (its identity: size with the GPT disk GUID or the MBR
//         signature; a document without one: the size of the plan's disk)
//   112   an image larger than the allocated space
//
// Made and run by the executor's restore_volume on the plan's thread;
// restore() is called once.

#include <memory>
#include <string>

#include "plan/restore_actions.h"
#include "restore/disk_target_restorer.h"

namespace ImageRestoreLib {

class ImageToDiskRestorer final : public DiskTargetRestorer {
public:
  ImageToDiskRestorer(ImageRestoreObserver progress, const RestoreVolumeAction& action,
                      const ActionExecutionInfoMap& execution_info,
                      std::shared_ptr<RestoreStateManagementConfig> config, int32_t validate);

  ActionResult restore();

  ImageRestoreAction& action() override { return action_; }
  const std::string& restore_plan_data() override { return action_.restore_plan_data; }

private:
  // The disk under the number is the allocation's disk: 0, 1110 or the
  // query's error, with result filled.
  bool check_disk(ImageRestoreError& result);

  // The plan's thread owns the action for the call; the restorer only moves
  // its state's counters (atomics).
  RestoreVolumeAction& action_;
};

} // namespace ImageRestoreLib
