/*
 * Routes an action to the operation for its kind: the type number picks the case, and the action
 * is cast to the class that the operation takes. Nothing is kept between calls.
 */
#include "plan/image_action_executor.h"

#include "common/logging.h"

namespace ImageRestoreLib {

ImageRestoreError not_implemented_result() { return ImageRestoreError(1, "Not implemented"); }

ImageRestoreError completed_with_errors_result() { return ImageRestoreError(1003, "Operation completed with errors"); }

ActionResult IImageActionExecutor::execute(ImageRestoreObserver progress, ImageRestoreAction& action, Config config,
                                           bool validate) {
  using Type = ImageRestoreActionType;
  // There is no default: a kind added to the enum without a case here leaves the switch and counts
  // as a success with nothing done.
  switch (action.type) {
    // type is a public field that from_json overwrites, so it can disagree with the object's
    // class. The reference cast then throws before the operation is entered, where a static_cast
    // would let it run on the wrong class.
    case Type::DeleteVolume: return delete_volume(progress, dynamic_cast<DeleteVolumeAction&>(action));
    case Type::RestoreVolume:
      return restore_volume(progress, dynamic_cast<RestoreVolumeAction&>(action), config, validate);
    case Type::FormatDisk: return format_disk(progress, dynamic_cast<FormatDiskAction&>(action));
    // No validate is passed: a download carries its own flag, which the plan's tolerate_failure
    // also reads.
    case Type::DownloadFile: return download_file(progress, dynamic_cast<DownloadFileAction&>(action), config);
    case Type::CreateVolume: return create_volume(progress, dynamic_cast<CreateVolumeAction&>(action));
    case Type::RestoreVolumeFromLocal:
      return restore_volume_from_local(progress, dynamic_cast<RestoreVolumeFromLocalAction&>(action), config, validate);
    case Type::AllocateVolume: return allocate_volume(progress, dynamic_cast<AllocateVolumeAction&>(action));
    case Type::AdjustBCD: return adjust_bcd(progress, dynamic_cast<AdjustBCDAction&>(action));
    case Type::AuthorizeNAS: return authorize_nas(progress, dynamic_cast<AuthorizeNASAction&>(action));
    case Type::CompressFolder: return compress_folder(progress, dynamic_cast<CompressFolderAction&>(action));
    case Type::ConfigurePemvoAgent: return configure_agent(progress, dynamic_cast<ConfigurePemvoAgentAction&>(action));
    case Type::CheckFreeSpace: return check_free_space(progress, dynamic_cast<CheckFreeSpaceAction&>(action), config);
    case Type::None: virel::log_error("No action executed."); return ActionResult(false, not_implemented_result());
  }
  // A number from a newer document: nothing to do for it.
  return ActionResult(true, ImageRestoreError());
}

} // namespace ImageRestoreLib
