#include "executor/windows_action_executor.h"

#include <chrono>
#include <regex>
#include <system_error>

#include "common/guid.h"
#include "common/logging.h"
#include "common/win32_category.h"
#include "disk/disk_format.h"
#include "disk/partition_creation.h"
#include "disk/partition_deletion.h"
#include "disk/volume_format.h"
#include "disk/partition_placement.h"

namespace ImageRestoreLib {

namespace {

// The pause that lets the system see a freshly initialised disk before the
// next action opens it.
constexpr auto kFormatDiskSettle = std::chrono::seconds(5);

// "\\?\Volume{GUID}" less what surrounds the braced GUID.
const std::regex& volume_prefix_pattern() {
  static const std::regex pattern(R"((\\{1,}(.*)?\\)|(Volume))",
                                  std::regex::ECMAScript | std::regex::icase);
  return pattern;
}

ActionResult failure(const std::error_code& error, const char* message) {
  virel::log_error("{}", message);
  return ActionResult(false, ImageRestoreError(error.value(), message));
}

} // namespace

std::optional<virel::DiskIdentity> expected_disk_identity(const virel::StorageDisk& disk) {
  virel::DiskIdentity identity;
  identity.size = disk.size;
  identity.style = disk.style;
  if (disk.style == platform::kPartitionStyleGpt && disk.guid) {
    identity.gpt_disk_id = virel::parse_guid(*disk.guid);
    if (virel::is_nil(identity.gpt_disk_id)) return std::nullopt;
    return identity;
  }
  if (disk.style == platform::kPartitionStyleMbr && disk.serial) {
    identity.mbr_signature = *disk.serial;
    return identity;
  }
  return std::nullopt;
}

ActionResult WindowsActionExecutor::delete_volume(ImageRestoreObserver, DeleteVolumeAction& action) {
  if (action.volume_to_remove.id.empty()) return ActionResult(false, not_implemented_result());
  virel::StorageDisk& disk = action.target_disk;
  virel::StoragePartition* match = nullptr;
  for (auto& partition : disk.partitions) {
    for (const auto& extent : action.volume_to_remove.disk_extents) {
      if (extent.disk_number == disk.disk_number && extent.start_offset == partition.start_offset &&
          extent.length == partition.length) {
        match = &partition;
        break;
      }
    }
    if (match != nullptr) break;
  }
  if (match == nullptr) return ActionResult(false, not_implemented_result());

  match->guid = std::regex_replace(action.volume_to_remove.id, volume_prefix_pattern(), "");
  std::error_code error;
  if (!virel::delete_partition(disk.disk_number, *match, error, expected_disk_identity(disk), clock_)) {
    return failure(error, "failed to delete volume");
  }
  return ActionResult(true, ImageRestoreError());
}

ActionResult WindowsActionExecutor::create_volume(ImageRestoreObserver, const CreateVolumeAction& action) {
  ImageRestoreError missing;
  const auto allocation = required_allocation(action.allocate_action_id, missing);
  if (allocation == nullptr) return ActionResult(false, missing);
  std::string volume;
  std::error_code error;
  if (!virel::create_partition(allocation->disk_number, allocation->size, allocation->offset,
                               action.avoid_assign_letter, action.source_partition, volume, error,
                               action.drive_letter, allocation->disk_identity, clock_)) {
    return failure(error, "failed to create volume");
  }
  if (action.source_volume && action.source_volume->is_adhoc_partition) {
    if (!virel::format_volume(action.source_volume->file_system, volume)) {
      virel::log_error("failed to format ADHOC partition");
      return ActionResult(false, ImageRestoreError(static_cast<int32_t>(0x80070057), "failed to format ADHOC partition"));
    }
    virel::log_info("successfully formated the ADHOC partition");
  }
  virel::log_info("create volume action id: {}, volume {}", action.id, volume);
  store_execution_info(std::make_shared<CreateVolumeActionExecutionInfo>(action.id, volume));
  return ActionResult(true, ImageRestoreError(0, "new volume created"));
}

ActionResult WindowsActionExecutor::format_disk(ImageRestoreObserver, const FormatDiskAction& action) {
  virel::StorageLayout layout;
  std::error_code error;
  // A disk left unformatted would take the restore's partitions on top of
  // its old ones, so a failure ends the plan instead of letting it go on.
  if (!virel::format_disk(layout, action.target_disk.disk_number, static_cast<int32_t>(action.style), error,
                          expected_disk_identity(action.target_disk))) {
    return failure(error, "failed to format disk");
  }
  clock_.sleep_for(kFormatDiskSettle);
  return ActionResult(true, ImageRestoreError());
}

ActionResult WindowsActionExecutor::restore_volume(ImageRestoreObserver, const RestoreVolumeAction&, Config, bool) {
  return ActionResult(false, not_implemented_result());
}

ActionResult WindowsActionExecutor::download_file(ImageRestoreObserver, DownloadFileAction&, Config) {
  return ActionResult(false, not_implemented_result());
}

ActionResult WindowsActionExecutor::allocate_volume(ImageRestoreObserver, const AllocateVolumeAction& action) {
  int64_t offset = 0;
  std::error_code error;
  if (!virel::get_next_partition_offset(action.disk_number, action.volume_size, offset, error, clock_)) {
    return failure(error, "failed to evalute where next volume starts");
  }
  auto record = std::make_shared<AllocateVolumeActionExecutionInfo>(action.id, action.disk_number,
                                                                    action.volume_size, static_cast<uint64_t>(offset));
  // The offset only means something on this disk; without its identity a
  // resumed plan could write at it on whatever disk took the number.
  virel::DiskIdentity identity;
  if (int32_t read = virel::read_disk_identity(action.disk_number, identity)) {
    const std::error_code read_error(read, virel::win32_category());
    virel::log_error("unable to read the identity of disk {}", action.disk_number);
    return failure(read_error, "failed to evalute where next volume starts");
  }
  record->disk_identity = identity;
  virel::log_info("allocated volume action id : {}, disk : {}, size : {}, offset : {}", action.id,
                  action.disk_number, action.volume_size, offset);
  store_execution_info(std::move(record));
  return ActionResult(true, ImageRestoreError(0, "new volume created"));
}

ActionResult WindowsActionExecutor::restore_volume_from_local(ImageRestoreObserver,
                                                              const RestoreVolumeFromLocalAction&, bool) {
  return ActionResult(false, not_implemented_result());
}

ActionResult WindowsActionExecutor::adjust_bcd(ImageRestoreObserver, const AdjustBCDAction&) {
  return ActionResult(false, not_implemented_result());
}

ActionResult WindowsActionExecutor::authorize_nas(ImageRestoreObserver, const AuthorizeNASAction&) {
  return ActionResult(false, not_implemented_result());
}

ActionResult WindowsActionExecutor::compress_folder(ImageRestoreObserver, const CompressFolderAction&) {
  return ActionResult(false, not_implemented_result());
}

ActionResult WindowsActionExecutor::configure_agent(ImageRestoreObserver, const ConfigurePemvoAgentAction&) {
  return ActionResult(false, not_implemented_result());
}

ActionResult WindowsActionExecutor::check_free_space(ImageRestoreObserver, const CheckFreeSpaceAction&, Config) {
  return ActionResult(false, not_implemented_result());
}

void WindowsActionExecutor::save_execution_info(nlohmann::json& document) const {
  ImageRestoreLib::save_execution_info(records_, document);
}

void WindowsActionExecutor::load_execution_info(const nlohmann::json& document) {
  ImageRestoreLib::load_execution_info(records_, document);
}

void WindowsActionExecutor::store_execution_info(std::shared_ptr<ActionExecutionInfo> record) {
  const std::string id = record->id;
  records_[id] = std::move(record);
}

std::shared_ptr<const AllocateVolumeActionExecutionInfo> WindowsActionExecutor::required_allocation(
    const std::string& id, ImageRestoreError& error) const {
  auto record = find_execution_info<AllocateVolumeActionExecutionInfo>(records_, id);
  if (record == nullptr) {
    virel::log_error("no volume allocation is recorded for action [ {} ]", id);
    error = ImageRestoreError(1359, fmt::format("no volume allocation is recorded for action [ {} ]", id));
  }
  return record;
}

std::shared_ptr<const CreateVolumeActionExecutionInfo> WindowsActionExecutor::windows_volume_creation(
    const std::string& id) const {
  auto record = find_execution_info<CreateVolumeActionExecutionInfo>(records_, id);
  if (record == nullptr) {
    virel::log_error("no volume creation is recorded for action [ {} ], looking for the Windows volume", id);
  }
  return record;
}

std::shared_ptr<WindowsActionExecutor> make_windows_action_executor() {
  return std::make_shared<WindowsActionExecutor>();
}

} // namespace ImageRestoreLib
