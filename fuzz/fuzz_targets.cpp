/*
 * Collects what the per-format factory functions return into one table, which the lookup by name
 * scans too.
 */
#include <algorithm>

#include "fuzz/fuzz_target.h"
#include "fuzz/targets.h"

namespace virel::fuzz {

const std::vector<FuzzTarget>& fuzz_targets() {
  static const std::vector<FuzzTarget> targets = [] {
    std::vector<FuzzTarget> all = {
        layout_json_target(),     page_bridge_target(),   plan_document_target(),
        restore_plan_target(),    settings_yaml_target(), smbios_target(),
        storage_objects_target(), vhdx_target(),          zip_target(),
    };
    // Sorting here lets a new factory call go anywhere in the list above.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return all;
  }();
  return targets;
}

const FuzzTarget* find_fuzz_target(std::string_view name) {
  // The pointer returned is into the static table, so callers may keep it without owning it.
  for (const auto& target : fuzz_targets())
    if (target.name == name) return &target;
  return nullptr;
}

} // namespace virel::fuzz
