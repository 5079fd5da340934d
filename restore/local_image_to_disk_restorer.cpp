/*
 * Copies a volume held in a local VHDX file onto a physical disk. restore() first lets
 * check_disk() test the disk and the offset without writing, then opens the backup file and hands
 * it to plan_restorer_ before the inherited run() does the copy. total_bytes is taken from the
 * opened backup, so that step has to come before run() too. When run() fails, failed() picks the
 * result to report from the abandoned task's error and the source's own read failure.
 */
#include "restore/local_image_to_disk_restorer.h"

#include <stdexcept>

#include "common/logging.h"
#include "common/text.h"
#include "disk/disk_identity.h"
#include "plan/image_action_executor.h"
#include "platform/disk_device.h"
#include "platform/machine.h"
#include "platform/win_error.h"
#include "restore/plan_image_restorer_local_vhdx.h"

namespace ImageRestoreLib {

namespace {

constexpr int32_t kImageIncomplete = 24;

ActionResult failure(int32_t code, const std::string& message) {
  return ActionResult(false, ImageRestoreError(code, message));
}

} // namespace

LocalImageToDiskRestorer::LocalImageToDiskRestorer(ImageRestoreObserver progress, RestoreVolumeFromLocalAction& action,
                                                   std::shared_ptr<const AllocateVolumeActionExecutionInfo> allocation,
                                                   const ActionExecutionInfoMap& execution_info,
                                                   std::shared_ptr<RestoreStateManagementConfig> config)
    // The action's validate flag is not this restore's: a full validation
    // runs only when its marker file asks for one.
    : DiskTargetRestorer(std::move(progress), execution_info, std::move(config), 0, std::move(allocation)),
      action_(action) {
  file_name = virel::to_utf8(action_.backup_filepath);
}

ActionResult LocalImageToDiskRestorer::check_disk() {
  // The handle is local to this check, so it is gone before the copy starts.
  std::unique_ptr<platform::DiskHandle> disk;
  if (int32_t error =
          platform::current_machine()->open_disk(target_path, platform::kGenericRead | platform::kGenericWrite, disk)) {
    virel::log_error_code(error, "failed to open volume");
    throw std::runtime_error("failed to open volume");
  }
  // The offset was found on one disk; a plan resumed after a restart may
  // find another disk under the number.
  if (int32_t error = virel::check_disk_identity(*disk, allocation_->disk_number, allocation_->disk_identity)) {
    return failure(error, "failed to open volume");
  }
  uint64_t reached = 0;
  const int32_t seek_error = disk->seek(target_offset, reached);
  if (seek_error != 0 || reached != target_offset) {
    // A seek can return 0 and still end elsewhere: with target_offset 1048576 and reached 0,
    // seek_error is 0 and kErrorSeek is used, since a code of 0 would read as no error.
    const int32_t code = seek_error != 0 ? seek_error : platform::kErrorSeek;
    virel::log_error_code(code, "failed to seek to {}", target_offset);
    return failure(code, "failed to seek on disk");
  }
  return ActionResult(true, ImageRestoreError());
}

ActionResult LocalImageToDiskRestorer::restore() {
  const ActionResult disk = check_disk();
  if (!disk.succeeded) return disk;

  auto owned = std::make_unique<PlanImageRestorerLocalVhdx>();
  // The reference stays good after the move below, because moving a unique_ptr changes the owner
  // and not the object. failed() needs the concrete type for read_failure().
  PlanImageRestorerLocalVhdx& source = *owned;
  const ImageRestoreError opened = source.open(file_name);
  if (opened.code != 0) return ActionResult(false, opened);
  plan_restorer_ = std::move(owned);

  ImageRestoreActionState& state = action_.state;
  state.total_bytes = source.data_length();
  // A copy that starts over counts its own bytes only.
  if (!state.resumed) state.bytes_written = 0;

  ActionResult result = run();
  if (!result.succeeded) return failed(result, source);
  if (progress)
    progress(action_, ImageRestoreStep::ActionInProcess, ImageRestoreError(), std::string(), abort, nullptr);
  if (properties_error != 0)
    return ActionResult(true, ImageRestoreError(properties_error, "failed to update disk properties"));
  return result;
}

ActionResult LocalImageToDiskRestorer::failed(const ActionResult& result, const PlanImageRestorerLocalVhdx& source) {
  // Tested first, so a stop is reported as a stop even when a task also left an abandoned result.
  if (result.code == platform::kErrorCancelled) {
    report_incomplete();
    return failure(platform::kErrorCancelled, "the restore was stopped");
  }
  const std::optional<ImageRestoreError> abandoned = abandoned_task_result();
  // Only code 24 goes on to the lines below. With no abandoned task, run()'s own result stands;
  // with one that carries, say, 112, that error is returned as it is.
  if (!abandoned || abandoned->code != kImageIncomplete) return abandoned ? ActionResult(false, *abandoned) : result;
  // A task that kept ending short: its reads failed, or the data ended.
  if (const std::optional<std::string> read = source.read_failure()) {
    virel::log_error("error reading backed up GPT data partition: {}", *read);
    return failure(platform::kErrorInternalError, "error reading backed up GPT data partition");
  }
  report_incomplete();
  return ActionResult(false, completed_with_errors_result());
}

// restore() returns before its own closing progress event when the copy fails, so this event takes
// its place. failed() does not send it for read failures or for other task errors.
void LocalImageToDiskRestorer::report_incomplete() {
  virel::log_error("did not restore all data ({})", action_.type);
  if (progress)
    progress(action_, ImageRestoreStep::ActionInProcess, completed_with_errors_result(), std::string(), abort, nullptr);
}

} // namespace ImageRestoreLib
