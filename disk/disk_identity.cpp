#include "disk/disk_identity.h"

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "common/guid.h"
#include "common/logging.h"
#include "common/win32_category.h"
#include "disk/drive_layout_change.h"
#include "platform/machine.h"

namespace virel {
namespace {

constexpr int kOpenAttempts = 4;
constexpr auto kOpenPause = std::chrono::seconds(5);

} // namespace

std::string describe(const DiskIdentity& identity) {
  switch (identity.style) {
    case platform::kPartitionStyleGpt:
      return fmt::format("size {} GPT {}", identity.size, format_guid(identity.gpt_disk_id));
    case platform::kPartitionStyleMbr:
      return fmt::format("size {} MBR 0x{:08x}", identity.size, identity.mbr_signature);
    default: return fmt::format("size {} RAW", identity.size);
  }
}

int32_t read_disk_identity(platform::DiskHandle& disk, DiskIdentity& identity) {
  DiskIdentity read;
  if (int32_t error = disk.get_length(read.size)) return error;
  platform::DriveLayoutInformationEx layout;
  if (int32_t error = disk.get_drive_layout(kLayoutBufferBytes, layout)) return error;
  read.style = layout.partition_style;
  if (read.style == platform::kPartitionStyleGpt) read.gpt_disk_id = layout.gpt.disk_id;
  if (read.style == platform::kPartitionStyleMbr) read.mbr_signature = layout.mbr.signature;
  if (read.style > platform::kPartitionStyleRaw) read.style = platform::kPartitionStyleRaw;
  identity = read;
  return 0;
}

int32_t read_disk_identity(uint32_t disk_number, DiskIdentity& identity) {
  std::unique_ptr<platform::DiskHandle> disk;
  if (int32_t error = platform::current_machine()->open_disk(platform::physical_drive_path(disk_number),
                                                             platform::kGenericRead, disk)) {
    return error;
  }
  return read_disk_identity(*disk, identity);
}

int32_t check_disk_identity(platform::DiskHandle& disk, uint32_t disk_number,
                            const std::optional<DiskIdentity>& expected) {
  if (!expected) return 0;
  return check_disk_identity(disk, disk_number, std::vector<DiskIdentity>{*expected});
}

int32_t check_disk_identity(platform::DiskHandle& disk, uint32_t disk_number,
                            const std::vector<DiskIdentity>& accepted) {
  if (accepted.empty()) return 0;
  DiskIdentity found;
  if (int32_t error = read_disk_identity(disk, found)) {
    log_error_code(error, "unable to read the identity of disk {}", disk_number);
    return error;
  }
  std::string expected;
  for (const auto& identity : accepted) {
    if (found == identity) return 0;
    expected += (expected.empty() ? "" : " or ") + describe(identity);
  }
  log_error("disk {} is not the disk expected: found {}, expected {}", disk_number, describe(found), expected);
  return kErrorMediaChanged;
}

std::unique_ptr<platform::DiskHandle> open_disk_for_change(uint32_t disk_number,
                                                           const std::optional<DiskIdentity>& expected, Clock& clock,
                                                           std::error_code& error) {
  const auto machine = platform::current_machine();
  std::unique_ptr<platform::DiskHandle> disk;
  int32_t failed = 0;
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    failed = machine->open_disk(platform::physical_drive_path(disk_number),
                                platform::kGenericRead | platform::kGenericWrite, disk);
    if (failed == 0) break;
    if (attempt < kOpenAttempts) clock.sleep_for(kOpenPause);
  }
  if (failed != 0) {
    log_error_code(failed, "unable to open drive");
    error = make_win32_error(failed);
    return nullptr;
  }
  if (int32_t changed = check_disk_identity(*disk, disk_number, expected)) {
    error = make_win32_error(changed);
    return nullptr;
  }
  return disk;
}

} // namespace virel
