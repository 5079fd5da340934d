#pragma once
// ImageToDiskRestorer: a RestoreVolume action's restore of one volume onto a
// physical disk, at the offset its AllocateVolume step reserved. Before the
// copy it refuses, without writing anything:
//   1359  no allocation is recorded under the action's allocateActionId
//   1110  the disk under the recorded number is not the disk the allocation
//         was made on (its identity: size with the GPT disk GUID or the MBR
//         signature; a document without one: the size of the plan's disk)
//   112   an image larger than the allocated space, which would run into
//         whatever follows it on the disk
// After the copy the disk's properties are updated (three tries, 3 s apart
// on the configuration's clock; a failure is logged, not returned), and with
// full validation the written range is checked against the plan.
//
// Made and run by the executor's restore_volume on the plan's thread;
// restore() is called once.

#include <memory>
#include <string>

#include "plan/restore_actions.h"
#include "restore/image_restorer.h"

namespace ImageRestoreLib {

class ImageToDiskRestorer final : public ImageRestorer {
public:
  ImageToDiskRestorer(ImageRestoreObserver progress, const RestoreVolumeAction& action,
                      const ActionExecutionInfoMap& execution_info,
                      std::shared_ptr<RestoreStateManagementConfig> config, int32_t validate);

  ActionResult restore();

  ImageRestoreAction& action() override { return action_; }
  const std::string& restore_plan_data() override { return action_.restore_plan_data; }
  bool is_disk_target() override { return true; }

protected:
  void validate_target(ImageRestoreError& result) override;
  void finish_target(ImageRestoreError& result) override;
  void prepare_target(ImageRestoreError& result) override;
  void check_target_room(uint64_t size, ImageRestoreError& result) override;

private:
  // The disk under the number is the allocation's disk: 0, 1110 or the
  // query's error, with result filled.
  bool check_disk(ImageRestoreError& result);

  // The plan's thread owns the action for the call; the restorer only moves
  // its state's counters (atomics).
  RestoreVolumeAction& action_;
  std::shared_ptr<const AllocateVolumeActionExecutionInfo> allocation_;
};

} // namespace ImageRestoreLib
