#include "restore/image_to_disk_restorer.h"

#include <chrono>
#include <istream>

#include "common/logging.h"
#include "disk/disk_identity.h"
#include "platform/disk_device.h"
#include "platform/machine.h"
#include "restore/reader_streambuf.h"
#include "restore/restore_target.h"
#include "storage/device_reader.h"

namespace ImageRestoreLib {

namespace {

constexpr int32_t kNotEnoughSpace = 112;
constexpr int32_t kInterrupted = 1223;
constexpr int32_t kInternalError = 1359;
constexpr int32_t kRestoreOrValidationFailed = 1006;
constexpr int kPropertiesUpdateTries = 3;
constexpr auto kPropertiesUpdatePause = std::chrono::seconds(3);

} // namespace

ImageToDiskRestorer::ImageToDiskRestorer(ImageRestoreObserver progress, const RestoreVolumeAction& action,
                                         const ActionExecutionInfoMap& execution_info,
                                         std::shared_ptr<RestoreStateManagementConfig> config, int32_t validate)
    : ImageRestorer(std::move(progress), execution_info, std::move(config), validate),
      action_(const_cast<RestoreVolumeAction&>(action)) {
  nas_authentication_id = action_.nasAuthenticationId;
  nas_path = action_.nasPath;
  file_name = action_.fileName;
  allocation_ = find_execution_info<AllocateVolumeActionExecutionInfo>(execution_info, action_.allocateActionId);
  if (allocation_) {
    target_path = platform::physical_drive_path(allocation_->disk_number);
    target_offset = allocation_->offset;
    action_.state.total_bytes = allocation_->size;
  }
}

ActionResult ImageToDiskRestorer::restore() {
  if (!allocation_) {
    // Without the allocation there is no disk and no offset to write at.
    virel::log_error("no volume allocation is recorded for action [ {} ]", action_.allocateActionId);
    return ActionResult(
        false, ImageRestoreError(kInternalError, fmt::format("no volume allocation is recorded for action [ {} ]",
                                                             action_.allocateActionId)));
  }
  std::atomic<bool> stop{false};
  report(ImageRestoreStep::ActionInProcess, stop);
  if (stop) return ActionResult(false, ImageRestoreError(kInterrupted, "the restore operation has been interrupted"));
  ImageRestoreError disk;
  if (!check_disk(disk)) return ActionResult(false, disk);
  return run();
}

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

void ImageToDiskRestorer::check_target_room(uint64_t size, ImageRestoreError& result) {
  if (size <= allocation_->size) return;
  virel::log_error("the image of {} bytes does not fit the {} bytes allocated for it", size, allocation_->size);
  result = ImageRestoreError(kNotEnoughSpace, fmt::format("the image of {} bytes does not fit the {} bytes allocated "
                                                          "for it",
                                                          size, allocation_->size));
}

void ImageToDiskRestorer::prepare_target(ImageRestoreError& result) { result = ImageRestoreError(); }

void ImageToDiskRestorer::finish_target(ImageRestoreError& result) {
  virel::log_info("updating device properties.");
  std::unique_ptr<RestoreTarget> target;
  if (int32_t error = RestoreTarget::open(target_path, platform::kGenericWrite, false, false, target)) {
    result = ImageRestoreError(error, "failed to update device properties");
    return;
  }
  virel::Clock& clock = config ? config->clock() : virel::system_clock();
  for (int attempt = 1; attempt <= kPropertiesUpdateTries; ++attempt) {
    if (target->update_properties() == 0) break;
    virel::log_error("Failed to update disk properties. retry...");
    if (attempt < kPropertiesUpdateTries) clock.sleep_for(kPropertiesUpdatePause);
  }
  result = ImageRestoreError();
}

void ImageToDiskRestorer::validate_target(ImageRestoreError& result) {
  result = ImageRestoreError();
  if (!full_validation_enabled()) return;
  virel::log_info("performing full validation");
  auto device = virel::create_device_reader(target_path, target_offset, std::nullopt, virel::DeviceReaderOptions{});
  if (!device.has_value()) {
    result = ImageRestoreError(device.error().value(), "failed to validate restored data");
    return;
  }
  ReaderStreamBuf buffer(std::move(device).value());
  std::istream stream(&buffer);
  if (auto error = plan_restorer_->validate_data(stream)) {
    result = ImageRestoreError(kRestoreOrValidationFailed, *error);
  }
}

} // namespace ImageRestoreLib
