// The plan document a restore or download keeps on disk and reads back to
// resume: loaded into a fresh plan with its executor's records, then written
// again; what was written must load again and write the same text.

#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "fuzz/targets.h"
#include "plan/execution_info.h"
#include "plan/image_restore_plan.h"
#include "plan/restore_state_management_config.h"

namespace virel::fuzz {
namespace {

using ImageRestoreLib::ImageRestorePlan;

std::unique_ptr<ImageRestorePlan> empty_plan() {
  return std::make_unique<ImageRestorePlan>(ImageRestoreLib::ImageRestoreObserver{},
                                            std::make_shared<ImageRestoreLib::RestoreStateManagementConfig>(), nullptr);
}

// The plan's text and its records' part, as the executor writes them.
std::string written(const ImageRestorePlan& plan, const ImageRestoreLib::ActionExecutionInfoMap& records) {
  nlohmann::json document = nlohmann::json::parse(plan.document_text());
  ImageRestoreLib::save_execution_info(records, document);
  return document.dump();
}

// The plan and records of a text; false when the text is refused as the
// contract says it may be.
bool load(const std::string& text, ImageRestorePlan& plan, ImageRestoreLib::ActionExecutionInfoMap& records) {
  try {
    plan.load_state(text, "", {});
    ImageRestoreLib::load_execution_info(records, nlohmann::json::parse(text));
  } catch (const nlohmann::json::exception&) {
    return false;
  } catch (const zuz_error&) {
    return false;
  }
  return true;
}

void run(std::string_view input) {
  auto plan = empty_plan();
  ImageRestoreLib::ActionExecutionInfoMap records;
  if (!load(std::string(input), *plan, records)) return;
  std::string first;
  try {
    first = written(*plan, records);
  } catch (const nlohmann::json::type_error& e) {
    if (e.id == 316) return; // text that is not UTF-8 cannot be written
    throw;
  }
  auto again = empty_plan();
  ImageRestoreLib::ActionExecutionInfoMap again_records;
  if (!load(first, *again, again_records)) throw std::runtime_error("the written plan does not load: " + first);
  const std::string second = written(*again, again_records);
  if (second != first) throw std::runtime_error("the plan changed on the way back: " + first + " / " + second);
}

} // namespace

FuzzTarget plan_document_target() {
  FuzzTarget target;
  target.name = "plan_document";
  target.test_cases = 3000;
  target.dictionary = {
      "\"actions\":",
      "\"type\":",
      "\"execution_info\":",
      "\"job_guid\":",
      "\"plan_guid\":",
      "\"plan_id\":",
      "\"plan_dest\":",
      "\"validate\":",
      "\"id\":",
      "\"filename\":",
      "\"working_directory\":",
      "\"download_path\":",
      "\"zip_name\":",
      "\"folder\":",
      "\"output_folder\":",
      "null",
      "{}",
      "[]",
      "true",
      "\"..\"",
      "\"/\"",
      "-1",
      "4294967296",
      "1e400",
      "\"\\ud800\"",
  };
  target.run = run;
  return target;
}

} // namespace virel::fuzz
