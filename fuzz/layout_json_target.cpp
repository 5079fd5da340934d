// layout.json as backup jobs and plan documents carry it: read into the
// layout model, and what was read written and read again, which must give
// the same text (a layout the reader takes is one the writer can say).

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "disk/layout_json.h"
#include "fuzz/targets.h"

namespace virel::fuzz {
namespace {

void run(std::string_view input) {
  StorageLayout layout;
  if (!parse_storage_layout(layout, std::string(input))) return;
  const std::string written = nlohmann::json(layout).dump();
  StorageLayout again;
  if (!parse_storage_layout(again, written))
    throw std::runtime_error("the written layout does not read back: " + written);
  const std::string rewritten = nlohmann::json(again).dump();
  if (rewritten != written)
    throw std::runtime_error("the layout changed on the way back: " + written + " / " + rewritten);
}

} // namespace

FuzzTarget layout_json_target() {
  FuzzTarget target;
  target.name = "layout_json";
  target.dictionary = {
      "\"backup_type\":",
      "\"machine_uuid\":",
      "\"physical_disks\":",
      "\"partitions\":",
      "\"partitions_count\":",
      "\"disk_number\":",
      "\"guid\":",
      "\"serial\":",
      "\"serial_number\":",
      "\"style\":",
      "\"size\":",
      "\"volumes\":",
      "\"disk_extents\":",
      "\"label\":",
      "\"start_offset\":",
      "\"length\":",
      "\"deduplication_enabled\":",
      "\"type\":",
      "null",
      "[]",
      "{}",
      "true",
      "\"\\u0000\"",
      "\"\\ud800\"",
      "-1",
      "1.5",
      "[[[[[[[[",
      "{\"a\":{\"a\":{\"a\":",
  };
  target.run = run;
  return target;
}

} // namespace virel::fuzz
