#include "plan/restore_plan_builders.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/logging.h"
#include "common/text.h"
#include "disk/layout_json.h"
#include "disk/layout_queries.h"
#include "plan/destination_checks.h"
#include "plan/nas_source_step.h"
#include "plan/restore_actions.h"
#include "plan/system_actions.h"
#include "plan/target_space_check.h"

namespace ImageRestoreLib {
namespace {

constexpr const char* kSourceStepFailed = "Failed to add authentication step. Invalid data.";

// The builders work on a copy made through the layout's JSON form, as the
// documents carry it, so what they put into actions is what a resumed plan
// reads back.
virel::StorageLayout working_copy(const virel::StorageLayout& layout) {
  nlohmann::json json;
  virel::to_json(json, layout);
  virel::StorageLayout copy;
  if (!virel::parse_storage_layout(copy, json.dump())) throw std::runtime_error("unable to copy the source layout");
  return copy;
}

uint64_t first_extent_offset(const virel::StorageDiskVolume& volume) {
  return volume.disk_extents.empty() ? 0 : volume.disk_extents.front().start_offset;
}

bool is_boot(const std::optional<virel::StoragePartition>& partition) {
  return partition && (partition->boot || partition->is_efi_system_partition());
}

bool avoid_assign_letter(const virel::StorageDiskVolume& volume,
                         const std::optional<virel::StoragePartition>& partition) {
  if (volume.name.empty()) return true;
  return partition && (partition->is_efi_system_partition() || (partition->boot && partition->is_gpt()));
}

std::shared_ptr<CreateVolumeAction> create_volume_action(const std::string& allocate_id,
                                                         const virel::StorageDiskVolume& volume,
                                                         const std::optional<virel::StoragePartition>& partition,
                                                         bool without_restore) {
  auto create = std::make_shared<CreateVolumeAction>(allocate_id, avoid_assign_letter(volume, partition), partition,
                                                     volume, volume.name);
  create->is_without_restore = without_restore;
  return create;
}

std::u16string local_image_path(const std::string& backup_folder, const virel::StorageDiskVolume& volume) {
  return virel::to_wstring((std::filesystem::path(backup_folder) / virel::volume_guid_part(volume)).string());
}

std::shared_ptr<ConfigurePemvoAgentAction> agent_step(ImageRestorePlan& plan, const virel::StorageLayout& source_layout,
                                                      const std::string& machine_uuid, const std::string& windows_id,
                                                      bool bracketed) {
  const bool re_register = source_layout.machine_uuid.empty() || source_layout.machine_uuid != machine_uuid;
  const char* flag = re_register ? "is set" : "should not be created";
  if (bracketed) {
    virel::log_debug("Re-register agent flag - [{}] ...", flag);
    if (!re_register)
      virel::log_debug("layout uuid [{}] current machine uuid [{}]", source_layout.machine_uuid, machine_uuid);
  } else {
    virel::log_debug("Re-register agent flag - {} ...", flag);
    if (!re_register)
      virel::log_debug("layout uuid {} current machine uuid {}", source_layout.machine_uuid, machine_uuid);
  }
  auto agent = std::make_shared<ConfigurePemvoAgentAction>(windows_id, re_register, machine_uuid);
  plan.add_action(agent);
  return agent;
}

struct StreamingSource {
  const std::string* restore_plan_data;
  const virel::BackupNetworkStorage* nas_storage;
  bool without_restore;
};

// The disk builders' shared walk; source null for the local builder.
bool build_disk_plan(ImageRestorePlan& plan, std::vector<virel::StorageDiskVolume>& volumes,
                     const virel::StorageLayout& source_layout, const virel::StorageDisk& source_disk,
                     const virel::StorageDisk& target_disk, const std::string& file_name,
                     const std::optional<StreamingSource>& source, const std::string& backup_folder,
                     const std::string& machine_uuid, bool validate) {
  volumes.clear();
  virel::log_info("{}", source ? "creating streaming plan for disk to disk restore"
                               : "creating plan for local disk to disk restore");
  plan.validate = validate;
  if (check_duplicate_partitions(plan, target_disk, source_disk)) return false;
  std::string auth_id;
  if (source) {
    const auto step = add_revision_source_step(plan, file_name, *source->restore_plan_data, *source->nas_storage);
    if (!step.ok) {
      virel::log_error("{}", kSourceStepFailed);
      return false;
    }
    auth_id = step.auth_action_id;
    virel::log_info("enumerate volumes");
  }
  const virel::StorageLayout layout = working_copy(source_layout);
  volumes = layout.volumes_on_disk(source_disk);
  std::stable_sort(volumes.begin(), volumes.end(),
                   [](const auto& a, const auto& b) { return first_extent_offset(a) < first_extent_offset(b); });
  const bool without_restore = source && source->without_restore;

  std::string boot_id;
  std::string windows_id;
  for (const auto& volume : volumes) {
    const auto space = check_target_space(plan, target_disk, volume.size);
    if (!space.fits) {
      virel::log_error("not enough space on a disk to create volume, available {} required {}", space.largest_free,
                       volume.size);
      return false;
    }
    const auto partition = virel::find_partition_for_volume(layout, volume);
    auto allocate =
        std::make_shared<AllocateVolumeAction>(target_disk.disk_number, volume.size, volume.is_adhoc_partition);
    plan.add_action(allocate);
    if (!volume.is_adhoc_partition && !without_restore) {
      if (source) {
        const std::string image = virel::volume_guid_part(volume);
        plan.add_action(std::make_shared<RestoreVolumeAction>(
            allocate->id, target_disk, volume, *source->restore_plan_data, image, auth_id, source->nas_storage->path));
        virel::log_info("added action to restore volume from {} file into volume on drive {}", image,
                        target_disk.disk_number);
      } else {
        const std::u16string path = local_image_path(backup_folder, volume);
        plan.add_action(std::make_shared<RestoreVolumeFromLocalAction>(allocate->id, path));
        virel::log_info("added action to restore volume from local {} file into volume on drive {}",
                        virel::to_utf8(path), target_disk.disk_number);
      }
    }
    auto create = create_volume_action(allocate->id, volume, partition, without_restore);
    plan.add_action(create);
    if (source)
      virel::log_info("added action to create volume size {} on drive {}", volume.size, target_disk.disk_number);
    else
      virel::log_info("added action to create volume on drive {}", target_disk.disk_number);
    if (is_boot(partition)) {
      boot_id = create->id;
      virel::log_info("boot_create_volume_action_id = {}", boot_id);
    }
    if (volume.windows_disk) {
      windows_id = create->id;
      virel::log_info("windows_create_volume_action_id = {}", windows_id);
    }
  }
  if (!windows_id.empty())
    agent_step(plan, source_layout, machine_uuid, windows_id, false);
  else
    virel::log_debug("there is no Windows disk restoration ...");
  if (!boot_id.empty())
    plan.add_action(std::make_shared<AdjustBCDAction>(boot_id, windows_id, "", "", source_disk.style));
  else
    virel::log_warning("boot_create_volume_action_id was not set");
  return true;
}

VolumePlanResult build_volume_plan(ImageRestorePlan& plan, const virel::StorageDisk& target_disk,
                                   const virel::StorageDiskVolume& volume, const std::string& file_name,
                                   const std::optional<StreamingSource>& source,
                                   const virel::StorageLayout& source_layout, const std::string& backup_folder,
                                   const std::string& machine_uuid, bool validate) {
  virel::log_info("{}", source ? "adding single volume restore" : "creating plan to restore volume from local storage");
  plan.validate = validate;
  if (check_duplicate_partitions(plan, target_disk, volume)) return {};
  const auto space = check_target_space(plan, target_disk, volume.size);
  if (!space.fits) {
    virel::log_error("not enough space on a disk to create volume, available [{}] required [{}]", space.largest_free,
                     volume.size);
    return {};
  }
  std::string auth_id;
  if (source) {
    const auto step = add_revision_source_step(plan, file_name, *source->restore_plan_data, *source->nas_storage);
    if (!step.ok) {
      virel::log_error("{}", kSourceStepFailed);
      return {};
    }
    auth_id = step.auth_action_id;
  }
  const bool without_restore = source && source->without_restore;
  auto allocate =
      std::make_shared<AllocateVolumeAction>(target_disk.disk_number, volume.size, volume.is_adhoc_partition);
  plan.add_action(allocate);
  virel::log_info("added action to allocate volume on drive: [{}], AllocateVolumeAction ID: [{}]",
                  target_disk.disk_number, allocate->id);
  if (!volume.is_adhoc_partition && !without_restore) {
    if (source) {
      auto restore = std::make_shared<RestoreVolumeAction>(
          allocate->id, target_disk, volume, *source->restore_plan_data, file_name, auth_id, source->nas_storage->path);
      plan.add_action(restore);
      virel::log_info("added action to restore volume on drive: [{}], RestoreVolumeAction ID: [{}]",
                      target_disk.disk_number, restore->id);
    } else {
      const std::u16string path = local_image_path(backup_folder, volume);
      auto restore = std::make_shared<RestoreVolumeFromLocalAction>(allocate->id, path);
      restore->disk = target_disk;
      restore->volume = volume;
      plan.add_action(restore);
      virel::log_info(
          "added action to restore volume from local [{}] file into volume on drive {}, RestoreVolumeFromLocalAction "
          "ID [{}]",
          virel::to_utf8(path), target_disk.disk_number, restore->id);
    }
  }
  const virel::StorageLayout layout = working_copy(source_layout);
  const auto partition = virel::find_partition_for_volume(layout, volume);
  auto create = create_volume_action(allocate->id, volume, partition, without_restore);
  plan.add_action(create);
  virel::log_info("added action to create volume on drive: [{}], CreateVolumeAction ID: [{}]", target_disk.disk_number,
                  create->id);
  if (volume.windows_disk && !without_restore) {
    auto agent = agent_step(plan, source_layout, machine_uuid, create->id, true);
    virel::log_info("added action to re-register agent on drive: [{}], ConfigurePemvoAgentAction ID: [{}]",
                    target_disk.disk_number, agent->id);
  }
  VolumePlanResult result;
  result.style = partition ? partition->style : static_cast<int32_t>(target_disk.style);
  result.windows_disk = volume.windows_disk;
  result.boot = is_boot(partition);
  result.create_volume_action = create;
  return result;
}

} // namespace

bool build_streaming_disk_to_disk_plan(ImageRestorePlan& plan, std::vector<virel::StorageDiskVolume>& volumes,
                                       const virel::StorageLayout& source_layout, const virel::StorageDisk& source_disk,
                                       const virel::StorageDisk& target_disk, const std::string& file_name,
                                       const std::string& restore_plan_data, const std::string& machine_uuid,
                                       bool without_restore, const virel::BackupNetworkStorage& nas_storage,
                                       bool validate) {
  return build_disk_plan(plan, volumes, source_layout, source_disk, target_disk, file_name,
                         StreamingSource{&restore_plan_data, &nas_storage, without_restore}, "", machine_uuid,
                         validate);
}

bool build_local_disk_to_disk_plan(ImageRestorePlan& plan, std::vector<virel::StorageDiskVolume>& volumes,
                                   const virel::StorageLayout& source_layout, const virel::StorageDisk& source_disk,
                                   const virel::StorageDisk& target_disk, const std::string& backup_folder,
                                   const std::string& machine_uuid, bool validate) {
  return build_disk_plan(plan, volumes, source_layout, source_disk, target_disk, "", std::nullopt, backup_folder,
                         machine_uuid, validate);
}

VolumePlanResult build_single_volume_plan(ImageRestorePlan& plan, const virel::StorageDisk& target_disk,
                                          const virel::StorageDiskVolume& source_volume, const std::string& file_name,
                                          const std::string& restore_plan_data,
                                          const virel::StorageLayout& source_layout, const std::string& machine_uuid,
                                          bool without_restore, const virel::BackupNetworkStorage& nas_storage,
                                          bool validate) {
  return build_volume_plan(plan, target_disk, source_volume, file_name,
                           StreamingSource{&restore_plan_data, &nas_storage, without_restore}, source_layout, "",
                           machine_uuid, validate);
}

VolumePlanResult build_local_volume_plan(ImageRestorePlan& plan, const virel::StorageDisk& target_disk,
                                         const virel::StorageDiskVolume& source_volume,
                                         const virel::StorageLayout& source_layout, const std::string& backup_folder,
                                         const std::string& machine_uuid, bool validate) {
  return build_volume_plan(plan, target_disk, source_volume, "", std::nullopt, source_layout, backup_folder,
                           machine_uuid, validate);
}

bool build_delete_volumes_plan(ImageRestorePlan& plan, const virel::StorageDisk& target_disk,
                               const virel::StorageDiskVolume& volume) {
  plan.add_action(std::make_shared<DeleteVolumeAction>(target_disk, volume));
  virel::log_info("Added DeleteVolumeAction for [ Disk Num: {}, Volume ID: {} ]", target_disk.disk_number, volume.id);
  return true;
}

void build_adhoc_bcd_step(ImageRestorePlan& plan, const std::string& boot_create_volume_action_id,
                          const std::string& windows_create_volume_action_id, int32_t style,
                          const std::string& boot_volume_uuid, const std::string& os_volume_uuid) {
  plan.add_action(std::make_shared<AdjustBCDAction>(boot_create_volume_action_id, windows_create_volume_action_id,
                                                    boot_volume_uuid, os_volume_uuid, static_cast<uint32_t>(style)));
  virel::log_info(
      "Added Adjust BCD Action for ADHOC partition. boot_create_volume_action_id = {},windows_create_volume_action_id "
      "= {}, boot_volume_uuid = {}, os_volume_uuid = {}, style = {}",
      boot_create_volume_action_id, windows_create_volume_action_id, boot_volume_uuid, os_volume_uuid, style);
}

} // namespace ImageRestoreLib
