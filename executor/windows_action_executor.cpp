#include "executor/windows_action_executor.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>
#include <regex>
#include <system_error>

#include "common/guid.h"
#include "common/logging.h"
#include "common/win32_category.h"
#include "common/text.h"
#include "disk/disk_format.h"
#include "disk/partition_creation.h"
#include "disk/partition_deletion.h"
#include "disk/volume_format.h"
#include "disk/partition_placement.h"
#include "platform/disk_device.h"
#include "platform/machine.h"
#include "platform/vds.h"
#include "platform/win_error.h"
#include "restore/vhdx/vhdx_reader.h"
#include "storage/file_reader.h"
#include "storage/gpt_partition_table.h"
#include "storage/restricted_reader.h"

namespace ImageRestoreLib {

namespace {

// The longest wait for the system to see a freshly initialised disk's table
// before the next action opens it; a disk image is seen at once, a device
// once the kernel has re-read its table.
constexpr auto kFormatDiskSettle = std::chrono::seconds(5);
constexpr auto kTableSeenPoll = std::chrono::milliseconds(50);

// "\\?\Volume{GUID}" less what surrounds the braced GUID.
const std::regex& volume_prefix_pattern() {
  static const std::regex pattern(R"((\\{1,}(.*)?\\)|(Volume))", std::regex::ECMAScript | std::regex::icase);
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
    // A resumed plan runs a deletion again when it crashed before the plan
    // was stored: its partition, gone from the identified disk, is what
    // that run did.
    if (action.state.resumed && error.value() == virel::kErrorNoVolumeId) {
      virel::log_info("the partition of volume {} is no longer on disk {}; an earlier run deleted it",
                      action.volume_to_remove.id, disk.disk_number);
      return ActionResult(true, ImageRestoreError());
    }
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
                               action.avoid_assign_letter, action.source_partition, volume, error, action.drive_letter,
                               allocation->disk_identity, clock_)) {
    return failure(error, "failed to create volume");
  }
  if (action.source_volume && action.source_volume->is_adhoc_partition) {
    if (!virel::format_volume(action.source_volume->file_system, volume)) {
      virel::log_error("failed to format ADHOC partition");
      return ActionResult(false, ImageRestoreError(platform::kEInvalidArg, "failed to format ADHOC partition"));
    }
    virel::log_info("successfully formated the ADHOC partition");
  }
  if (action.is_without_restore && action.source_volume && action.source_volume->windows_disk) {
    // The boot configuration repair finds the Windows volume by this folder.
    const std::string folder = volume + (volume.empty() || volume.back() != '\\' ? "\\" : "") + "Windows";
    const auto machine = platform::current_machine();
    platform::FileKind kind = platform::FileKind::missing;
    int32_t error = machine->volume_file_status(folder, kind);
    if (error == 0 && kind == platform::FileKind::missing) error = machine->create_volume_folders(folder);
    if (error != 0 || kind != platform::FileKind::missing) {
      virel::log_error("failed to create windows directory at [ {} ]. Error [ {}, {} ]", folder, error,
                       virel::win_error_text(error));
    }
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
  wait_until_table_seen(action.target_disk.disk_number);
  return ActionResult(true, ImageRestoreError());
}

void WindowsActionExecutor::wait_until_table_seen(uint32_t disk_number) {
  const auto start = clock_.steady_now();
  for (;;) {
    std::unique_ptr<platform::DiskHandle> disk;
    bool seen = false;
    if (platform::current_machine()->open_disk(platform::physical_drive_path(disk_number), platform::kGenericRead,
                                               disk) == 0 &&
        disk->table_seen(seen) == 0 && seen) {
      return;
    }
    disk.reset();
    const auto waited = clock_.steady_now() - start;
    if (waited >= kFormatDiskSettle) {
      virel::log_warning("the system does not show the new table of disk {} yet; going on", disk_number);
      return;
    }
    clock_.sleep_for(std::min<virel::Clock::Duration>(kTableSeenPoll, kFormatDiskSettle - waited));
  }
}

ActionResult WindowsActionExecutor::allocate_volume(ImageRestoreObserver, const AllocateVolumeAction& action) {
  int64_t offset = 0;
  std::error_code error;
  if (!virel::get_next_partition_offset(action.disk_number, action.volume_size, offset, error, clock_)) {
    return failure(error, "failed to evalute where next volume starts");
  }
  auto record = std::make_shared<AllocateVolumeActionExecutionInfo>(action.id, action.disk_number, action.volume_size,
                                                                    static_cast<uint64_t>(offset));
  // The offset only means something on this disk; without its identity a
  // resumed plan could write at it on whatever disk took the number.
  virel::DiskIdentity identity;
  if (int32_t read = virel::read_disk_identity(action.disk_number, identity)) {
    const std::error_code read_error(read, virel::win32_category());
    virel::log_error("unable to read the identity of disk {}", action.disk_number);
    return failure(read_error, "failed to evalute where next volume starts");
  }
  record->disk_identity = identity;
  virel::log_info("allocated volume action id : {}, disk : {}, size : {}, offset : {}", action.id, action.disk_number,
                  action.volume_size, offset);
  store_execution_info(std::move(record));
  return ActionResult(true, ImageRestoreError(0, "new volume created"));
}

namespace {

constexpr size_t kLocalCopyBuffer = 10 * 1024 * 1024;
constexpr int kLocalReadAttempts = 4;
constexpr uint64_t kLocalProgressBytes = 1'048'576'000;

// PARTITION_BASIC_DATA_GUID {EBD0A0A2-B9E5-4433-87C0-68B6B72699C7} as a
// partition entry stores it.
constexpr std::array<uint8_t, 16> kBasicDataType = {0xa2, 0xa0, 0xd0, 0xeb, 0xe5, 0xb9, 0x33, 0x44,
                                                    0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7};

// Where the file name of a Windows or POSIX path starts.
size_t file_name_start(const std::string& path) {
  const size_t separator = path.find_last_of("\\/");
  return separator == std::string::npos ? 0 : separator + 1;
}

bool has_extension(const std::string& path) { return path.find('.', file_name_start(path)) != std::string::npos; }

std::string without_extension(const std::string& path) {
  const size_t dot = path.rfind('.');
  return dot == std::string::npos || dot < file_name_start(path) ? path : path.substr(0, dot);
}

// The file behind a path of the machine's (a download on "D:\..."); a
// path no volume holds is tried as it is and fails to open.
std::string host_path(const std::string& path) {
  std::string resolved;
  return platform::current_machine()->resolve_windows_path(path, resolved) == 0 ? resolved : path;
}

ActionResult local_failure(int32_t code, const std::string& message) {
  return ActionResult(false, ImageRestoreError(code, message));
}

} // namespace

ActionResult WindowsActionExecutor::restore_volume_from_local(ImageRestoreObserver progress,
                                                              const RestoreVolumeFromLocalAction& const_action, bool) {
  // The dispatcher hands over the plan's own action; its counters are the
  // progress the plan document keeps.
  auto& action = const_cast<RestoreVolumeFromLocalAction&>(const_action);
  ImageRestoreActionState& state = action.state;
  ImageRestoreError missing;
  const auto allocation = required_allocation(action.allocate_action_id, missing);
  if (allocation == nullptr) return ActionResult(false, missing);

  std::unique_ptr<platform::DiskHandle> disk;
  if (int32_t error = platform::current_machine()->open_disk(platform::physical_drive_path(allocation->disk_number),
                                                             platform::kGenericRead | platform::kGenericWrite, disk)) {
    virel::log_error_code(error, "failed to open volume");
    throw std::runtime_error("failed to open volume");
  }
  // The offset was found on one disk; a plan resumed after a restart may
  // find another disk under the number.
  if (int32_t error = virel::check_disk_identity(*disk, allocation->disk_number, allocation->disk_identity)) {
    return local_failure(error, "failed to open volume");
  }
  uint64_t reached = 0;
  const int32_t seek_error = disk->seek(allocation->offset, reached);
  if (seek_error != 0 || reached != allocation->offset) {
    const int32_t code = seek_error != 0 ? seek_error : platform::kErrorSeek;
    virel::log_error_code(code, "failed to seek to {}", allocation->offset);
    return local_failure(code, "failed to seek on disk");
  }

  const std::string given = virel::to_utf8(action.backup_filepath);
  std::string path = has_extension(given) ? given : given + ".vhdx";
  auto file = virel::FileReader::create(host_path(path));
  if (!file.has_value()) {
    virel::log_error("failed to open backup file `{}` ({}); reattempting without extension", path,
                     file.error().message());
    path = without_extension(path);
    file = virel::FileReader::create(host_path(path));
  }
  if (!file.has_value()) {
    virel::log_error("failed to open backup file `{}` ({})", given, file.error().message());
    return local_failure(platform::kErrorInternalError, "failed to open backup file");
  }
  auto vhdx = vkvhdx::read_vhdx(std::make_unique<virel::FileReader>(std::move(file.value())));
  if (!vhdx.has_value()) {
    virel::log_error("failed to read VHDX file `{}`: {}", path, vhdx.error().message());
    return local_failure(platform::kErrorInternalError, "failed to read VHDX file");
  }
  const std::optional<vkvhdx::DataPartitionItem> item = vhdx.value()->image_info().data_partition_item;
  auto table = virel::read_gpt_partition_table(*vhdx.value());
  if (!table.has_value()) {
    virel::log_error("failed to read GPT partitions: {}", table.error().message());
    return local_failure(platform::kErrorInternalError, "failed to read GPT partitions");
  }
  auto& partitions = table.value().partitions;
  if (partitions.size() != 2) {
    virel::log_error("unexpected number of GPT partitions: got {}, expected 2", partitions.size());
    return local_failure(platform::kErrorInternalError, "unexpected number of GPT partitions");
  }
  if (partitions[1].type_guid != kBasicDataType) {
    virel::log_error("unexpected partition type");
    return local_failure(platform::kErrorInternalError, "unexpected partition type");
  }
  std::unique_ptr<virel::KnownSizeSeekableReader> data;
  try {
    data = partitions[1].restrict(std::move(vhdx.value()));
  } catch (const std::system_error& error) {
    virel::log_error("failed to restrict readed to GPT data partition: {}", error.code().message());
    return local_failure(platform::kErrorInternalError, "failed to restrict partition");
  }
  if (item) {
    auto restricted = virel::KnownSizeRestrictedReader::create(std::move(data), 0, item->value12);
    if (!restricted.has_value()) {
      virel::log_error("failed to restrict readed to GPT data partition: {}", restricted.error().message());
      return local_failure(platform::kErrorInternalError, "failed to restrict partition");
    }
    data = std::move(restricted.value());
  }
  state.total_bytes = data->length();
  // Each run copies the whole partition, so a rerun after an interruption
  // counts its own bytes only.
  state.bytes_written = 0;

  std::vector<uint8_t> buffer(kLocalCopyBuffer);
  const uint64_t interval = state.total_bytes / kLocalProgressBytes + 1;
  uint64_t chunk = 1;
  std::atomic<bool> stop{false};
  while (!stop) {
    virel::ErrorOr<size_t> read = virel::make_error_code(virel::VR_INTERNAL_ERROR);
    bool stopped = false;
    for (int attempt = 0; attempt < kLocalReadAttempts; ++attempt) {
      if (stop) {
        stopped = true;
        break;
      }
      read = data->read(buffer.data(), buffer.size());
      if (read.has_value()) break;
    }
    if (stopped) break;
    if (!read.has_value()) {
      virel::log_error("error reading backed up GPT data partition: {}", read.error().message());
      return local_failure(platform::kErrorInternalError, "error reading backed up GPT data partition");
    }
    if (read.value() == 0) {
      virel::log_info("empty read");
      break;
    }
    uint32_t done = 0;
    const uint32_t count = static_cast<uint32_t>(read.value());
    const int32_t write_error = disk->write(buffer.data(), count, done);
    if (write_error != 0 || done != count) {
      const int32_t code = write_error != 0 ? write_error : platform::kErrorWriteFault;
      virel::log_error_code(code, "failed to write to device");
      return local_failure(code, "failed to write to volume");
    }
    // A chunk the disk did not flush may be lost: the copy fails, as the
    // image restorer's tasks do, instead of ending as a success.
    if (int32_t flush_error = disk->flush()) {
      virel::log_error_code(flush_error, "failed to flush data to volume");
      return local_failure(flush_error, "failed to flush data to volume");
    }
    state.bytes_written += done;
    if (chunk % interval == 0) {
      progress(action, ImageRestoreStep::ActionInProcess, ImageRestoreError(), std::string(), stop, nullptr);
    }
    ++chunk;
  }

  ActionResult result(true, ImageRestoreError());
  if (int32_t error = disk->update_properties()) {
    result = ActionResult(true, ImageRestoreError(error, "failed to update disk properties"));
  }
  disk.reset();
  if (state.bytes_written != state.total_bytes) {
    virel::log_error("did not restore all data ({})", action.type);
    progress(action, ImageRestoreStep::ActionInProcess, completed_with_errors_result(), std::string(), stop, nullptr);
    // A copy cut short is a failure with a code of its own: cancelled
    // when asked to stop, else the data ended before the partition did.
    if (stop) return local_failure(platform::kErrorCancelled, "the restore was stopped");
    return ActionResult(false, completed_with_errors_result());
  }
  progress(action, ImageRestoreStep::ActionInProcess, ImageRestoreError(), std::string(), stop, nullptr);
  return result;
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
    error = ImageRestoreError(platform::kErrorInternalError,
                              fmt::format("no volume allocation is recorded for action [ {} ]", id));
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
