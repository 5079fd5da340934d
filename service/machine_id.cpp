#include "service/machine_id.h"

#include "platform/machine.h"

namespace virel {

std::string generate_machine_id() noexcept {
  try {
    std::string uuid;
    if (platform::current_machine()->read_firmware_system_uuid(uuid) != 0) uuid.clear();
    return "V5;" + uuid + ";";
  } catch (...) {
    return "V5;;";
  }
}

} // namespace virel
