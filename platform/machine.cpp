#include "platform/machine.h"

#include <cstdlib>
#include <mutex>

#include "platform/sim_machine.h"
#include "platform/win_error.h"

namespace platform {
namespace {

// This host is no Windows machine: it has no registry and the program sees
// none of its volumes.
class HostMachine final : public Machine {
public:
  int32_t open_registry_key(RegistryRoot, std::string_view, uint32_t) const override {
    return kErrorFileNotFound;
  }
  int32_t list_volumes(std::vector<VolumeInfo>& volumes) const override {
    volumes.clear();
    return kErrorSuccess;
  }
};

std::mutex& selection_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by selection_mutex(); empty until the first use or selection.
std::shared_ptr<const Machine>& selected() {
  static std::shared_ptr<const Machine> machine;
  return machine;
}

std::shared_ptr<const Machine> machine_for_folder(const std::string& folder) {
  return folder.empty() ? make_host_machine() : make_sim_machine(folder);
}

} // namespace

const char* registry_root_name(RegistryRoot root) noexcept {
  switch (root) {
    case RegistryRoot::classes_root: return "HKEY_CLASSES_ROOT";
    case RegistryRoot::current_user: return "HKEY_CURRENT_USER";
    case RegistryRoot::local_machine: return "HKEY_LOCAL_MACHINE";
    case RegistryRoot::users: return "HKEY_USERS";
  }
  return "";
}

std::shared_ptr<const Machine> make_host_machine() {
  return std::make_shared<HostMachine>();
}

std::shared_ptr<const Machine> current_machine() {
  std::lock_guard lock(selection_mutex());
  auto& machine = selected();
  if (!machine) {
    const char* env = std::getenv("DXQ_MACHINE");
    machine = machine_for_folder(env ? env : "");
  }
  return machine;
}

void set_machine_folder(const std::string& folder) {
  auto machine = machine_for_folder(folder);
  std::lock_guard lock(selection_mutex());
  selected() = std::move(machine);
}

namespace testing_hooks {
void forget_machine_selection() {
  std::lock_guard lock(selection_mutex());
  selected().reset();
}
} // namespace testing_hooks

} // namespace platform
