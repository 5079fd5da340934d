#include "disk/disk_free_space.h"

#include "common/logging.h"
#include "common/long_path.h"
#include "common/text.h"
#include "platform/machine.h"
#include "platform/win_error.h"

namespace virel {

DiskFreeSpaceFunction disk_free_space_provider = get_disk_free_space;

bool disk_free_space(const std::string& path, uint64_t& total_bytes, uint64_t& free_bytes, uint64_t& error_code) {
  return disk_free_space_provider(path, total_bytes, free_bytes, error_code);
}

bool get_disk_free_space(const std::string& path, uint64_t& total_bytes, uint64_t& free_bytes, uint64_t& error_code) {
  // Callers compare the value with 309 only; the error code space is theirs.
  constexpr uint64_t kAccessDeniedCode = 309;
  error_code = 0;
  const std::u16string wide = to_wstring(path);
  LongPath long_path(wide);
  platform::DiskFreeSpace space;
  const int32_t error = platform::current_machine()->get_disk_free_space(to_utf8(long_path.c_str()), space);
  if (error == platform::kErrorSuccess) {
    total_bytes = space.total;
    free_bytes = space.free_to_caller;
    return true;
  }
  log_error_code(error, "failed to read free space for <{}>", path);
  if (error == platform::kErrorAccessDenied) error_code = kAccessDeniedCode;
  return false;
}

} // namespace virel
