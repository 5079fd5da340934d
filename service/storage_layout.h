#pragma once
// StorageLayout: the disk layout a backup job carries (backup type, machine
// UUID, physical disks, volumes), as far as the repository models need it.
// The disks and volumes are kept as the JSON arrays the service sent, so a
// layout read and written again loses nothing; the disk model that reads
// them member by member lives with the disk discovery code.
//
// from_json raises the JSON library's errors: out_of_range for a missing
// "physical_disks" or "volumes", type_error for a value of the wrong type.
// A plain value.

#include <string>

#include <nlohmann/json.hpp>

namespace virel {

struct StorageLayout {
  nlohmann::json backup_type = 0;                          // "backup_type"; 0 when absent
  std::string machine_uuid;                                // "machine_uuid"; "" when absent
  nlohmann::json physical_disks = nlohmann::json::array();  // required array
  nlohmann::json volumes = nlohmann::json::array();         // required array

  bool operator==(const StorageLayout&) const = default;
};

void from_json(const nlohmann::json& json, StorageLayout& layout);
// "machine_uuid" only when not empty.
void to_json(nlohmann::json& json, const StorageLayout& layout);

} // namespace virel
