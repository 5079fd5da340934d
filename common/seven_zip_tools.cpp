#include "common/seven_zip_tools.h"

#include "common/config.h"
#include "common/logging.h"
#include "common/process.h"
#include "common/service_registry.h"

namespace virel {

std::string seven_zip_tool() {
  if (!has_service<Config>()) return kDefaultSevenZip;
  Config* config = get_service<Config>();
  if (config == nullptr) return kDefaultSevenZip;
  return config->get_string(kSevenZipKey, kDefaultSevenZip);
}

bool provision_7zip_tools(std::string& tool) {
  tool = seven_zip_tool();
  uint32_t exit_code = 0;
  execute_shell_command({tool}, exit_code);
  if (exit_code != 0) {
    log_warning("7-Zip tool `{}` is not available ({})", tool, exit_code);
    return false;
  }
  return true;
}

} // namespace virel
