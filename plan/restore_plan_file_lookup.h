#pragma once
// Finding one image file in a job's restore plan text (Base64 of a
// Zstandard frame holding a serialised vrk::ImageRestorePlan) and converting
// its entry: the block-level entry when restore_plans lists the name, else
// the storage-format entry of virel_restore_plans, else neither. Names
// compare byte for byte.
//
// Failures:
//  - text that is not Base64 or not a plan: logged at error severity
//    ("Unable to parse protobuf while searching for {}"), and a result with
//    an empty plan and neither entry, which callers treat as a file the plan
//    does not list;
//  - a Zstandard frame that does not decompress: zuz_error;
//  - a malformed entry: the conversion's exception (plan/restore_plan.h).
// The plan carries credentials: nothing of it is logged. Stateless; safe on
// any thread.

#include <optional>
#include <string>
#include <string_view>

#include "plan/restore_plan.h"
#include "protocol/rest.pb.h"

namespace ImageRestoreLib {

struct RestorePlanFileLookup {
  // The whole decoded plan, credentials and layout included.
  vrk::ImageRestorePlan plan;
  // At most one of the two is set.
  std::optional<VirelRestorePlanEntry> virel_file;
  std::optional<RestorePlan> restore_plan;
};

RestorePlanFileLookup find_file_in_restore_plan(std::string_view plan_data, std::string_view file_name);

} // namespace ImageRestoreLib
