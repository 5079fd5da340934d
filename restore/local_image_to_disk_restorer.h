#pragma once
// LocalImageToDiskRestorer: a RestoreVolumeFromLocal action's restore of a
// volume downloaded earlier as a VHDX file (restore/
// plan_image_restorer_local_vhdx.h) onto a physical disk, at the offset its
// AllocateVolume step reserved, through the image restorer's tasks (the
// steps around the copy: restore/disk_target_restorer.h).
//
// Before anything is written, restore() opens the disk for writing (a
// failure logs "failed to open volume" and raises std::runtime_error with
// that text), checks that it is the disk the allocation was made on (its
// error, "failed to open volume") and that the offset can be reached (the
// error or 25, "failed to seek on disk"), then opens the backup file (1359
// with the plan restorer's messages) and checks that the volume fits the
// allocation (112).
//
// A restore that is not resumed counts bytes_written from 0; a resumed one
// starts at the action's staked offset, as every image restore does.
// Progress: the image restorer's every 2 s, and one ActionInProcess event at
// the end with the default record, or with 1003 when the copy ended short
// (after the line "did not restore all data (...)"). Results, besides those
// above and the image restorer's:
//   0     done; a failed properties update after the copy still succeeds,
//         its error in the record ("failed to update disk properties")
//   1223  "the restore was stopped"
//   1359  "error reading backed up GPT data partition": reads kept failing
//   1003  "Operation completed with errors", unsuccessful: the data ended
//         before the partition did
//   the disk's error with "failed to write to volume" or "failed to flush
//   data to volume" once a task's writes or flushes kept failing.
//
// Made and run by the executor's restore_volume_from_local on the plan's
// thread; restore() is called once.

#include <memory>
#include <string>

#include "plan/restore_actions.h"
#include "restore/disk_target_restorer.h"

namespace ImageRestoreLib {

class PlanImageRestorerLocalVhdx;

class LocalImageToDiskRestorer final : public DiskTargetRestorer {
public:
  // allocation: the record under the action's allocate_action_id, not null.
  LocalImageToDiskRestorer(ImageRestoreObserver progress, RestoreVolumeFromLocalAction& action,
                           std::shared_ptr<const AllocateVolumeActionExecutionInfo> allocation,
                           const ActionExecutionInfoMap& execution_info,
                           std::shared_ptr<RestoreStateManagementConfig> config);

  ActionResult restore();

  ImageRestoreAction& action() override { return action_; }
  const std::string& restore_plan_data() override { return no_plan_data_; }

protected:
  const char* write_failed_text() const override { return "failed to write to volume"; }

private:
  // The disk checks before the copy; nothing is written.
  ActionResult check_disk();
  // The end of a copy that did not complete.
  ActionResult failed(const ActionResult& result, const PlanImageRestorerLocalVhdx& source);
  // The copy ended short: said in the log and to the observer.
  void report_incomplete();

  // The plan's thread owns the action for the call; the restorer only moves
  // its state's counters (atomics).
  RestoreVolumeFromLocalAction& action_;
  const std::string no_plan_data_;
};

} // namespace ImageRestoreLib
