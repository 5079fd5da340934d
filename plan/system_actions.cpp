/*
 * Builds four kinds of plan action and carries them to and from the plan document. Each to_json
 * and from_json lets the base class handle its part first, then handles the kind's own members and
 * last its progress under "action_state". The two methods of a kind must name the same keys,
 * because reading uses at(), which throws on a missing key. A key added to both therefore makes
 * documents written before it unreadable.
 */
#include "plan/system_actions.h"

#include "common/text.h"

namespace ImageRestoreLib {

// The parameters share the members' names: inside the parentheses a name means the parameter, so
// each string is moved into its member and the parameter is left unspecified.
AdjustBCDAction::AdjustBCDAction(std::string boot_create_volume_action_id, std::string windows_create_volume_action_id,
                                 std::string boot_volume_uuid, std::string os_volume_uuid, uint32_t disk_style)
    : ImageRestoreAction(ImageRestoreActionType::AdjustBCD),
      boot_create_volume_action_id(std::move(boot_create_volume_action_id)),
      windows_create_volume_action_id(std::move(windows_create_volume_action_id)),
      boot_volume_uuid(std::move(boot_volume_uuid)),
      os_volume_uuid(std::move(os_volume_uuid)),
      disk_style(disk_style) {}

void AdjustBCDAction::to_json(nlohmann::json& json) const {
  ImageRestoreAction::to_json(json);
  json["boot_create_volume_action_id"] = boot_create_volume_action_id;
  json["windows_create_volume_action_id"] = windows_create_volume_action_id;
  json["boot_volume_uuid"] = boot_volume_uuid;
  json["os_volume_uuid"] = os_volume_uuid;
  json["disk_style"] = disk_style;
  // Indexing creates the "action_state" entry if it is absent, and the state fills it in place.
  state.to_json(json["action_state"]);
}

// Members are assigned one after another, so an exception halfway leaves the action partly read,
// and it must be discarded.
void AdjustBCDAction::from_json(const nlohmann::json& json) {
  ImageRestoreAction::from_json(json);
  boot_create_volume_action_id = json.at("boot_create_volume_action_id").get<std::string>();
  windows_create_volume_action_id = json.at("windows_create_volume_action_id").get<std::string>();
  boot_volume_uuid = json.at("boot_volume_uuid").get<std::string>();
  os_volume_uuid = json.at("os_volume_uuid").get<std::string>();
  disk_style = json.at("disk_style").get<uint32_t>();
  state.from_json(json.at("action_state"));
}

AuthorizeNASAction::AuthorizeNASAction(const virel::BackupNetworkStorage& storage, bool allow_failures)
    : ImageRestoreAction(ImageRestoreActionType::AuthorizeNAS), allow_failures(allow_failures) {
  set_credentials(storage);
}

// Overwrites all four sign-in fields together, so that no value of an earlier record stays mixed
// with the new ones.
void AuthorizeNASAction::set_credentials(const virel::BackupNetworkStorage& storage) {
  path = storage.path;
  username = storage.username;
  password = storage.password;
  domain = storage.domain;
}

// Path, user name, password and domain are left out on purpose: adding them here would put
// credentials into the stored document.
void AuthorizeNASAction::to_json(nlohmann::json& json) const {
  ImageRestoreAction::to_json(json);
  json["allow_failures"] = allow_failures;
  state.to_json(json["action_state"]);
}

// Doesn't touch the credentials, so those set at construction survive the reading.
void AuthorizeNASAction::from_json(const nlohmann::json& json) {
  ImageRestoreAction::from_json(json);
  allow_failures = json.at("allow_failures").get<bool>();
  state.from_json(json.at("action_state"));
}

// The argument order differs from the member order, and only the output folder is converted here,
// since the folder already comes as UTF-16.
CompressFolderAction::CompressFolderAction(std::string zip_name, std::u16string folder,
                                           const std::string& output_folder)
    : ImageRestoreAction(ImageRestoreActionType::CompressFolder),
      folder(std::move(folder)),
      output_folder(virel::to_wstring(output_folder)),
      zip_name(std::move(zip_name)) {}

void CompressFolderAction::to_json(nlohmann::json& json) const {
  ImageRestoreAction::to_json(json);
  // Both folders are UTF-16 in memory but UTF-8 in the document, and from_json converts them back.
  json["folder"] = virel::to_utf8(folder);
  json["output_folder"] = virel::to_utf8(output_folder);
  json["zip_name"] = zip_name;
  state.to_json(json["action_state"]);
}

void CompressFolderAction::from_json(const nlohmann::json& json) {
  ImageRestoreAction::from_json(json);
  folder = virel::to_wstring(json.at("folder").get<std::string>());
  output_folder = virel::to_wstring(json.at("output_folder").get<std::string>());
  zip_name = json.at("zip_name").get<std::string>();
  state.from_json(json.at("action_state"));
}

ConfigurePemvoAgentAction::ConfigurePemvoAgentAction(std::string windows_create_volume_action_id,
                                                     bool re_register_agent, std::string machine_uuid)
    : ImageRestoreAction(ImageRestoreActionType::ConfigurePemvoAgent),
      re_register_agent(re_register_agent),
      machine_uuid(std::move(machine_uuid)),
      windows_create_volume_action_id(std::move(windows_create_volume_action_id)) {}

void ConfigurePemvoAgentAction::to_json(nlohmann::json& json) const {
  ImageRestoreAction::to_json(json);
  json["re_register_agent"] = re_register_agent;
  json["machine_uuid"] = machine_uuid;
  // Written even when it is empty, because from_json requires the key and takes "" as a value.
  json["windows_create_volume_action_id"] = windows_create_volume_action_id;
  state.to_json(json["action_state"]);
}

void ConfigurePemvoAgentAction::from_json(const nlohmann::json& json) {
  ImageRestoreAction::from_json(json);
  re_register_agent = json.at("re_register_agent").get<bool>();
  machine_uuid = json.at("machine_uuid").get<std::string>();
  windows_create_volume_action_id = json.at("windows_create_volume_action_id").get<std::string>();
  state.from_json(json.at("action_state"));
}

} // namespace ImageRestoreLib
