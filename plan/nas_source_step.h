#pragma once
// The step that decides, for one backup file of a job, whether a restore or
// download reads it from the job's network share or from the cloud. When it
// reads from the share, the step appends the AuthorizeNAS action that signs
// in to it, and the restore action that follows names that action's id.
//
// The step never throws: a file the plan text does not list, a plan text
// that does not decode and an entry that fails its conversion
// (plan/restore_plan.h) all come back as {empty, false} with an error log
// line, and the builder then fails without running anything. It sets the
// plan's nas_auth_failed when the file can only come from the share and the
// share cannot serve it, and clears it whenever a source was found. Runs on
// the builder's thread; the plan is not locked.

#include <string>
#include <string_view>

#include "plan/image_restore_plan.h"
#include "service/repository_models.h"

namespace ImageRestoreLib {

struct RevisionSourceResult {
  std::string auth_action_id; // the AuthorizeNAS action added; empty when reading from the cloud
  bool ok = false;            // the builder may go on
};

RevisionSourceResult add_revision_source_step(ImageRestorePlan& plan, std::string_view file_name,
                                              std::string_view restore_plan_data,
                                              const virel::BackupNetworkStorage& nas_storage);

} // namespace ImageRestoreLib
