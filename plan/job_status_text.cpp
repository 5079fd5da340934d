#include "plan/job_status_text.h"

namespace ImageRestoreLib {

std::string_view job_status_text(vrk::ImageRestoreJob::ImageRestoreJobStatus status) noexcept {
  // By number: a status the service adds later still reaches here.
  switch (static_cast<int>(status)) {
    case 0: return "processing(0)";
    case 1: return "running(1)";
    case 2: return "completed(2)";
    case 3: return "canceled(3)";
    case 4: return "failed(4)";
    case 5: return "abandoned(5)";
    default: return "unknown";
  }
}

} // namespace ImageRestoreLib
