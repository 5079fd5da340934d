/*
 * Gates the restore of a volume onto a disk: the copy itself is the inherited run(), and this code
 * decides whether it may start. The constructor hands the allocation looked up in the execution
 * info to the base class and copies the image's location from the action. restore() then goes from
 * the allocation test to a first progress call, the disk check and run(); the first step that
 * fails ends it with its own result.
 */
#include "restore/image_to_disk_restorer.h"

#include "common/logging.h"
#include "disk/disk_identity.h"
#include "platform/disk_device.h"
#include "platform/machine.h"
#include "platform/win_error.h"

namespace ImageRestoreLib {

ImageToDiskRestorer::ImageToDiskRestorer(ImageRestoreObserver progress, const RestoreVolumeAction& action,
                                         const ActionExecutionInfoMap& execution_info,
                                         std::shared_ptr<RestoreStateManagementConfig> config, int32_t validate)
    : DiskTargetRestorer(
          std::move(progress), execution_info, std::move(config), validate,
          find_execution_info<AllocateVolumeActionExecutionInfo>(execution_info, action.allocateActionId)),
      action_(const_cast<RestoreVolumeAction&>(action)) {
  nas_authentication_id = action_.nasAuthenticationId;
  nas_path = action_.nasPath;
  file_name = action_.fileName;
  // The progress call in restore() comes before run() sizes the image, so the total starts as the
  // allocated size.
  if (allocation_) action_.state.total_bytes = allocation_->size;
}

ActionResult ImageToDiskRestorer::restore() {
  if (!allocation_) {
    // Without the allocation there is no disk and no offset to write at.
    virel::log_error("no volume allocation is recorded for action [ {} ]", action_.allocateActionId);
    return ActionResult(false, ImageRestoreError(platform::kErrorInternalError,
                                                 fmt::format("no volume allocation is recorded for action [ {} ]",
                                                             action_.allocateActionId)));
  }
  // This flag is local to the one call: a stop set here returns kErrorCancelled before the disk is
  // even opened.
  std::atomic<bool> stop{false};
  report(ImageRestoreStep::ActionInProcess, stop);
  if (stop)
    return ActionResult(false,
                        ImageRestoreError(platform::kErrorCancelled, "the restore operation has been interrupted"));
  ImageRestoreError disk;
  if (!check_disk(disk)) return ActionResult(false, disk);
  return run();
}

// Dereferences allocation_ untested, so it must run after restore()'s null test. The handle is
// read-only and released on return, before run() starts.
bool ImageToDiskRestorer::check_disk(ImageRestoreError& result) {
  std::unique_ptr<platform::DiskHandle> handle;
  if (int32_t error = platform::current_machine()->open_disk(target_path, platform::kGenericRead, handle)) {
    virel::log_error("unable to open {} to check its identity", target_path);
    result = ImageRestoreError(error, "unable to open drive");
    return false;
  }
  int32_t error = 0;
  if (allocation_->disk_identity) {
    error = virel::check_disk_identity(*handle, allocation_->disk_number, allocation_->disk_identity);
  } else if (action_.targetDisk.size != 0) {
    // An older document: only the plan's disk size can be compared.
    uint64_t length = 0;
    // A failed length query keeps its own error code; only a length that was read and differs
    // becomes 1110. With a planned size of 0 this branch is skipped and error stays 0.
    error = handle->get_length(length);
    if (error == 0 && length != action_.targetDisk.size) {
      virel::log_error("disk {} is not the disk expected: found size {}, expected {}", allocation_->disk_number, length,
                       action_.targetDisk.size);
      error = virel::kErrorMediaChanged;
    }
  }
  if (error != 0) {
    result = ImageRestoreError(
        error, fmt::format("disk {} is not the disk the volume was allocated on", allocation_->disk_number));
    return false;
  }
  return true;
}

} // namespace ImageRestoreLib
