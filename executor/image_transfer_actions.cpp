// The executor's restore, download and free-space operations: they hand
// the image data to the restorers and keep one file restorer per
// DownloadFile action, so that the free-space check and the download size
// and read the image through the same plan restorer.
#include <cmath>
#include <memory>

#include "common/logging.h"
#include "common/text.h"
#include "disk/disk_free_space.h"
#include "executor/windows_action_executor.h"
#include "plan/image_restore_plan.h"
#include "platform/win_error.h"
#include "restore/image_to_disk_restorer.h"
#include "restore/image_to_file_restorer.h"
#include "restore/local_image_to_disk_restorer.h"

namespace ImageRestoreLib {

namespace {

// Room for the archive that is packed from the downloaded files afterwards.
constexpr double kArchiveSpaceFactor = 2.05;

} // namespace

uint64_t free_space_needed(uint64_t image_bytes, bool archive) {
  if (!archive) return image_bytes;
  return static_cast<uint64_t>(static_cast<double>(image_bytes) * kArchiveSpaceFactor);
}

ActionResult WindowsActionExecutor::restore_volume(ImageRestoreObserver progress, const RestoreVolumeAction& action,
                                                   Config config, bool validate) {
  ImageToDiskRestorer restorer(std::move(progress), action, records_, std::move(config), validate ? 1 : 0);
  return restorer.restore();
}

ActionResult WindowsActionExecutor::restore_volume_from_local(ImageRestoreObserver progress,
                                                              const RestoreVolumeFromLocalAction& action, Config config,
                                                              bool) {
  ImageRestoreError missing;
  auto allocation = required_allocation(action.allocate_action_id, missing);
  if (allocation == nullptr) return ActionResult(false, missing);
  // A caller without a configuration gets the defaults, its pauses on the
  // executor's clock.
  if (!config) config = std::make_shared<RestoreStateManagementConfig>(clock_);
  // The dispatcher hands over the plan's own action; its counters are the
  // progress the plan document keeps.
  LocalImageToDiskRestorer restorer(std::move(progress), const_cast<RestoreVolumeFromLocalAction&>(action),
                                    std::move(allocation), records_, std::move(config));
  return restorer.restore();
}

FileRestorerResult make_file_restorer(DownloadFileAction& action, ImageRestoreObserver progress,
                                      const ActionExecutionInfoMap& records,
                                      std::shared_ptr<RestoreStateManagementConfig> config) {
  if (action.file_restorer) return FileRestorerResult{ImageRestoreError(), action.file_restorer};
  auto restorer = std::make_shared<ImageToFileRestorer>(std::move(progress), action, records, std::move(config),
                                                        action.validate ? 1 : 0);
  ActionResult created = restorer->create_plan_restorer();
  if (!created.succeeded) return FileRestorerResult{created, nullptr};
  action.file_restorer = restorer;
  return FileRestorerResult{ImageRestoreError(), restorer};
}

ActionResult WindowsActionExecutor::download_file(ImageRestoreObserver progress, DownloadFileAction& action,
                                                  Config config) {
  FileRestorerResult prepared = make_file_restorer(action, std::move(progress), records_, std::move(config));
  if (!prepared.restorer) return ActionResult(false, prepared.error);
  return prepared.restorer->restore();
}

ActionResult WindowsActionExecutor::check_free_space(ImageRestoreObserver progress, const CheckFreeSpaceAction& action,
                                                     Config config) {
  const std::string path = virel::to_utf8(action.download_path);
  uint64_t total = 0, free = 0, code = 0;
  if (!virel::disk_free_space(path, total, free, code) || free == 0) {
    // A destination that cannot be measured never stops a download.
    virel::log_warning("failed to get free disk space for path '{}'", path);
    return ActionResult(true, ImageRestoreError());
  }
  uint64_t required = 0;
  if (action.plan != nullptr) {
    for (const auto& planned : action.plan->get_actions()) {
      auto* download = dynamic_cast<DownloadFileAction*>(planned.get());
      if (download == nullptr) continue;
      FileRestorerResult prepared = make_file_restorer(*download, progress, records_, config);
      if (!prepared.restorer) return ActionResult(false, prepared.error);
      download->checked_size.store(prepared.restorer->image_size());
      required += prepared.restorer->image_size();
    }
  }
  virel::log_debug("Calculated {} bytes required for restore of raw data", required);
  required = free_space_needed(required, action.create_pva_archive);
  virel::log_info("Disk {} has {} bytes of free disk space, {} bytes of free disk space is needed to restore files",
                  path, free, required);
  if (free < required) {
    virel::log_error("Destination does not have enough free space to accommodate the request");
    return ActionResult(false, ImageRestoreError(platform::kErrorDiskFull,
                                                 "Destination does not have enough free space to accommodate the "
                                                 "request"));
  }
  return ActionResult(true, ImageRestoreError());
}

} // namespace ImageRestoreLib
