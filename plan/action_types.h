#pragma once
// The numbers a plan document and the plan's observers share: the kinds of
// actions and the steps a running plan reports. Both are persisted (an
// action's "type", its "action_state"/"step"), so no value ever changes.
// Any 32-bit value may stand in either enumeration: a document may carry a
// number this build does not know, and the text forms below answer for it.
//
// Formatting either with a {} placeholder gives its text; the fill,
// alignment and width of the placeholder apply. Stateless; any thread.

#include <cstdint>
#include <iosfwd>
#include <string_view>

#include <fmt/format.h>

namespace ImageRestoreLib {

enum class ImageRestoreActionType : int32_t {
  DeleteVolume = 0,
  RestoreVolume = 1,
  FormatDisk = 2,
  DownloadFile = 3,
  CreateVolume = 4,
  RestoreVolumeFromLocal = 5,
  AllocateVolume = 6,
  AdjustBCD = 7,
  AuthorizeNAS = 8,
  CompressFolder = 9,
  ConfigurePemvoAgent = 10,
  CheckFreeSpace = 11,
  // No concrete action: stands for the plan itself in its begin and end
  // events. The executor does not carry it out and a document may not hold it.
  None = 12,
};

enum class ImageRestoreStep : int32_t {
  Pending = 0,
  RestoreBegin = 1,
  ActionBegin = 2,
  ActionInProcess = 3,
  ActionValidate = 4,
  ActionComplete = 5,
  ActionFailed = 6,
  RestoreEnd = 7,
  RestoreAbort = 8,
};

// "DeleteVolume" .. "None"; "UNKNOWN" below 0 and above 12.
std::string_view action_type_text(ImageRestoreActionType type) noexcept;
// The step's name for 1 to 8; "UNKNOWN" otherwise, Pending included (a log
// line never reports a step that did not happen).
std::string_view step_text(ImageRestoreStep step) noexcept;

// The texts above, for streams (test failure messages among them).
std::ostream& operator<<(std::ostream& out, ImageRestoreActionType type);
std::ostream& operator<<(std::ostream& out, ImageRestoreStep step);

} // namespace ImageRestoreLib

template <>
struct fmt::formatter<ImageRestoreLib::ImageRestoreActionType> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(ImageRestoreLib::ImageRestoreActionType type, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(ImageRestoreLib::action_type_text(type), context);
  }
};

template <>
struct fmt::formatter<ImageRestoreLib::ImageRestoreStep> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(ImageRestoreLib::ImageRestoreStep step, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(ImageRestoreLib::step_text(step), context);
  }
};
