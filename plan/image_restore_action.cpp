#include "plan/image_restore_action.h"

#include <stdexcept>

#include "service/uuid_generator.h"

namespace ImageRestoreLib {

ImageRestoreAction::ImageRestoreAction(ImageRestoreActionType type) : id(virel::generate_uuid()), type(type) {}

ImageRestoreTaskActionState* ImageRestoreAction::get_state() {
  throw std::runtime_error("get_state needs to be overriden");
}

void ImageRestoreAction::set_restore_plan_data(const std::string&) {}

void ImageRestoreAction::to_json(nlohmann::json& json) const {
  json["id"] = id;
  json["type"] = static_cast<int32_t>(type);
  json["desc"] = std::string(action_type_text(type));
  nlohmann::json state;
  // The task form whatever the state's class: a kind with a larger state
  // writes it over this one last.
  get_state()->ImageRestoreTaskActionState::to_json(state);
  json["action_state"] = std::move(state);
}

void ImageRestoreAction::from_json(const nlohmann::json& json) {
  id = json.at("id").get<std::string>();
  type = static_cast<ImageRestoreActionType>(json.at("type").get<int32_t>());
}

} // namespace ImageRestoreLib
