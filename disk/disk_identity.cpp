#include "disk/disk_identity.h"

#include <memory>

#include <fmt/format.h>

#include "common/guid.h"
#include "common/logging.h"
#include "platform/machine.h"

namespace virel {
namespace {

// Room for the largest layout Windows reports (129 entries).
constexpr uint32_t kLayoutBufferBytes = 192 + 128 * 144;

} // namespace

std::string describe(const DiskIdentity& identity) {
  switch (identity.style) {
    case platform::kPartitionStyleGpt:
      return fmt::format("size {} GPT {}", identity.size, format_guid(identity.gpt_disk_id));
    case platform::kPartitionStyleMbr:
      return fmt::format("size {} MBR 0x{:08x}", identity.size, identity.mbr_signature);
    default:
      return fmt::format("size {} RAW", identity.size);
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
  DiskIdentity found;
  if (int32_t error = read_disk_identity(disk, found)) {
    log_error_code(error, "unable to read the identity of disk {}", disk_number);
    return error;
  }
  if (found == *expected) return 0;
  log_error("disk {} is not the disk expected: found {}, expected {}", disk_number, describe(found),
            describe(*expected));
  return kErrorMediaChanged;
}

} // namespace virel
