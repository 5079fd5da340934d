#pragma once
// Writing a changed partition table to an open disk: the room a layout
// query needs and the one way every change of a table is made and logged.
// Blocks the calling thread on the disk; one thread per handle.

#include <cstdint>
#include <system_error>

#include "platform/disk_device.h"
#include "platform/drive_layout.h"

namespace virel {

// Room for the largest layout Windows reports (129 entries).
inline constexpr uint32_t kLayoutBufferBytes = 192 + 128 * 144;

// Sets the layout on the disk and has the system read it again ("Partition
// info updated." at info). When either fails, logs "unable to set drive
// layout" with the code, sets `error` to that Windows error and returns
// false; `error` is left alone otherwise. Either way, the layout the disk
// reports afterwards is traced, so that the log shows what the disk holds.
bool apply_drive_layout(platform::DiskHandle& disk, const platform::DriveLayoutInformationEx& layout,
                        std::error_code& error);

} // namespace virel
