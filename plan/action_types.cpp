/*
 * Turns action type and step numbers into fixed texts, with "UNKNOWN" for a number that has none;
 * the stream operators go through the same two functions.
 */
#include "plan/action_types.h"

#include <array>
#include <ostream>

namespace ImageRestoreLib {

std::string_view action_type_text(ImageRestoreActionType type) noexcept {
  // Indexed by the enumerator's value, so the order must follow the enumeration: AdjustBCD is 7
  // and its text stands at index 7.
  static constexpr std::array<std::string_view, 13> kTexts = {
      "DeleteVolume",           "RestoreVolume",  "FormatDisk", "DownloadFile", "CreateVolume",
      "RestoreVolumeFromLocal", "AllocateVolume", "AdjustBCD",  "AuthorizeNAS", "CompressFolder",
      "ConfigurePemvoAgent",    "CheckFreeSpace", "None"};
  const auto number = static_cast<int32_t>(type);
  // Tested while still signed: -1 cast to size_t would be a huge index.
  if (number < 0 || number >= static_cast<int32_t>(kTexts.size())) return "UNKNOWN";
  return kTexts[static_cast<size_t>(number)];
}

std::string_view step_text(ImageRestoreStep step) noexcept {
  switch (step) {
    case ImageRestoreStep::RestoreBegin: return "RestoreBegin";
    case ImageRestoreStep::ActionBegin: return "ActionBegin";
    case ImageRestoreStep::ActionInProcess: return "ActionInProcess";
    case ImageRestoreStep::ActionValidate: return "ActionValidate";
    case ImageRestoreStep::ActionComplete: return "ActionComplete";
    case ImageRestoreStep::ActionFailed: return "ActionFailed";
    case ImageRestoreStep::RestoreEnd: return "RestoreEnd";
    case ImageRestoreStep::RestoreAbort: return "RestoreAbort";
    // Falls to the return below, where a number outside the enumeration, such as 42, also ends.
    case ImageRestoreStep::Pending: break;
  }
  return "UNKNOWN";
}

std::ostream& operator<<(std::ostream& out, ImageRestoreActionType type) { return out << action_type_text(type); }

std::ostream& operator<<(std::ostream& out, ImageRestoreStep step) { return out << step_text(step); }

} // namespace ImageRestoreLib
