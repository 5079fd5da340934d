/*
 * Builds the disk-changing actions and carries them to and from JSON. Each to_json lets the base
 * class write first, adds the action's own keys and ends with the progress record under
 * "action_state"; from_json reads the base part first and the progress record last. A required key
 * that is missing or of the wrong type throws partway, so an object whose read failed may hold a
 * mix of new and old values.
 */
#include "plan/disk_actions.h"

#include "common/guid.h"
#include "disk/layout_json.h"

namespace ImageRestoreLib {

// Parameters share the members' names: in the list the outer name is the member and the argument
// is the parameter. Code added to the body would see the moved-from parameter, so it needs this->
// to reach the member.
DeleteVolumeAction::DeleteVolumeAction(virel::StorageDisk target_disk, virel::StorageDiskVolume volume_to_remove)
    : ImageRestoreAction(ImageRestoreActionType::DeleteVolume),
      target_disk(std::move(target_disk)),
      volume_to_remove(std::move(volume_to_remove)) {}

void DeleteVolumeAction::to_json(nlohmann::json& json) const {
  ImageRestoreAction::to_json(json);
  json["target_disk"] = target_disk;
  json["volume_to_remove"] = volume_to_remove;
  // Indexing creates the key with a null value, which the state then replaces with an object.
  state.to_json(json["action_state"]);
}

void DeleteVolumeAction::from_json(const nlohmann::json& json) {
  ImageRestoreAction::from_json(json);
  target_disk = json.at("target_disk").get<virel::StorageDisk>();
  volume_to_remove = json.at("volume_to_remove").get<virel::StorageDiskVolume>();
  state.from_json(json.at("action_state"));
}

// Each construction draws a GUID of its own, so two actions made for the same disk differ; the
// document reader starts from the default constructor, which draws none.
FormatDiskAction::FormatDiskAction(virel::StorageDisk target_disk, uint32_t style)
    : ImageRestoreAction(ImageRestoreActionType::FormatDisk),
      target_disk(std::move(target_disk)),
      style(style),
      new_disk_guid(virel::random_guid()) {}

void FormatDiskAction::to_json(nlohmann::json& json) const {
  ImageRestoreAction::to_json(json);
  json["target_disk"] = target_disk;
  json["style"] = style;
  if (new_disk_guid) json["new_disk_guid"] = virel::format_guid(*new_disk_guid);
  state.to_json(json["action_state"]);
}

void FormatDiskAction::from_json(const nlohmann::json& json) {
  ImageRestoreAction::from_json(json);
  target_disk = json.at("target_disk").get<virel::StorageDisk>();
  style = json.at("style").get<uint32_t>();
  // Cleared first so that an object read a second time does not keep the GUID of the earlier
  // document.
  new_disk_guid.reset();
  if (const auto found = json.find("new_disk_guid"); found != json.end()) {
    const auto guid = virel::parse_guid(found->get<std::string>());
    if (!virel::is_nil(guid)) new_disk_guid = guid;
  }
  state.from_json(json.at("action_state"));
}

AllocateVolumeAction::AllocateVolumeAction(uint32_t disk_number, uint64_t volume_size, bool is_adhoc_partition)
    : ImageRestoreAction(ImageRestoreActionType::AllocateVolume),
      disk_number(disk_number),
      volume_size(volume_size),
      is_adhoc_partition(is_adhoc_partition) {}

void AllocateVolumeAction::to_json(nlohmann::json& json) const {
  ImageRestoreAction::to_json(json);
  json["disk_number"] = disk_number;
  json["volume_size"] = volume_size;
  json["is_adhoc_partition"] = is_adhoc_partition;
  state.to_json(json["action_state"]);
}

void AllocateVolumeAction::from_json(const nlohmann::json& json) {
  ImageRestoreAction::from_json(json);
  disk_number = json.at("disk_number").get<uint32_t>();
  volume_size = json.at("volume_size").get<uint64_t>();
  is_adhoc_partition = json.at("is_adhoc_partition").get<bool>();
  state.from_json(json.at("action_state"));
}

// is_without_restore is no parameter: it starts false, and a caller that wants it sets it
// afterwards. The allocation's id is stored as given, with no check here that such an action
// exists.
CreateVolumeAction::CreateVolumeAction(std::string allocate_action_id, bool avoid_assign_letter,
                                       std::optional<virel::StoragePartition> source_partition,
                                       std::optional<virel::StorageDiskVolume> source_volume, std::string drive_letter)
    : ImageRestoreAction(ImageRestoreActionType::CreateVolume),
      allocate_action_id(std::move(allocate_action_id)),
      source_partition(std::move(source_partition)),
      source_volume(std::move(source_volume)),
      avoid_assign_letter(avoid_assign_letter),
      drive_letter(std::move(drive_letter)) {}

void CreateVolumeAction::to_json(nlohmann::json& json) const {
  ImageRestoreAction::to_json(json);
  json["allocate_action_id"] = allocate_action_id;
  if (source_partition) json["source_partition"] = *source_partition;
  if (source_volume) json["source_volume"] = *source_volume;
  json["avoid_assign_letter"] = avoid_assign_letter;
  json["is_without_restore"] = is_without_restore;
  json["drive_letter"] = drive_letter;
  state.to_json(json["action_state"]);
}

void CreateVolumeAction::from_json(const nlohmann::json& json) {
  ImageRestoreAction::from_json(json);
  allocate_action_id = json.at("allocate_action_id").get<std::string>();
  source_partition.reset();
  // A value of another type is passed over too: "source_partition": 5 reads as none, where a
  // number under "drive_letter" would throw.
  if (const auto found = json.find("source_partition"); found != json.end() && found->is_object()) {
    source_partition = found->get<virel::StoragePartition>();
  }
  source_volume.reset();
  if (const auto found = json.find("source_volume"); found != json.end() && found->is_object()) {
    source_volume = found->get<virel::StorageDiskVolume>();
  }
  avoid_assign_letter = json.at("avoid_assign_letter").get<bool>();
  is_without_restore = json.at("is_without_restore").get<bool>();
  drive_letter = json.at("drive_letter").get<std::string>();
  state.from_json(json.at("action_state"));
}

} // namespace ImageRestoreLib
