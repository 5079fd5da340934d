/*
 * Names the calling thread and lowers its priorities through Linux calls, reporting a refusal only
 * as false.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace platform {
namespace {

// From the kernel's ioprio ABI (linux/ioprio.h is not shipped by glibc).
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;

} // namespace

uint32_t current_thread_id() noexcept { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

bool set_current_thread_name(std::string_view name) noexcept {
  constexpr size_t kMax = 15;
  // With 16 bytes whose last two form one character, name[15] is a continuation byte, so n steps
  // back from 15 to 14 and the whole character goes.
  size_t n = name.size() < kMax ? name.size() : kMax;
  // Do not cut a multi-byte character in half.
  if (n < name.size()) {
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  }
  char buf[kMax + 1];
  name.copy(buf, n);
  buf[n] = '\0';
  return ::pthread_setname_np(::pthread_self(), buf) == 0;
}

bool set_current_thread_background() noexcept {
  const auto tid = static_cast<id_t>(current_thread_id());
  // Linux keeps nice values per thread, so the thread id lowers this thread alone. The I/O change
  // is tried even if this one fails.
  const bool nice_ok = ::setpriority(PRIO_PROCESS, tid, 19) == 0;
  const int prio = kIoprioClassIdle << kIoprioClassShift;
  const bool io_ok = ::syscall(SYS_ioprio_set, kIoprioWhoProcess, static_cast<int>(tid), prio) == 0;
  return nice_ok && io_ok;
}

} // namespace platform
