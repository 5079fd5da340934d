#pragma once
// IImageActionExecutor: what carries a plan's actions out. Twelve
// operations, one per action kind, and the dispatcher `execute` that maps an
// action's type number to its operation; the plan calls only `execute` and
// the two record operations. The implementation the program uses,
// WindowsActionExecutor, sits above this folder (executor/) and reaches the
// plan through the factory of plan/action_executor_factory.h.
//
// Every operation takes its own copy of the progress callback, reports
// through it only while it runs, on the calling thread or, under one lock,
// on its restorer's threads, and returns its outcome as an ActionResult:
// failures are results, not callback events. What an operation throws
// leaves execute unchanged (the plan's runner turns it into a failure).
// Operations run on the plan's thread one at a time.
//
// The results an executor keeps for later actions (plan/execution_info.h)
// travel in the plan document: save_execution_info writes them into it,
// load_execution_info reads them back before a resumed plan runs.

#include <memory>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "plan/disk_actions.h"
#include "plan/image_restore_observer.h"
#include "plan/restore_actions.h"
#include "plan/restore_state_management_config.h"
#include "plan/system_actions.h"

namespace ImageRestoreLib {

// Code 1, "Not implemented": the answer to an action of type None, and of
// operations this build does not carry out yet.
ImageRestoreError not_implemented_result();
// Code 1003, "Operation completed with errors".
ImageRestoreError completed_with_errors_result();

class IImageActionExecutor {
public:
  using Config = std::shared_ptr<RestoreStateManagementConfig>;

  virtual ~IImageActionExecutor() = default;

  virtual ActionResult delete_volume(ImageRestoreObserver progress, DeleteVolumeAction& action) = 0;
  virtual ActionResult create_volume(ImageRestoreObserver progress, const CreateVolumeAction& action) = 0;
  virtual ActionResult format_disk(ImageRestoreObserver progress, const FormatDiskAction& action) = 0;
  virtual ActionResult restore_volume(ImageRestoreObserver progress, const RestoreVolumeAction& action, Config config,
                                      bool validate) = 0;
  virtual ActionResult download_file(ImageRestoreObserver progress, DownloadFileAction& action, Config config) = 0;
  virtual ActionResult allocate_volume(ImageRestoreObserver progress, const AllocateVolumeAction& action) = 0;
  virtual ActionResult restore_volume_from_local(ImageRestoreObserver progress,
                                                 const RestoreVolumeFromLocalAction& action, Config config,
                                                 bool validate) = 0;
  virtual ActionResult adjust_bcd(ImageRestoreObserver progress, const AdjustBCDAction& action) = 0;
  virtual ActionResult authorize_nas(ImageRestoreObserver progress, const AuthorizeNASAction& action) = 0;
  virtual ActionResult compress_folder(ImageRestoreObserver progress, const CompressFolderAction& action) = 0;
  virtual ActionResult configure_agent(ImageRestoreObserver progress, const ConfigurePemvoAgentAction& action) = 0;
  virtual ActionResult check_free_space(ImageRestoreObserver progress, const CheckFreeSpaceAction& action,
                                        Config config) = 0;

  // Types 0 to 11 reach their operation (with config and validate as each
  // takes them) and return its result unchanged; an action whose class does
  // not match its type raises std::bad_cast. Type None logs "No action
  // executed." at error severity and fails with not_implemented_result();
  // any other number succeeds with code 0 and calls nothing.
  ActionResult execute(ImageRestoreObserver progress, ImageRestoreAction& action, Config config, bool validate);

  // Assigns the document's "execution_info" array.
  virtual void save_execution_info(nlohmann::json& document) const = 0;
  // Reads a document's "execution_info" (plan/execution_info.h,
  // load_execution_info).
  virtual void load_execution_info(const nlohmann::json& document) = 0;
};

} // namespace ImageRestoreLib
