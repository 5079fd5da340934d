#include "common/app_environment.h"

#include <atomic>

#include "common/logging.h"
#include "platform/machine.h"

namespace virel {
namespace {

// -1: not worked out yet; 0 or 1: the answer. Two threads racing on the
// first call both ask the machine and store the same answer.
std::atomic<int> g_is_winpe{-1};

} // namespace

bool is_winpe() {
  int known = g_is_winpe.load(std::memory_order_acquire);
  if (known < 0) {
    constexpr uint32_t kAccess = platform::kKeyRead | platform::kKeyCreateSubKey | platform::kKeySetValue;
    const int32_t error = platform::current_machine()->open_registry_key(
        platform::RegistryRoot::local_machine, "System\\ControlSet001\\Control\\MiniNT", kAccess);
    known = error == 0 ? 1 : 0;
    g_is_winpe.store(known, std::memory_order_release);
  }
  return known == 1;
}

std::filesystem::path get_log_file_path() { return std::filesystem::path(current_log_file_name()); }

namespace testing_hooks {
void reset_is_winpe() { g_is_winpe.store(-1, std::memory_order_release); }
} // namespace testing_hooks

} // namespace virel
