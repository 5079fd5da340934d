/*
 * Carries out the disk and volume actions of a restore plan: deletes old partitions, formats
 * disks, picks the offsets of new volumes and creates them. Allocation and creation are tied
 * through records_, keyed by action id: allocate_volume files the offset and the disk's identity,
 * and create_volume cannot start without that record, so the allocation must run first. Deletion
 * and formatting take the disk's expected identity from the plan instead. A failure that ends an
 * operation comes back as an unsuccessful ActionResult with a code, and a resumed deletion or
 * format accepts what its interrupted first run can leave.
 */
#include "executor/windows_action_executor.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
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

namespace ImageRestoreLib {

namespace {

// The longest wait for the system to see a freshly initialised disk's table
// before the next action opens it; a disk image is seen at once, a device
// once the kernel has re-read its table.
constexpr auto kFormatDiskSettle = std::chrono::seconds(5);
constexpr auto kTableSeenPoll = std::chrono::milliseconds(50);

// "\\?\Volume{GUID}" less what surrounds the braced GUID.
const std::regex& volume_prefix_pattern() {
  // Replacing each match with nothing leaves the braces and what is in them: in "\\?\Volume{1234}"
  // the first alternative takes "\\?\", the second takes "Volume", and "{1234}" remains. The
  // pattern is built once, on first use.
  static const std::regex pattern(R"((\\{1,}(.*)?\\)|(Volume))", std::regex::ECMAScript | std::regex::icase);
  return pattern;
}

// Only the error's number goes into the result, not its category, and the log line carries the
// message alone.
ActionResult failure(const std::error_code& error, const char* message) {
  virel::log_error("{}", message);
  return ActionResult(false, ImageRestoreError(error.value(), message));
}

} // namespace

// Only the identifier that belongs to the disk's style counts: a GPT record without a GUID yields
// no identity even when it has a serial. A GUID that parses to nil also yields none, so that an
// all-zero id is never compared with a real disk.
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

// Finds the plan's partition that the volume lies on, then deletes that partition. A volume with
// an empty id, or one that no partition of the target disk matches, is answered before the disk is
// touched.
ActionResult WindowsActionExecutor::delete_volume(ImageRestoreObserver, DeleteVolumeAction& action) {
  if (action.volume_to_remove.id.empty()) return ActionResult(false, not_implemented_result());
  virel::StorageDisk& disk = action.target_disk;
  virel::StoragePartition* match = nullptr;
  for (auto& partition : disk.partitions) {
    for (const auto& extent : action.volume_to_remove.disk_extents) {
      // Disk number, start and length must all be equal. For a volume extent at 1048576 of
      // 41943040 bytes, a partition with the same start but another length is no match.
      if (extent.disk_number == disk.disk_number && extent.start_offset == partition.start_offset &&
          extent.length == partition.length) {
        match = &partition;
        break;
      }
    }
    if (match != nullptr) break;
  }
  if (match == nullptr) return ActionResult(false, not_implemented_result());

  // This writes into the action's own disk record, which is why the action is not const: the
  // partition takes the GUID of the volume's id, and delete_partition is given the partition with
  // it.
  match->guid = std::regex_replace(action.volume_to_remove.id, volume_prefix_pattern(), "");
  std::error_code error;
  if (!virel::delete_partition(disk.disk_number, *match, error, expected_disk_identity(disk), clock_)) {
    // A resumed plan runs a deletion again when it crashed before the plan
    // was stored: its partition, gone from the identified disk, is what
    // that run did.
    if (action.state.resumed && error.value() == virel::kErrorNoVolumeId) {
      // In a run that was not resumed the same code falls through to the failure below, since no
      // earlier run accounts for the missing partition.
      virel::log_info("the partition of volume {} is no longer on disk {}; an earlier run deleted it",
                      action.volume_to_remove.id, disk.disk_number);
      return ActionResult(true, ImageRestoreError());
    }
    return failure(error, "failed to delete volume");
  }
  return ActionResult(true, ImageRestoreError());
}

// The steps build on each other: the partition yields the volume's name, which formatting and the
// Windows folder need, and the record comes last.
ActionResult WindowsActionExecutor::create_volume(ImageRestoreObserver, const CreateVolumeAction& action) {
  ImageRestoreError missing;
  const auto allocation = required_allocation(action.allocate_action_id, missing);
  if (allocation == nullptr) return ActionResult(false, missing);
  std::string volume;
  std::error_code error;
  // The identity recorded with the allocation goes along with the offset, so the two always
  // describe the same disk.
  if (!virel::create_partition(allocation->disk_number, allocation->size, allocation->offset,
                               action.avoid_assign_letter, action.source_partition, volume, error, action.drive_letter,
                               allocation->disk_identity, clock_)) {
    return failure(error, "failed to create volume");
  }
  // Only ad-hoc volumes get a file system here; any other is left as create_partition made it. A
  // failed format returns before the record is stored, so later actions find no volume under this
  // id.
  if (action.source_volume && action.source_volume->is_adhoc_partition) {
    if (!virel::format_volume(action.source_volume->file_system, volume)) {
      virel::log_error("failed to format ADHOC partition");
      return ActionResult(false, ImageRestoreError(platform::kEInvalidArg, "failed to format ADHOC partition"));
    }
    virel::log_info("successfully formated the ADHOC partition");
  }
  // The separator is added only where it is lacking: "V:" and "V:\" both give "V:\Windows".
  if (action.is_without_restore && action.source_volume && action.source_volume->windows_disk) {
    // The boot configuration repair finds the Windows volume by this folder.
    const std::string folder = volume + (volume.empty() || volume.back() != '\\' ? "\\" : "") + "Windows";
    const auto machine = platform::current_machine();
    platform::FileKind kind = platform::FileKind::missing;
    // This error is the machine's own code and hides the std::error_code above. It is logged but
    // does not change the action's result.
    int32_t error = machine->volume_file_status(folder, kind);
    if (error == 0 && kind == platform::FileKind::missing) error = machine->create_volume_folders(folder);
    if (error != 0 || kind != platform::FileKind::missing) {
      virel::log_error("failed to create windows directory at [ {} ]. Error [ {}, {} ]", folder, error,
                       virel::win_error_text(error));
    }
  }
  virel::log_info("create volume action id: {}, volume {}", action.id, volume);
  // Later actions look the new volume up by this action's id.
  store_execution_info(std::make_shared<CreateVolumeActionExecutionInfo>(action.id, volume));
  return ActionResult(true, ImageRestoreError(0, "new volume created"));
}

ActionResult WindowsActionExecutor::format_disk(ImageRestoreObserver, const FormatDiskAction& action) {
  virel::StorageLayout layout;
  std::error_code error;
  // A disk left unformatted would take the restore's partitions on top of
  // its old ones, so a failure ends the plan instead of letting it go on.
  const auto style = static_cast<int32_t>(action.style);
  // The identities the disk may have for the format to go ahead. The list stays empty when the
  // plan's record promises none; a first run adds one, and a resumed run up to three.
  std::vector<virel::DiskIdentity> accepted;
  if (const auto before = expected_disk_identity(action.target_disk)) {
    accepted.push_back(*before);
    if (action.state.resumed) {
      // A crash inside the format's first run, between the deletion of the
      // old table and the writing of the new one, leaves the disk without
      // a table; one after the writing, before the save of its completion,
      // leaves it carrying the GUID the action chose.
      virel::DiskIdentity bare;
      bare.size = before->size;
      bare.style = platform::kPartitionStyleRaw;
      accepted.push_back(bare);
      if (action.new_disk_guid) {
        // The GUID is fixed in the action before the format runs, so a resumed run can work out
        // the identity that the first run would have written.
        accepted.push_back(virel::formatted_disk_identity(before->size, style, *action.new_disk_guid));
      }
    }
  }
  if (!virel::format_disk(layout, action.target_disk.disk_number, style, error, accepted, nullptr,
                          action.new_disk_guid)) {
    return failure(error, "failed to format disk");
  }
  // A table that is not seen in time does not fail the action; the wait only logs a warning.
  wait_until_table_seen(action.target_disk.disk_number);
  return ActionResult(true, ImageRestoreError());
}

// Looks first and checks the time afterwards, so there is at least one look, and a last one once
// the full wait has passed. Time comes from clock_, so a fake clock can drive the loop.
void WindowsActionExecutor::wait_until_table_seen(uint32_t disk_number) {
  const auto start = clock_.steady_now();
  for (;;) {
    std::unique_ptr<platform::DiskHandle> disk;
    bool seen = false;
    // A disk that cannot be opened or queried counts as not seen yet, and is tried again like one
    // whose table is missing.
    if (platform::current_machine()->open_disk(platform::physical_drive_path(disk_number), platform::kGenericRead,
                                               disk) == 0 &&
        disk->table_seen(seen) == 0 && seen) {
      return;
    }
    // Closes this round's handle before the pause; otherwise it would stay open while the system
    // is still taking in the new table.
    disk.reset();
    const auto waited = clock_.steady_now() - start;
    if (waited >= kFormatDiskSettle) {
      virel::log_warning("the system does not show the new table of disk {} yet; going on", disk_number);
      return;
    }
    // The last pause is cut to the time left: after 4.98 s it lasts 20 ms, not 50. The type is
    // spelled out because the two arguments are durations of different types.
    clock_.sleep_for(std::min<virel::Clock::Duration>(kTableSeenPoll, kFormatDiskSettle - waited));
  }
}

// Chooses where the volume will go and files that under the action's id; create_volume makes the
// partition there later.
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
  // Any nonzero code is a failure, and it returns before anything is filed, so no record exists
  // without a disk identity.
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

void WindowsActionExecutor::save_execution_info(nlohmann::json& document) const {
  // The qualified name is needed: inside the class the plain name finds this member, which hides
  // the free function. The same holds for loading.
  ImageRestoreLib::save_execution_info(records_, document);
}

void WindowsActionExecutor::load_execution_info(const nlohmann::json& document) {
  ImageRestoreLib::load_execution_info(records_, document);
}

void WindowsActionExecutor::store_execution_info(std::shared_ptr<ActionExecutionInfo> record) {
  // The key is copied out before the pointer is given up. The record must not be null. A caller
  // still holding a replaced record keeps it alive through its own pointer.
  const std::string id = record->id;
  records_[id] = std::move(record);
}

// error is written only when null is returned, so callers test the pointer and not the error.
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

// Unlike required_allocation this sets no error, because the caller can carry on without the
// record.
std::shared_ptr<const CreateVolumeActionExecutionInfo> WindowsActionExecutor::windows_volume_creation(
    const std::string& id) const {
  auto record = find_execution_info<CreateVolumeActionExecutionInfo>(records_, id);
  if (record == nullptr) {
    virel::log_error("no volume creation is recorded for action [ {} ], looking for the Windows volume", id);
  }
  return record;
}

std::shared_ptr<WindowsActionExecutor> make_windows_action_executor() {
  // Built without an argument, so its waits run on the system clock.
  return std::make_shared<WindowsActionExecutor>();
}

} // namespace ImageRestoreLib
