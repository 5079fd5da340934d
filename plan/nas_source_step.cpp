#include "plan/nas_source_step.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/logging.h"
#include "plan/restore_plan_file_lookup.h"
#include "plan/system_actions.h"

namespace ImageRestoreLib {
namespace {

std::optional<RestorePlanFileLookup> look_up(std::string_view file_name, std::string_view restore_plan_data) {
  try {
    return find_file_in_restore_plan(restore_plan_data, file_name);
  } catch (const std::exception& e) {
    // A malformed entry must stop the build before the destructive plan
    // runs, not escape into the page.
    virel::log_error("unable to read the restore plan for {}: {}", file_name, e.what());
    return std::nullopt;
  }
}

} // namespace

RevisionSourceResult add_revision_source_step(ImageRestorePlan& plan, std::string_view file_name,
                                              std::string_view restore_plan_data,
                                              const virel::BackupNetworkStorage& nas_storage) {
  const auto lookup = look_up(file_name, restore_plan_data);
  if (!lookup) return {};
  if (!lookup->restore_plan && !lookup->virel_file) {
    virel::log_error("unable to get restore plan for {}", file_name);
    return {};
  }

  bool on_nas = false;
  bool on_cloud = false;
  const RestorePlan* bld = lookup->restore_plan ? &*lookup->restore_plan : nullptr;
  if (bld == nullptr) {
    on_nas = !lookup->virel_file->node_nas_storage_path.empty();
    on_cloud = !lookup->virel_file->node_s3_storage_path.empty();
  } else {
    if (bld->revisions.empty()) {
      virel::log_info("No NAS data provided. Restore plan for revision {} contains no revision data.",
                      bld->revision_id);
      plan.nas_auth_failed = false;
      return {"", true};
    }
    on_nas = std::all_of(bld->revisions.begin(), bld->revisions.end(), [](const auto& r) { return r.on_nas; });
    on_cloud = std::all_of(bld->revisions.begin(), bld->revisions.end(), [](const auto& r) { return r.on_s3; });
  }

  if (!on_nas && !on_cloud) {
    std::string listing;
    if (bld != nullptr) {
      for (const auto& revision : bld->revisions)
        listing += fmt::format("\nrevision {} ({}) on_nas = {} on_s3 = {}", revision.id,
                               revision.all_blocks_present ? "FULL" : "DELTA", revision.on_nas, revision.on_s3);
    }
    virel::log_error("physicals are missing or split between different sources:{}", listing);
    return {};
  }

  if (on_nas) {
    bool corrupted = false;
    if (bld != nullptr) {
      for (const auto& revision : bld->revisions) {
        if (!revision.corrupted_on_nas) continue;
        corrupted = true;
        virel::log_warning("{} revision {} physical corrupted on NAS : {}",
                           revision.all_blocks_present ? "full" : "delta", revision.id, revision.path);
      }
    }
    if (!corrupted && !nas_storage.path.empty()) {
      virel::log_info("restore will be performed from NAS location: {}", nas_storage.path);
      auto authorize = std::make_shared<AuthorizeNASAction>(nas_storage, on_cloud);
      const std::string id = authorize->id;
      plan.add_action(std::move(authorize));
      plan.nas_auth_failed = false;
      return {id, true};
    }
    if (!on_cloud) {
      if (corrupted)
        virel::log_error("restorable revision only on NAS, related physical(s) corrupted on NAS");
      else
        virel::log_error("restorable revision only on NAS, unable to authorize against NAS storage:{}",
                         !nas_storage.path.empty());
      plan.nas_auth_failed = true;
      return {};
    }
  }

  if (bld == nullptr)
    virel::log_info("No NAS data provided. Will attempt cloud restore");
  else
    virel::log_info("No NAS data provided. Will attempt cloud restore for this revision. {}", bld->revision_id);
  plan.nas_auth_failed = false;
  return {"", true};
}

} // namespace ImageRestoreLib
