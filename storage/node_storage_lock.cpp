#include "storage/node_storage_lock.h"

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "protocol/brennick.pb.h"

namespace virel {

const char* lock_type_text(LockType type) noexcept {
  switch (type) {
    case LockType::read_lock: return "read lock";
    case LockType::write_lock: return "write lock";
    case LockType::delete_lock: return "delete lock";
  }
  return "<invalid lock type>";
}

vrk::LockType convert_lock_type(LockType type) {
  switch (type) {
    case LockType::read_lock: return vrk::READ_LOCK;
    case LockType::write_lock: return vrk::WRITE_LOCK;
    case LockType::delete_lock: return vrk::DELETE_LOCK;
  }
  throw std::runtime_error(
      fmt::format("invalid virel node storage lock type in convert_lock_type(): {}", static_cast<int>(type)));
}

int64_t system_time_ticks() noexcept {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, kLockTicksPerSecond>>;
  return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace virel
