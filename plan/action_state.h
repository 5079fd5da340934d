#pragma once
// The progress records of actions. Each concrete action owns one state
// object as a member (plan/image_restore_action.h hands it out through
// get_state); it travels in the plan document under "action_state".
//
// - ImageRestoreTaskActionState: the step the plan last reported for the
//   action, which the resume rule reads, and `resumed`, set on every action
//   read back from a document (never written).
// - ImageRestoreActionState: adds the byte counters of a restore or download.
//   The restorer's workers move them while the plan thread writes the
//   document, so each is atomic and a written state may mix values taken at
//   slightly different moments; no lock covers the four together.
// - ImageRestoreCompressActionState: the form of ImageRestoreActionState, for
//   the folder compression.
//
// `step` and `resumed` belong to the thread that builds, loads or runs the
// plan. A copy takes each counter's value at the moment of the copy.
//
// Reading: "step" and the three counters are required (the JSON library's
// out_of_range for a missing key, type_error for a value that is no
// number); "bytes_validated" is read only when present, else the counter
// keeps its value.

#include <atomic>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "plan/action_types.h"

namespace ImageRestoreLib {

class ImageRestoreTaskActionState {
public:
  ImageRestoreTaskActionState() = default;
  ImageRestoreTaskActionState(const ImageRestoreTaskActionState&) = default;
  ImageRestoreTaskActionState& operator=(const ImageRestoreTaskActionState&) = default;
  virtual ~ImageRestoreTaskActionState() = default;

  // Replaces json with {"step": step}.
  virtual void to_json(nlohmann::json& json) const;
  virtual void from_json(const nlohmann::json& json);

  ImageRestoreStep step = ImageRestoreStep::Pending;
  bool resumed = false;
};

class ImageRestoreActionState : public ImageRestoreTaskActionState {
public:
  ImageRestoreActionState() = default;
  ImageRestoreActionState(const ImageRestoreActionState& other);
  ImageRestoreActionState& operator=(const ImageRestoreActionState& other);

  // The task form, then the counters; "bytes_validated" only when not 0.
  void to_json(nlohmann::json& json) const override;
  void from_json(const nlohmann::json& json) override;

  std::atomic<uint64_t> bytes_written{0};
  std::atomic<uint64_t> total_bytes{0};
  // Every byte below it is known to be written; a resumed restore starts there.
  std::atomic<uint64_t> staked_offset{0};
  std::atomic<uint64_t> bytes_validated{0};
};

class ImageRestoreCompressActionState : public ImageRestoreActionState {};

} // namespace ImageRestoreLib
