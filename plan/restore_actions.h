#pragma once
// The actions that move image data: RestoreVolumeAction (1) streams a
// backed-up volume onto a disk, DownloadFileAction (3) writes an image into
// a download folder, RestoreVolumeFromLocalAction (5) restores a volume from
// a downloaded image, and CheckFreeSpaceAction (11) checks that a download
// folder's volume holds what the plan's downloads need.
//
// The job's restore plan text (restore_plan_data) carries storage
// credentials: it is never written to the plan document nor logged; the
// loader hands it back through set_restore_plan_data. Paths are UTF-16
// (std::u16string) and travel as UTF-8 strings. Members marked "not
// persisted" hold, after a load, what the loader gives them or nothing.
//
// Every key a kind writes is required on reading (the JSON library's
// out_of_range or type_error). Default-constructed objects are the document
// reader's: empty until from_json. Copies are memberwise and keep the id.
// Threads: as plan/image_restore_action.h; the byte counters of the states
// move on restorer threads.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "disk/storage_layout.h"
#include "plan/action_state.h"
#include "plan/image_restore_action.h"

namespace virel {
class IBackupRepository;
}

namespace ImageRestoreLib {

class ImageRestorePlan;
class ImageToFileRestorer;

// Its keys alone are in camel case, as the pages read them.
class RestoreVolumeAction : public ImageRestoreAction {
public:
  RestoreVolumeAction() : ImageRestoreAction(ImageRestoreActionType::RestoreVolume, Unread{}) {}
  // The restore page's form: every text empty.
  RestoreVolumeAction(virel::StorageDisk targetDisk, virel::StorageDiskVolume targetVolume);
  // The builders' form.
  RestoreVolumeAction(std::string allocateActionId, virel::StorageDisk targetDisk,
                      virel::StorageDiskVolume targetVolume, std::string restore_plan_data, std::string fileName,
                      std::string nasAuthenticationId, std::string nasPath);

  ImageRestoreTaskActionState* get_state() override { return &state; }
  void set_restore_plan_data(const std::string& data) override { restore_plan_data = data; }
  void to_json(nlohmann::json& json) const override;
  void from_json(const nlohmann::json& json) override;

  std::string allocateActionId;    // the allocation giving disk and offset
  std::string nasAuthenticationId; // the share sign-in action, "" when none
  std::string nasPath;
  virel::StorageDisk targetDisk;
  virel::StorageDiskVolume targetVolume; // the backed-up volume, as the backup's layout has it
  std::string restore_plan_data;         // not persisted
  std::string fileName;                  // the image's name in the restore plan
  ImageRestoreActionState state;
};

class DownloadFileAction : public ImageRestoreAction {
public:
  DownloadFileAction() : ImageRestoreAction(ImageRestoreActionType::DownloadFile, Unread{}) {}
  // The download plan builder sets the other members afterwards.
  explicit DownloadFileAction(std::shared_ptr<virel::IBackupRepository> repository);

  ImageRestoreTaskActionState* get_state() override { return &state; }
  void set_restore_plan_data(const std::string& data) override { restore_plan_data = data; }
  void to_json(nlohmann::json& json) const override;
  void from_json(const nlohmann::json& json) override;

  virel::StorageLayout source_layout; // written into the download's layout.json
  std::string filename;
  std::string restore_plan_data; // not persisted
  std::u16string working_directory;
  uint64_t filesize = 0;                                // bytes
  std::shared_ptr<virel::IBackupRepository> repository; // not persisted
  bool compress_working_folder = false;
  // The image is validated after the copy: a validation failure (1006 after
  // ActionValidate) is the one failure of this kind that the plan tolerates.
  bool validate = false;
  std::string nas_authentication_id;
  std::string nas_path;
  std::string division_uid;
  int64_t node_id = 0;
  ImageRestoreActionState state;
  // Made by the executor the first time it needs one; not persisted.
  std::shared_ptr<ImageToFileRestorer> file_restorer;
  // The image's size as the destination's check before the run measured
  // it (0 until then); not persisted.
  std::atomic<uint64_t> checked_size{0};
};

class RestoreVolumeFromLocalAction : public ImageRestoreAction {
public:
  RestoreVolumeFromLocalAction() : ImageRestoreAction(ImageRestoreActionType::RestoreVolumeFromLocal, Unread{}) {}
  // volume and disk start empty; a builder that knows them sets them.
  RestoreVolumeFromLocalAction(std::string allocate_action_id, std::u16string backup_filepath);

  ImageRestoreTaskActionState* get_state() override { return &state; }
  void to_json(nlohmann::json& json) const override;
  void from_json(const nlohmann::json& json) override;

  std::string allocate_action_id;
  std::u16string backup_filepath;
  virel::StorageDiskVolume volume; // the source volume
  virel::StorageDisk disk;         // the target disk
  ImageRestoreActionState state;
};

// `plan` does not own: the plan that holds the action outlives it. The
// loader points it at itself.
class CheckFreeSpaceAction : public ImageRestoreAction {
public:
  CheckFreeSpaceAction() : ImageRestoreAction(ImageRestoreActionType::CheckFreeSpace, Unread{}) {}
  CheckFreeSpaceAction(const std::string& download_path, bool create_pva_archive, ImageRestorePlan* plan);

  ImageRestoreTaskActionState* get_state() override { return &state; }
  void to_json(nlohmann::json& json) const override;
  void from_json(const nlohmann::json& json) override;

  ImageRestoreTaskActionState state;
  ImageRestorePlan* plan = nullptr; // not persisted
  std::u16string download_path;
  bool create_pva_archive = false; // an archive follows: more room is needed
};

} // namespace ImageRestoreLib
