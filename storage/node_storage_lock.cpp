#include "storage/node_storage_lock.h"

#include <chrono>

namespace virel {

const char* lock_type_text(LockType type) noexcept {
  switch (type) {
    case LockType::read_lock: return "read lock";
    case LockType::write_lock: return "write lock";
    case LockType::delete_lock: return "delete lock";
  }
  return "<invalid lock type>";
}

int64_t system_time_ticks() noexcept {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, kLockTicksPerSecond>>;
  return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace virel
