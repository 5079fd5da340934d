#pragma once
// The text of a resumable job's status on the service, as log lines show it:
// "processing(0)" .. "abandoned(5)", "unknown" for any other number. A status
// in a {} placeholder stands for its text, with the placeholder's fill,
// alignment and width. Stateless; any thread.

#include <string_view>

#include <fmt/format.h>

#include "protocol/common.pb.h"

namespace ImageRestoreLib {

std::string_view job_status_text(vrk::ImageRestoreJob::ImageRestoreJobStatus status) noexcept;

} // namespace ImageRestoreLib

template <>
struct fmt::formatter<vrk::ImageRestoreJob::ImageRestoreJobStatus> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(vrk::ImageRestoreJob::ImageRestoreJobStatus status, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(ImageRestoreLib::job_status_text(status), context);
  }
};
