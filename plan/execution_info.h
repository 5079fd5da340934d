#pragma once
// The results an executed action leaves for later actions, filed by the
// executor under the producing action's id: the space an allocation
// reserved (AllocateVolumeActionExecutionInfo), the volume a creation made
// (CreateVolumeActionExecutionInfo), and whether a share sign-in worked
// (a plain ActionExecutionInfo of an AuthorizeNAS action, generic_result 1
// or 0). They travel in the plan document's "execution_info" array, so a
// resumed plan still finds what ran before the interruption.
//
// Records are shared through the map and never changed once filed; a new
// record under the same id replaces the old one. The map itself has no lock:
// the plan's thread changes it between actions.
//
// JSON: every key is required on reading (out_of_range when missing,
// type_error for a value of another kind), except the allocation's disk
// identity, which older documents lack.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "disk/disk_identity.h"
#include "plan/action_types.h"

namespace ImageRestoreLib {

class ActionExecutionInfo {
public:
  ActionExecutionInfo() = default;
  ActionExecutionInfo(std::string id, ImageRestoreActionType type, uint32_t generic_result = 0)
      : id(std::move(id)), type(type), generic_result(generic_result) {}
  virtual ~ActionExecutionInfo() = default;

  // Replaces json with {"generic_result", "id", "type"}.
  virtual void to_json(nlohmann::json& json) const;
  virtual void from_json(const nlohmann::json& json);

  std::string id;
  ImageRestoreActionType type = ImageRestoreActionType::None;
  uint32_t generic_result = 0;
};

class AllocateVolumeActionExecutionInfo : public ActionExecutionInfo {
public:
  AllocateVolumeActionExecutionInfo() { type = ImageRestoreActionType::AllocateVolume; }
  AllocateVolumeActionExecutionInfo(std::string id, uint32_t disk_number, uint64_t size, uint64_t offset)
      : ActionExecutionInfo(std::move(id), ImageRestoreActionType::AllocateVolume),
        disk_number(disk_number),
        size(size),
        offset(offset) {}

  void to_json(nlohmann::json& json) const override;
  void from_json(const nlohmann::json& json) override;

  uint32_t disk_number = 0;
  uint64_t size = 0;   // bytes
  uint64_t offset = 0; // bytes from the start of the disk
  // The disk the offset was found on, for the actions that later write at
  // the offset to check that the number still names that disk: "disk_size",
  // "disk_style" and "disk_guid" (GPT) or "disk_signature" (MBR). Absent in
  // older documents, and then nothing is checked.
  std::optional<virel::DiskIdentity> disk_identity;
};

class CreateVolumeActionExecutionInfo : public ActionExecutionInfo {
public:
  CreateVolumeActionExecutionInfo() { type = ImageRestoreActionType::CreateVolume; }
  CreateVolumeActionExecutionInfo(std::string id, std::string create_volume_id)
      : ActionExecutionInfo(std::move(id), ImageRestoreActionType::CreateVolume),
        create_volume_id(std::move(create_volume_id)) {}

  void to_json(nlohmann::json& json) const override;
  void from_json(const nlohmann::json& json) override;

  std::string create_volume_id; // the volume GUID path, no final backslash
};

// Keyed by action id, so walked in ascending order of the id text.
using ActionExecutionInfoMap = std::map<std::string, std::shared_ptr<ActionExecutionInfo>>;

// The one lookup of a record that an operation needs: the record filed under
// id when it is of class T (or derives from it), else null.
// Never inserts, unlike the map's operator[].
template <typename T>
std::shared_ptr<T> find_execution_info(const ActionExecutionInfoMap& map, const std::string& id) {
  const auto found = map.find(id);
  if (found == map.end() || found->second == nullptr) return nullptr;
  return std::dynamic_pointer_cast<T>(found->second);
}

// Assigns "execution_info" in json (null or an object): the records in map
// order.
void save_execution_info(const ActionExecutionInfoMap& map, nlohmann::json& json);
// Files the records of document's "execution_info" array, each read as the
// kind its "type" names (6 allocation, 4 creation, else plain); a later
// element replaces an earlier one of the same id. Nothing happens when the
// document is no object or its "execution_info" is absent or no array. A
// malformed record raises the JSON library's error; the records before it
// stay filed.
void load_execution_info(ActionExecutionInfoMap& map, const nlohmann::json& document);

} // namespace ImageRestoreLib
