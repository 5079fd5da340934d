#include "plan/restore_actions.h"

#include "common/text.h"
#include "disk/layout_json.h"

namespace ImageRestoreLib {
namespace {

std::u16string read_path(const nlohmann::json& json, const char* key) {
  return virel::to_wstring(json.at(key).get<std::string>());
}

} // namespace

RestoreVolumeAction::RestoreVolumeAction(virel::StorageDisk targetDisk, virel::StorageDiskVolume targetVolume)
    : ImageRestoreAction(ImageRestoreActionType::RestoreVolume),
      targetDisk(std::move(targetDisk)),
      targetVolume(std::move(targetVolume)) {}

RestoreVolumeAction::RestoreVolumeAction(std::string allocateActionId, virel::StorageDisk targetDisk,
                                         virel::StorageDiskVolume targetVolume, std::string restore_plan_data,
                                         std::string fileName, std::string nasAuthenticationId, std::string nasPath)
    : ImageRestoreAction(ImageRestoreActionType::RestoreVolume),
      allocateActionId(std::move(allocateActionId)),
      nasAuthenticationId(std::move(nasAuthenticationId)),
      nasPath(std::move(nasPath)),
      targetDisk(std::move(targetDisk)),
      targetVolume(std::move(targetVolume)),
      restore_plan_data(std::move(restore_plan_data)),
      fileName(std::move(fileName)) {}

void RestoreVolumeAction::to_json(nlohmann::json& json) const {
  ImageRestoreAction::to_json(json);
  json["allocateActionId"] = allocateActionId;
  json["nasAuthenticationId"] = nasAuthenticationId;
  json["nasPath"] = nasPath;
  json["targetDisk"] = targetDisk;
  json["targetVolume"] = targetVolume;
  json["fileName"] = fileName;
  state.to_json(json["action_state"]);
}

void RestoreVolumeAction::from_json(const nlohmann::json& json) {
  ImageRestoreAction::from_json(json);
  allocateActionId = json.at("allocateActionId").get<std::string>();
  nasAuthenticationId = json.at("nasAuthenticationId").get<std::string>();
  nasPath = json.at("nasPath").get<std::string>();
  targetDisk = json.at("targetDisk").get<virel::StorageDisk>();
  targetVolume = json.at("targetVolume").get<virel::StorageDiskVolume>();
  fileName = json.at("fileName").get<std::string>();
  state.from_json(json.at("action_state"));
}

DownloadFileAction::DownloadFileAction(std::shared_ptr<virel::IBackupRepository> repository)
    : ImageRestoreAction(ImageRestoreActionType::DownloadFile), repository(std::move(repository)) {}

void DownloadFileAction::to_json(nlohmann::json& json) const {
  ImageRestoreAction::to_json(json);
  json["source_layout"] = source_layout;
  json["filename"] = filename;
  json["working_directory"] = virel::to_utf8(working_directory);
  json["filesize"] = filesize;
  json["compress_working_folder"] = compress_working_folder;
  json["validate"] = validate;
  json["nas_authentication_id"] = nas_authentication_id;
  json["nas_path"] = nas_path;
  json["division_uid"] = division_uid;
  json["node_id"] = node_id;
  state.to_json(json["action_state"]);
}

void DownloadFileAction::from_json(const nlohmann::json& json) {
  ImageRestoreAction::from_json(json);
  source_layout = json.at("source_layout").get<virel::StorageLayout>();
  filename = json.at("filename").get<std::string>();
  working_directory = read_path(json, "working_directory");
  filesize = json.at("filesize").get<uint64_t>();
  compress_working_folder = json.at("compress_working_folder").get<bool>();
  validate = json.at("validate").get<bool>();
  nas_authentication_id = json.at("nas_authentication_id").get<std::string>();
  nas_path = json.at("nas_path").get<std::string>();
  division_uid = json.at("division_uid").get<std::string>();
  node_id = json.at("node_id").get<int64_t>();
  state.from_json(json.at("action_state"));
}

RestoreVolumeFromLocalAction::RestoreVolumeFromLocalAction(std::string allocate_action_id,
                                                           std::u16string backup_filepath)
    : ImageRestoreAction(ImageRestoreActionType::RestoreVolumeFromLocal),
      allocate_action_id(std::move(allocate_action_id)),
      backup_filepath(std::move(backup_filepath)) {}

void RestoreVolumeFromLocalAction::to_json(nlohmann::json& json) const {
  ImageRestoreAction::to_json(json);
  json["allocate_action_id"] = allocate_action_id;
  json["backup_filepath"] = virel::to_utf8(backup_filepath);
  json["volume"] = volume;
  json["disk"] = disk;
  state.to_json(json["action_state"]);
}

void RestoreVolumeFromLocalAction::from_json(const nlohmann::json& json) {
  ImageRestoreAction::from_json(json);
  allocate_action_id = json.at("allocate_action_id").get<std::string>();
  backup_filepath = read_path(json, "backup_filepath");
  volume = json.at("volume").get<virel::StorageDiskVolume>();
  disk = json.at("disk").get<virel::StorageDisk>();
  state.from_json(json.at("action_state"));
}

CheckFreeSpaceAction::CheckFreeSpaceAction(const std::string& download_path, bool create_pva_archive,
                                           ImageRestorePlan* plan)
    : ImageRestoreAction(ImageRestoreActionType::CheckFreeSpace),
      plan(plan),
      download_path(virel::to_wstring(download_path)),
      create_pva_archive(create_pva_archive) {}

void CheckFreeSpaceAction::to_json(nlohmann::json& json) const {
  ImageRestoreAction::to_json(json);
  json["download_path"] = virel::to_utf8(download_path);
  json["create_pva_archive"] = create_pva_archive;
  state.to_json(json["action_state"]);
}

void CheckFreeSpaceAction::from_json(const nlohmann::json& json) {
  ImageRestoreAction::from_json(json);
  download_path = read_path(json, "download_path");
  create_pva_archive = json.at("create_pva_archive").get<bool>();
  state.from_json(json.at("action_state"));
}

} // namespace ImageRestoreLib
