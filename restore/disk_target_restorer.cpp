/*
 * Supplies the disk-specific steps that run around the copy of an image into an allocated range of
 * a physical disk. The constructor turns the allocation record into the target path and offset;
 * the room check, the property update and the read-back check then work from these. Each step
 * reports through its result argument, where a default-constructed error means success.
 */
#include "restore/disk_target_restorer.h"

#include <chrono>
#include <istream>

#include "common/logging.h"
#include "platform/disk_device.h"
#include "platform/win_error.h"
#include "restore/reader_streambuf.h"
#include "restore/restore_target.h"
#include "storage/device_reader.h"

namespace ImageRestoreLib {

namespace {

constexpr int32_t kRestoreOrValidationFailed = 1006;
constexpr int kPropertiesUpdateTries = 3;
constexpr auto kPropertiesUpdatePause = std::chrono::seconds(3);

} // namespace

DiskTargetRestorer::DiskTargetRestorer(ImageRestoreObserver progress, const ActionExecutionInfoMap& execution_info,
                                       std::shared_ptr<RestoreStateManagementConfig> config, int32_t validate,
                                       std::shared_ptr<const AllocateVolumeActionExecutionInfo> allocation)
    : ImageRestorer(std::move(progress), execution_info, std::move(config), validate),
      allocation_(std::move(allocation)) {
  // Without an allocation the target path and offset keep the values the base class gave them.
  if (!allocation_) return;
  target_path = platform::physical_drive_path(allocation_->disk_number);
  target_offset = allocation_->offset;
}

void DiskTargetRestorer::check_target_room(uint64_t size, ImageRestoreError& result) {
  // Needs a non-null allocation_. An exact fit passes, and result is then left as the caller set
  // it.
  if (size <= allocation_->size) return;
  virel::log_error("the image of {} bytes does not fit the {} bytes allocated for it", size, allocation_->size);
  result = ImageRestoreError(platform::kErrorDiskFull,
                             fmt::format("the image of {} bytes does not fit the {} bytes allocated "
                                         "for it",
                                         size, allocation_->size));
}

void DiskTargetRestorer::prepare_target(ImageRestoreError& result) { result = ImageRestoreError(); }

void DiskTargetRestorer::finish_target(ImageRestoreError& result) {
  virel::log_info("updating device properties.");
  std::unique_ptr<RestoreTarget> target;
  // Failing to open the disk is returned as an error, unlike a failed update below.
  if (int32_t error = RestoreTarget::open(target_path, platform::kGenericWrite, false, false, target)) {
    result = ImageRestoreError(error, "failed to update device properties");
    return;
  }
  virel::Clock& clock = config ? config->clock() : virel::system_clock();
  for (int attempt = 1; attempt <= kPropertiesUpdateTries; ++attempt) {
    // Each try overwrites the last error, so a success on the second try leaves 0.
    properties_error = target->update_properties();
    if (properties_error == 0) break;
    virel::log_error("Failed to update disk properties. retry...");
    // The pause falls only between tries: three failures wait twice, 6 seconds in all.
    if (attempt < kPropertiesUpdateTries) clock.sleep_for(kPropertiesUpdatePause);
  }
  result = ImageRestoreError();
}

void DiskTargetRestorer::validate_target(ImageRestoreError& result) {
  result = ImageRestoreError();
  // The result is already cleared, so a restore without full validation counts as a success here.
  if (!full_validation_enabled()) return;
  virel::log_info("performing full validation");
  // Reading starts at the volume's offset, not at the start of the disk, so the plan restorer sees
  // the image from its first byte.
  auto device = virel::create_device_reader(target_path, target_offset, std::nullopt, virel::DeviceReaderOptions{});
  if (!device.has_value()) {
    result = ImageRestoreError(device.error().value(), "failed to validate restored data");
    return;
  }
  // The buffer takes over the reader and is declared before the stream, so it outlives the stream
  // that reads through it.
  ReaderStreamBuf buffer(std::move(device).value());
  std::istream stream(&buffer);
  if (auto error = plan_restorer_->validate_data(stream)) {
    result = ImageRestoreError(kRestoreOrValidationFailed, *error);
  }
}

} // namespace ImageRestoreLib
