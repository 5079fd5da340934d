/*
 * Tests the path and the file system name before the format tool is started, so a rejected request
 * launches no process; after that the tool's exit code alone decides the result.
 */
#include "disk/volume_format.h"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/logging.h"
#include "common/process.h"

namespace virel {

bool format_volume(const std::string& file_system, const std::string& volume_path) {
  std::string path = volume_path;
  if (path.empty()) {
    log_error("Failed to set filesystem on volume, empty ID");
    return false;
  }
  // "\\?\Volume{...}\" becomes "\\?\Volume{...}". In that form the path names the volume itself,
  // whereas with the final backslash it names the root folder.
  if (path.back() == '\\') path.pop_back();
  if (file_system != "FAT32" && file_system != "NTFS") {
    log_error("File system must be of [FAT32|NTFS]. Supplied file system, [{}]", file_system);
    return false;
  }
  const std::vector<std::string> command = {"format", path, "/FS:" + file_system, "/X", "/Q", "/y"};
  const std::string text = fmt::format("{}", fmt::join(command, " "));
  log_info("Running command to format partition, [{}]", text);
  uint32_t exit_code = 0;
  const std::string output = command_runner(command, exit_code);
  log_info("Result of format, [{}, {}, {}]", text, output, exit_code);
  return exit_code == 0;
}

} // namespace virel
