#include "service/storage_layout.h"

namespace virel {

namespace {

const nlohmann::json& array_member(const nlohmann::json& json, const char* key) {
  const nlohmann::json& value = json.at(key);
  if (!value.is_array()) {
    throw nlohmann::json::type_error::create(302, std::string("type must be array, but is ") + value.type_name(),
                                             &value);
  }
  return value;
}

} // namespace

void from_json(const nlohmann::json& json, StorageLayout& layout) {
  StorageLayout read;
  if (!json.is_object()) {
    throw nlohmann::json::type_error::create(302, std::string("type must be object, but is ") + json.type_name(),
                                             &json);
  }
  if (json.contains("backup_type")) read.backup_type = json.at("backup_type");
  if (json.contains("machine_uuid")) read.machine_uuid = json.at("machine_uuid").get<std::string>();
  read.physical_disks = array_member(json, "physical_disks");
  read.volumes = array_member(json, "volumes");
  layout = std::move(read);
}

void to_json(nlohmann::json& json, const StorageLayout& layout) {
  json = nlohmann::json::object();
  json["backup_type"] = layout.backup_type;
  if (!layout.machine_uuid.empty()) json["machine_uuid"] = layout.machine_uuid;
  json["physical_disks"] = layout.physical_disks;
  json["volumes"] = layout.volumes;
}

} // namespace virel
