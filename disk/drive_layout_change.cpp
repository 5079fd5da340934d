#include "disk/drive_layout_change.h"

#include "common/logging.h"
#include "common/win32_category.h"
#include "disk/drive_layout_trace.h"

namespace virel {

bool apply_drive_layout(platform::DiskHandle& disk, const platform::DriveLayoutInformationEx& layout,
                        std::error_code& error) {
  int32_t failed = disk.set_drive_layout(layout);
  if (failed == 0) failed = disk.update_properties();
  if (failed == 0) {
    log_info("Partition info updated.");
  } else {
    log_error_code(failed, "unable to set drive layout");
    error = make_win32_error(failed);
  }
  platform::DriveLayoutInformationEx after;
  if (disk.get_drive_layout(kLayoutBufferBytes, after) == 0) trace_drive_layout(after);
  return failed == 0;
}

} // namespace virel
