#pragma once
// The actions around the restored system and the download folder:
// AdjustBCDAction (7) rebuilds the boot configuration, AuthorizeNASAction
// (8) signs in to the backup's network share, CompressFolderAction (9)
// packs a download folder, ConfigurePemvoAgentAction (10) prepares the
// restored management agent.
//
// An AuthorizeNASAction's credentials are never written to the plan
// document: the loader copies them from the share record the page hands it,
// and the runner signs in again on every resume. They are never logged.
//
// Every key a kind writes is required on reading (the JSON library's
// out_of_range or type_error). Default-constructed objects are the document
// reader's: empty until from_json. Copies are memberwise and keep the id.
// Threads: as plan/image_restore_action.h.

#include <cstdint>
#include <string>

#include "plan/action_state.h"
#include "plan/image_restore_action.h"
#include "service/repository_models.h"

namespace ImageRestoreLib {

class AdjustBCDAction : public ImageRestoreAction {
public:
  AdjustBCDAction() : ImageRestoreAction(ImageRestoreActionType::AdjustBCD, Unread{}) {}
  AdjustBCDAction(std::string boot_create_volume_action_id, std::string windows_create_volume_action_id,
                  std::string boot_volume_uuid, std::string os_volume_uuid, uint32_t disk_style);

  ImageRestoreTaskActionState* get_state() override { return &state; }
  void to_json(nlohmann::json& json) const override;
  void from_json(const nlohmann::json& json) override;

  std::string boot_create_volume_action_id;
  std::string windows_create_volume_action_id;
  std::string boot_volume_uuid; // an existing boot volume's GUID path
  std::string os_volume_uuid;   // an existing Windows volume's GUID path
  uint32_t disk_style = 0;      // whose boot files are rebuilt: 0 MBR, 1 GPT
  ImageRestoreTaskActionState state;
};

class AuthorizeNASAction : public ImageRestoreAction {
public:
  // The loader's form: credentials from the record, the rest from the document.
  explicit AuthorizeNASAction(const virel::BackupNetworkStorage& storage)
      : ImageRestoreAction(ImageRestoreActionType::AuthorizeNAS, Unread{}) {
    set_credentials(storage);
  }
  AuthorizeNASAction(const virel::BackupNetworkStorage& storage, bool allow_failures);

  ImageRestoreTaskActionState* get_state() override { return &state; }
  void to_json(nlohmann::json& json) const override;
  void from_json(const nlohmann::json& json) override;

  void set_credentials(const virel::BackupNetworkStorage& storage);

  std::string path;            // not persisted
  std::string username;        // not persisted
  std::string password;        // not persisted
  std::string domain;          // not persisted
  bool allow_failures = false; // a refused sign-in still succeeds
  ImageRestoreTaskActionState state;
};

class CompressFolderAction : public ImageRestoreAction {
public:
  CompressFolderAction() : ImageRestoreAction(ImageRestoreActionType::CompressFolder, Unread{}) {}
  CompressFolderAction(std::string zip_name, std::u16string folder, const std::string& output_folder);

  ImageRestoreTaskActionState* get_state() override { return &state; }
  void to_json(nlohmann::json& json) const override;
  void from_json(const nlohmann::json& json) override;

  std::u16string folder;
  std::u16string output_folder;
  std::string zip_name;
  ImageRestoreCompressActionState state;
};

class ConfigurePemvoAgentAction : public ImageRestoreAction {
public:
  ConfigurePemvoAgentAction() : ImageRestoreAction(ImageRestoreActionType::ConfigurePemvoAgent, Unread{}) {}
  ConfigurePemvoAgentAction(std::string windows_create_volume_action_id, bool re_register_agent,
                            std::string machine_uuid);

  ImageRestoreTaskActionState* get_state() override { return &state; }
  void to_json(nlohmann::json& json) const override;
  void from_json(const nlohmann::json& json) override;

  bool re_register_agent = false;
  std::string machine_uuid;
  // "" when the Windows volume is found by scanning the creation records.
  std::string windows_create_volume_action_id;
  ImageRestoreTaskActionState state;
};

} // namespace ImageRestoreLib
