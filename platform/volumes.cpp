#include "platform/volumes.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "platform/machine.h"
#include "platform/win_error.h"

namespace platform {

int32_t host_disk_free_space(const std::string& path, DiskFreeSpace& space) {
  struct statvfs numbers {};
  if (::statvfs(path.c_str(), &numbers) != 0) {
    switch (errno) {
      case EACCES:
      case EPERM: return kErrorAccessDenied;
      case ENOENT:
      case ENOTDIR:
      case ENAMETOOLONG: return kErrorPathNotFound;
      default: return win_error_from_errno(errno);
    }
  }
  const uint64_t unit = numbers.f_frsize;
  space.free_to_caller = uint64_t{numbers.f_bavail} * unit;
  space.total = uint64_t{numbers.f_blocks} * unit;
  space.total_free = uint64_t{numbers.f_bfree} * unit;
  return kErrorSuccess;
}

// The defaults of the machine interface: this host's answers.
int32_t Machine::get_disk_free_space(const std::string& path, DiskFreeSpace& space) const {
  return host_disk_free_space(path, space);
}

uint8_t Machine::product_type() const { return kProductTypeWorkstation; }

void Machine::query_dedup_volumes(WmiDedupQuery& query) const {
  query = WmiDedupQuery{};
  query.locator_result = kRegdbEClassNotReg;
}

} // namespace platform
