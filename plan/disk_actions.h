#pragma once
// The actions that change disks: DeleteVolumeAction (0), FormatDiskAction
// (2), AllocateVolumeAction (6) and CreateVolumeAction (4). A restore page
// builds its destructive plan from the first two and each volume of its
// restoration plan as an allocation, a restore and a creation that names
// the allocation by id.
//
// Disk records are the layout model's (disk/storage_layout.h) and travel in
// its JSON form. Every key a kind writes is required on reading (the JSON
// library's out_of_range or type_error), except the two optionals of
// CreateVolumeAction and FormatDiskAction's "new_disk_guid" (documents
// written before the format chose its GUID ahead lack it, and are read as
// choosing none). Default-constructed objects are the document reader's:
// empty until from_json. Copies are memberwise and keep the id. Threads: as
// plan/image_restore_action.h.

#include <cstdint>
#include <optional>
#include <string>

#include "disk/storage_layout.h"
#include "plan/action_state.h"
#include "platform/guid.h"
#include "plan/image_restore_action.h"

namespace ImageRestoreLib {

class DeleteVolumeAction : public ImageRestoreAction {
public:
  DeleteVolumeAction() : ImageRestoreAction(ImageRestoreActionType::DeleteVolume, Unread{}) {}
  DeleteVolumeAction(virel::StorageDisk target_disk, virel::StorageDiskVolume volume_to_remove);

  ImageRestoreTaskActionState* get_state() override { return &state; }
  void to_json(nlohmann::json& json) const override;
  void from_json(const nlohmann::json& json) override;

  // Whether this deletion is of the volume with volume's id.
  bool concerns_volume(const virel::StorageDiskVolume& volume) const { return volume_to_remove.id == volume.id; }

  virel::StorageDisk target_disk;
  virel::StorageDiskVolume volume_to_remove;
  ImageRestoreTaskActionState state;
};

// The GUID the format gives the disk (GPT: its disk GUID; MBR: the source
// of its signature) is drawn when the action is made and travels in the
// document, so that a format run again after a crash knows the disk it
// finds if its first run had written the new table.
class FormatDiskAction : public ImageRestoreAction {
public:
  FormatDiskAction() : ImageRestoreAction(ImageRestoreActionType::FormatDisk, Unread{}) {}
  // Draws new_disk_guid.
  FormatDiskAction(virel::StorageDisk target_disk, uint32_t style);

  ImageRestoreTaskActionState* get_state() override { return &state; }
  void to_json(nlohmann::json& json) const override;
  void from_json(const nlohmann::json& json) override;

  bool concerns_disk(const virel::StorageDisk& disk) const { return target_disk.disk_number == disk.disk_number; }

  virel::StorageDisk target_disk;
  uint32_t style = 0; // 0 MBR, 1 GPT
  // Written as "new_disk_guid" (braced, lower case) when set; a text that is
  // not a GUID, or the nil GUID, reads as none (the format then draws one).
  std::optional<platform::GUID> new_disk_guid;
  ImageRestoreTaskActionState state;
};

class AllocateVolumeAction : public ImageRestoreAction {
public:
  AllocateVolumeAction() : ImageRestoreAction(ImageRestoreActionType::AllocateVolume, Unread{}) {}
  AllocateVolumeAction(uint32_t disk_number, uint64_t volume_size, bool is_adhoc_partition);

  ImageRestoreTaskActionState* get_state() override { return &state; }
  void to_json(nlohmann::json& json) const override;
  void from_json(const nlohmann::json& json) override;

  uint32_t disk_number = 0;
  uint64_t volume_size = 0; // bytes
  bool is_adhoc_partition = false;
  ImageRestoreTaskActionState state;
};

// "source_partition" and "source_volume" are written only when set, and
// read only when present as objects (null, or no key, leaves them empty).
class CreateVolumeAction : public ImageRestoreAction {
public:
  CreateVolumeAction() : ImageRestoreAction(ImageRestoreActionType::CreateVolume, Unread{}) {}
  CreateVolumeAction(std::string allocate_action_id, bool avoid_assign_letter,
                     std::optional<virel::StoragePartition> source_partition,
                     std::optional<virel::StorageDiskVolume> source_volume, std::string drive_letter);

  ImageRestoreTaskActionState* get_state() override { return &state; }
  void to_json(nlohmann::json& json) const override;
  void from_json(const nlohmann::json& json) override;

  std::string allocate_action_id;
  std::optional<virel::StoragePartition> source_partition;
  std::optional<virel::StorageDiskVolume> source_volume;
  bool avoid_assign_letter = false;
  bool is_without_restore = false;
  std::string drive_letter;
  ImageRestoreTaskActionState state;
};

} // namespace ImageRestoreLib
