/*
 * Counts processors as the set bits of the system mask (0xFF gives 8) and caches the count. Once
 * it is stored, callers read the atomic without locking.
 */
#include "common/cpu.h"

#include <atomic>
#include <bit>
#include <mutex>

#include "common/errors.h"
#include "common/logging.h"
#include "platform/process_info.h"

namespace virel {
namespace {

// 0 means not determined yet.
std::atomic<uint32_t> g_cpu_count{0};
std::mutex g_cpu_count_mutex;

} // namespace

uint64_t get_system_cpu_mask() {
  int32_t error = 0;
  const uint64_t mask = platform::system_affinity_mask(error);
  if (error != 0) {
    log_error(
        "failed to determine system CPU count - GetProcessAffinityMask() Windows API failed with error code {} ({})",
        error, win_error_text(error));
    return 0;
  }
  if (mask == 0) {
    log_error("failed to determine system CPU count - GetProcessAffinityMask() reported an empty system CPU mask");
    return 0;
  }
  return mask;
}

unsigned get_cpu_count(unsigned fallback) {
  uint32_t count = g_cpu_count.load(std::memory_order_acquire);
  if (count == 0) {
    std::lock_guard<std::mutex> lock(g_cpu_count_mutex);
    // Another thread may have stored the count while this one waited for the mutex.
    count = g_cpu_count.load(std::memory_order_acquire);
    if (count == 0) {
      count = static_cast<uint32_t>(std::popcount(get_system_cpu_mask()));
      // A failure is not cached, so the next call tries again, and each caller gets its own
      // fallback.
      if (count != 0) g_cpu_count.store(count, std::memory_order_release);
    }
  }
  return count != 0 ? count : fallback;
}

} // namespace virel
