#include "platform/process_info.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/win_error.h"

namespace platform {

std::string executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

uint64_t system_affinity_mask(int32_t& error) noexcept {
  error = 0;
  // Linux has no separate system mask: the processors the kernel has online
  // are what the system offers. A process mask never exceeds 64 bits here.
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online < 0) {
    error = win_error_from_errno(errno);
    return 0;
  }
  if (online >= 64) return ~uint64_t{0};
  return (uint64_t{1} << online) - 1;
}

} // namespace platform
