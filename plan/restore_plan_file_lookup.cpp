/*
 * Decodes the plan text once and looks the name up in its two entry lists in turn. The first match
 * is converted and ends the search, and the decoded plan goes back with the result.
 */
#include "plan/restore_plan_file_lookup.h"

#include "common/errors.h"
#include "common/logging.h"
#include "protocol/image_restore_plan_codec.h"

namespace ImageRestoreLib {

RestorePlanFileLookup find_file_in_restore_plan(std::string_view plan_data, std::string_view file_name) {
  RestorePlanFileLookup result;
  auto decoded = virel::decode_image_restore_plan(plan_data);
  if (!decoded.has_value()) {
    // Other decode errors are thrown, so that a caller can't mistake them for an unlisted file.
    if (decoded.error() != virel::make_error_code(virel::VR_BAD_FORMAT))
      throw virel::zuz_error(fmt::format("unable to decompress the restore plan: {}", decoded.error().message()));
    virel::log_error("Unable to parse protobuf while searching for {}", file_name);
    return result;
  }
  result.plan = std::move(decoded.value());
  for (const auto& entry : result.plan.restore_plans()) {
    if (entry.name() == file_name) {
      result.restore_plan = read_plan_block_entry(entry);
      return result;
    }
  }
  // Reached only when no block entry matched.
  for (const auto& entry : result.plan.virel_restore_plans()) {
    if (entry.file_name() == file_name) {
      result.virel_file = read_plan_file_entry(entry);
      return result;
    }
  }
  return result;
}

} // namespace ImageRestoreLib
