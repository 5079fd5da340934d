// The boot configuration repair: which volumes and which store the rebuild
// of executor/boot_record_rebuild.h works on, with the store listed before
// and after.
#include <chrono>
#include <system_error>

#include "common/logging.h"
#include "common/text.h"
#include "common/win32_category.h"
#include "disk/vds_tool.h"
#include "executor/boot_record_rebuild.h"
#include "executor/windows_action_executor.h"
#include "platform/machine.h"
#include "platform/win_error.h"

namespace ImageRestoreLib {

namespace {

// Four queries have three pauses between them, so a volume that keeps failing holds up the repair
// for 6 seconds plus the time of the queries.
constexpr auto kMountPathRetryPause = std::chrono::seconds(2);
constexpr int kMountPathQueries = 4;

// The returned error record is a default one; the reason for a refusal is found only in the log.
ActionResult refused() { return ActionResult(false, ImageRestoreError()); }

} // namespace

// Settles the two volumes first, then the Windows folder, then checks the form of each value, and
// only then works on the store. Each refusal returns before the first tool is run, so a refused
// action leaves the boot volume as it was. An unexpected error during the search for the Windows
// folder is thrown rather than returned.
ActionResult WindowsActionExecutor::adjust_bcd(ImageRestoreObserver, const AdjustBCDAction& action) {
  const auto machine = platform::current_machine();
  std::shared_ptr<const CreateVolumeActionExecutionInfo> boot_info, windows_info;
  // The choice further down goes by these two pointers, so an action id without a record counts
  // the same as no created volume.
  if (records_.count(action.boot_create_volume_action_id) != 0) {
    virel::log_info("boot volume action id: {}", action.boot_create_volume_action_id);
    boot_info = find_execution_info<CreateVolumeActionExecutionInfo>(records_, action.boot_create_volume_action_id);
  }
  if (records_.count(action.windows_create_volume_action_id) != 0) {
    virel::log_info("OS volume action id: {}", action.windows_create_volume_action_id);
    windows_info =
        find_execution_info<CreateVolumeActionExecutionInfo>(records_, action.windows_create_volume_action_id);
  }
  std::string boot_volume, windows_volume;
  // A created volume takes precedence, and the action's own id serves only for the side that was
  // not created. With a record for the boot volume alone, Windows is taken from os_volume_uuid.
  // With neither record both texts stay empty, and the repair is refused below even if the search
  // finds a Windows folder.
  if (boot_info && windows_info) {
    boot_volume = boot_info->create_volume_id;
    windows_volume = windows_info->create_volume_id;
  } else if (boot_info) {
    boot_volume = boot_info->create_volume_id;
    windows_volume = action.os_volume_uuid;
    if (windows_volume.empty()) virel::log_error("create boot volume action set but no OS volume found");
  } else if (windows_info) {
    boot_volume = action.boot_volume_uuid;
    windows_volume = windows_info->create_volume_id;
    if (boot_volume.empty()) virel::log_error("create OS volume action set but no boot volume found");
  }

  std::string probe_path;
  if (windows_volume.empty()) {
    virel::log_info("look for Windows folder on created volumes ...");
    // The first created volume, in the order of records_, that has a "\Windows" entry wins.
    // Whether the entry is a folder is not asked here but in the status check further down.
    for (const auto& [id, record] : records_) {
      if (record == nullptr || record->type != ImageRestoreActionType::CreateVolume) continue;
      const auto creation = std::dynamic_pointer_cast<const CreateVolumeActionExecutionInfo>(record);
      if (creation == nullptr || creation->create_volume_id.empty()) continue;
      probe_path = creation->create_volume_id + "\\Windows";
      platform::FileKind kind = platform::FileKind::missing;
      const int32_t error = machine->volume_file_status(probe_path, kind);
      if (error == platform::kErrorPathNotFound || error == platform::kErrorFileNotFound ||
          (error == 0 && kind == platform::FileKind::missing)) {
        continue;
      }
      // Only "not found" answers move on to the next volume. Any other error leaves it open
      // whether Windows is there, so the search does not go on to pick a different volume.
      if (error != 0) throw std::system_error(error, virel::win32_category(), probe_path);
      virel::log_info("windows directory existed {}", probe_path);
      windows_volume = creation->create_volume_id;
      break;
    }
  }
  if (boot_volume.empty() || windows_volume.empty()) {
    virel::log_error("not enough data to adjust BCD. OS_volume_status: {}, Boot_volume_status: {}",
                     !windows_volume.empty(), !boot_volume.empty());
    return refused();
  }
  virel::log_info("windows_volume located on [ {} ]", windows_volume);
  virel::log_info("boot_volume located on [ {} ]", boot_volume);

  std::u16string volume_name = virel::to_wstring(windows_volume);
  // back() needs a text that is not empty, which the check above ensures for windows_volume.
  // Windows volume functions expect the volume name with its final backslash.
  if (volume_name.back() != u'\\') volume_name.push_back(u'\\');
  std::u16string mount_path;
  for (int query = 1; query <= kMountPathQueries; ++query) {
    mount_path.clear();
    // A query that succeeds ends the loop even if it gives an empty path; only failed queries are
    // repeated. Clearing after a failure makes sure that no partial text is taken for a mount
    // path.
    if (virel::get_volume_path_name(volume_name, mount_path)) break;
    mount_path.clear();
    if (query == kMountPathQueries) break;
    virel::log_warning("get_display_name for volume: [ {} ] failed", virel::to_utf8(volume_name));
    clock_.sleep_for(kMountPathRetryPause);
  }

  std::string drive, windows_folder;
  if (!mount_path.empty()) {
    virel::log_info("found volume pathname {}", virel::to_utf8(mount_path));
    drive = virel::to_utf8(mount_path);
    // "E:\" gives the folder "E:\Windows" and then the drive "E:". The folder must be built before
    // the backslash is dropped, since "E:Windows" would be relative to the current directory of
    // that drive.
    windows_folder = drive + "Windows";
    drive.pop_back();
  } else {
    // Without a mount path the folder can only come from the search, in the form
    // "\\?\Volume{...}\Windows". If the volume was known from a record or the action, no search
    // ran, the text is empty, and the status below becomes path not found.
    windows_folder = probe_path;
  }
  platform::FileKind kind = platform::FileKind::missing;
  const int32_t status =
      windows_folder.empty() ? platform::kErrorPathNotFound : machine->volume_file_status(windows_folder, kind);
  if (status == 0 && kind == platform::FileKind::folder) {
    virel::log_info("found windows directory {}", windows_folder);
  } else {
    // When the entry exists but is not a folder, the status is 0. Path not found stands in for it,
    // so that the log does not report an error with a success code.
    const int32_t number = status != 0 ? status : platform::kErrorPathNotFound;
    virel::log_error("not able to find windows directory: [ {}, {}, {} ]", number, virel::win_error_text(number),
                     windows_folder);
    return refused();
  }

  // What reaches the tools' arguments has one form each; a value from the
  // plan document in any other form (a folder mount point too) is refused.
  if (!is_volume_guid_path(boot_volume)) {
    virel::log_error("refusing boot volume [ {} ]: not a volume GUID path", boot_volume);
    return refused();
  }
  if (!drive.empty() && !is_drive_letter(drive)) {
    virel::log_error("refusing drive [ {} ]: not a drive letter", drive);
    return refused();
  }
  if (!is_windows_folder(windows_folder)) {
    virel::log_error("refusing Windows folder [ {} ]", windows_folder);
    return refused();
  }

  const std::string store_path = action.disk_style == 0 ? "boot\\BCD" : "EFI\\Microsoft\\boot\\BCD";
  // The rebuilds only ever set this to false, so it has to start as true.
  bool success = true;
  ImageRestoreError result;
  virel::log_info("system store before:");
  list_bcd_store(boot_volume, store_path, virel::command_runner);
  if (action.disk_style == 0) {
    if (!rebuild_mbr_boot_rec(boot_volume, windows_volume, store_path, drive, virel::command_runner, success, result,
                              windows_folder)) {
      virel::log_error("rebuild_mbr_boot_rec failed");
    }
  } else if (action.disk_style == 1) {
    if (!rebuild_gpt_boot_rec(boot_volume, windows_volume, store_path, drive, virel::command_runner, success, result,
                              windows_folder)) {
      virel::log_error("rebuild_gpt_boot_rec failed");
    }
  } else {
    virel::log_error("disk style type [{}] is invalid.", action.disk_style);
  }
  virel::log_info("system store after:");
  list_bcd_store(boot_volume, store_path, virel::command_runner);
  return ActionResult(success, result);
}

} // namespace ImageRestoreLib
