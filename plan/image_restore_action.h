#pragma once
// ImageRestoreAction: one step of a restore or download plan. The twelve
// concrete kinds (plan/disk_actions.h, plan/restore_actions.h,
// plan/system_actions.h) add their members and their state; a plain
// ImageRestoreAction of type None stands for the plan in its begin and end
// events and has no state.
//
// `id` names the action across a plan's life and its interruptions: other
// actions name it (a volume creation names its allocation), the executor
// files its results under it, and a copy keeps it. A new action gets a fresh
// version-4 UUID text; the document reader's default-constructed actions get
// theirs from the document.
//
// The plan owns its actions through shared pointers; the executor and the
// observers get references. Everything but the state's byte counters
// belongs to the thread that builds, loads or runs the plan.
//
// JSON: to_json writes "id", "type", "desc" (the type text, for people and
// the resume dialog; never read back) and "action_state" with the step;
// each kind adds its keys and writes its full state last. from_json reads
// "id" (a string) and "type" (a number), both required: a missing key raises
// the JSON library's out_of_range, a value of another kind its type_error.

#include <string>

#include <nlohmann/json.hpp>

#include "plan/action_state.h"
#include "plan/action_types.h"

namespace ImageRestoreLib {

class ImageRestoreAction {
public:
  // A new action: a fresh id.
  explicit ImageRestoreAction(ImageRestoreActionType type);
  ImageRestoreAction(const ImageRestoreAction&) = default;
  ImageRestoreAction& operator=(const ImageRestoreAction&) = default;
  virtual ~ImageRestoreAction() = default;

  // The action's state member. A plain ImageRestoreAction has none and
  // throws std::runtime_error "get_state needs to be overriden".
  virtual ImageRestoreTaskActionState* get_state();
  const ImageRestoreTaskActionState* get_state() const { return const_cast<ImageRestoreAction*>(this)->get_state(); }

  // The job's serialised restore plan, which the document never holds: the
  // loader hands it to every action it reads back. Only the restore and
  // download kinds keep it.
  virtual void set_restore_plan_data(const std::string& data);

  virtual void to_json(nlohmann::json& json) const;
  virtual void from_json(const nlohmann::json& json);

  std::string id;
  ImageRestoreActionType type;

protected:
  // For the document reader: id empty until from_json.
  struct Unread {};
  ImageRestoreAction(ImageRestoreActionType type, Unread) : type(type) {}
};

} // namespace ImageRestoreLib
