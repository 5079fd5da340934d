/*
 * Turns the records that finished actions leave behind into JSON and back. Derived readers and
 * writers call the base version first, then handle their own keys; in writing the order matters,
 * because the base starts a new object and drops what json held. Loading reads an element as a
 * plain record to learn its type, then, for the two derived kinds, again in full.
 */
#include "plan/execution_info.h"

#include "common/guid.h"

namespace ImageRestoreLib {

void ActionExecutionInfo::to_json(nlohmann::json& json) const {
  json = nlohmann::json::object();
  json["id"] = id;
  json["type"] = static_cast<int32_t>(type);
  json["generic_result"] = generic_result;
}

void ActionExecutionInfo::from_json(const nlohmann::json& json) {
  id = json.at("id").get<std::string>();
  type = static_cast<ImageRestoreActionType>(json.at("type").get<int32_t>());
  generic_result = json.at("generic_result").get<uint32_t>();
}

void AllocateVolumeActionExecutionInfo::to_json(nlohmann::json& json) const {
  ActionExecutionInfo::to_json(json);
  json["disk_number"] = disk_number;
  json["size"] = size;
  json["offset"] = offset;
  // Without an identity none of the disk keys is written, and the reader takes a missing
  // "disk_size" as the sign of that. A style other than GPT or MBR writes size and style alone.
  if (disk_identity) {
    json["disk_size"] = disk_identity->size;
    json["disk_style"] = disk_identity->style;
    if (disk_identity->style == platform::kPartitionStyleGpt) {
      json["disk_guid"] = virel::format_guid(disk_identity->gpt_disk_id);
    } else if (disk_identity->style == platform::kPartitionStyleMbr) {
      json["disk_signature"] = disk_identity->mbr_signature;
    }
  }
}

void AllocateVolumeActionExecutionInfo::from_json(const nlohmann::json& json) {
  ActionExecutionInfo::from_json(json);
  disk_number = json.at("disk_number").get<uint32_t>();
  size = json.at("size").get<uint64_t>();
  offset = json.at("offset").get<uint64_t>();
  // A record that is read into again must not keep the identity of an earlier document.
  disk_identity.reset();
  // Once "disk_size" is present, "disk_style" is required, and so is the GUID or signature its
  // style calls for. The identity is assigned last, so a missing key throws with disk_identity
  // still empty, though the fields above are already overwritten.
  if (json.contains("disk_size")) {
    virel::DiskIdentity identity;
    identity.size = json.at("disk_size").get<uint64_t>();
    identity.style = json.at("disk_style").get<uint32_t>();
    if (identity.style == platform::kPartitionStyleGpt) {
      identity.gpt_disk_id = virel::parse_guid(json.at("disk_guid").get<std::string>());
    } else if (identity.style == platform::kPartitionStyleMbr) {
      identity.mbr_signature = json.at("disk_signature").get<uint32_t>();
    }
    disk_identity = identity;
  }
}

void CreateVolumeActionExecutionInfo::to_json(nlohmann::json& json) const {
  ActionExecutionInfo::to_json(json);
  json["create_volume_id"] = create_volume_id;
}

void CreateVolumeActionExecutionInfo::from_json(const nlohmann::json& json) {
  ActionExecutionInfo::from_json(json);
  create_volume_id = json.at("create_volume_id").get<std::string>();
}

void save_execution_info(const ActionExecutionInfoMap& map, nlohmann::json& json) {
  nlohmann::json records = nlohmann::json::array();
  for (const auto& [id, record] : map) {
    if (record == nullptr) continue;
    nlohmann::json element;
    record->to_json(element);
    records.push_back(std::move(element));
  }
  // An empty map still writes an empty array, replacing any older one.
  json["execution_info"] = std::move(records);
}

void load_execution_info(ActionExecutionInfoMap& map, const nlohmann::json& document) {
  if (!document.is_object()) return;
  const auto found = document.find("execution_info");
  if (found == document.end() || !found->is_array()) return;
  for (const auto& element : *found) {
    ActionExecutionInfo plain;
    plain.from_json(element);
    std::shared_ptr<ActionExecutionInfo> record;
    switch (plain.type) {
      case ImageRestoreActionType::AllocateVolume:
        record = std::make_shared<AllocateVolumeActionExecutionInfo>();
        record->from_json(element);
        break;
      case ImageRestoreActionType::CreateVolume:
        record = std::make_shared<CreateVolumeActionExecutionInfo>();
        record->from_json(element);
        break;
      // A derived kind without its own case lands here and loses its extra keys.
      default: record = std::make_shared<ActionExecutionInfo>(std::move(plain)); break;
    }
    // The assignment empties record only after record->id has chosen the slot.
    map[record->id] = std::move(record);
  }
}

} // namespace ImageRestoreLib
