/*
 * Copies action progress records and moves them to and from JSON. The byte-counter form calls the
 * task form first for the step, then handles its own atomics one load or store at a time.
 * `resumed` is copied but takes no part in the JSON.
 */
#include "plan/action_state.h"

namespace ImageRestoreLib {

void ImageRestoreTaskActionState::to_json(nlohmann::json& json) const {
  json = nlohmann::json::object();
  json["step"] = static_cast<int32_t>(step);
}

void ImageRestoreTaskActionState::from_json(const nlohmann::json& json) {
  step = static_cast<ImageRestoreStep>(json.at("step").get<int32_t>());
}

// Written out because std::atomic cannot be copied; a counter added to the class must also be
// added here and in the assignment.
ImageRestoreActionState::ImageRestoreActionState(const ImageRestoreActionState& other)
    : ImageRestoreTaskActionState(other),
      bytes_written(other.bytes_written.load()),
      total_bytes(other.total_bytes.load()),
      staked_offset(other.staked_offset.load()),
      bytes_validated(other.bytes_validated.load()) {}

ImageRestoreActionState& ImageRestoreActionState::operator=(const ImageRestoreActionState& other) {
  ImageRestoreTaskActionState::operator=(other);
  bytes_written.store(other.bytes_written.load());
  total_bytes.store(other.total_bytes.load());
  staked_offset.store(other.staked_offset.load());
  bytes_validated.store(other.bytes_validated.load());
  return *this;
}

void ImageRestoreActionState::to_json(nlohmann::json& json) const {
  ImageRestoreTaskActionState::to_json(json);
  json["bytes_written"] = bytes_written.load();
  json["total_bytes"] = total_bytes.load();
  json["staked_offset"] = staked_offset.load();
  // One load serves the test and the write, so a worker moving the counter in between cannot make
  // them disagree.
  if (const uint64_t validated = bytes_validated.load(); validated != 0) json["bytes_validated"] = validated;
}

// A missing key throws midway, and the fields read before it keep their new values.
void ImageRestoreActionState::from_json(const nlohmann::json& json) {
  ImageRestoreTaskActionState::from_json(json);
  bytes_written.store(json.at("bytes_written").get<uint64_t>());
  total_bytes.store(json.at("total_bytes").get<uint64_t>());
  staked_offset.store(json.at("staked_offset").get<uint64_t>());
  if (const auto found = json.find("bytes_validated"); found != json.end()) {
    bytes_validated.store(found->get<uint64_t>());
  }
}

} // namespace ImageRestoreLib
