#pragma once
// ImageRestorePlan: a restore, a volume deletion or a download as an ordered
// list of typed actions that `run` hands, one at a time, to the executor,
// reporting every step to the owner's observer together with the plan
// document (the plan, every action's state and the executor's records as one
// JSON text, which the pages store as the resumable job's state). A plan
// rebuilt from a document with load_state resumes: actions whose stored step
// is ActionComplete are skipped, except share sign-ins, whose credentials
// the document never holds.
//
// Calling order: construct; fill (add_action, or load_state for a resumed
// job); optionally set_job_identity; run once. The plan has no thread of its
// own: run, and every event, happen on the calling worker thread, except the
// events a restorer sends from its threads, which it sends one at a time.
// No lock is taken: the plan's members belong to the thread that runs it.
//
// Run's rules:
// - An action counts as done when the executor reports success; done
//   actions are stored with step ActionComplete.
// - Saves the plan asks for: the config's state_changed is set before the
//   ActionBegin event of the first action the run executes (the run's begin
//   carries no document, so a crash from there on leaves one to resume
//   from), and before the ActionComplete event of each done action that
//   changes a disk (deletions, formats, allocations, creations, volume
//   restores, boot and agent configuration; not downloads, archives, checks
//   or share sign-ins), so that a crash after it never runs it again over
//   its own work. The observer stores those documents; the save timer's
//   members are put back as they were once the event returns, so the stakes
//   of a data action keep their pace.
// - A failure aborts the run: ActionComplete with the error, RestoreAbort
//   with it 2 seconds later (on the plan's clock), and run returns it. Two
//   failures alone are tolerated and counted done: a CompressFolder action's
//   (compress_failed), and a validating DownloadFile action's 1006 reported
//   after it entered ActionValidate (download_invalid). An AuthorizeNAS
//   failure sets nas_auth_failed. The flags stay set for the pages.
// - An action that succeeded with a code (1003, completed with errors) is
//   done, but the run's end says so: RestoreEnd carries the first such
//   error, and run returns it, successful (completed_with_errors).
// - A stop flag found set after an action's ActionBegin (the observer sets
//   it at the runner's events) aborts the run at once, the action not
//   executed: RestoreAbort with 1223 "the restore operation has been
//   interrupted", and run returns that, unsuccessful. A stop request never
//   makes a failure count as done.
// - An exception from the executor is logged and taken as a failure with
//   code 1359 and the exception's text. An exception from the observer is
//   not caught: run passes it on and calls the observer no more, also when it
//   came out of an event the executor sent.
// - A document that cannot be written (text that is not UTF-8) is logged;
//   the observer then gets the last document written.
// A plan without an observer cannot run (std::bad_function_call).

#include <atomic>
#include <cstdint>
#include <optional>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/errors.h"
#include "plan/image_action_executor.h"
#include "plan/image_restore_action.h"
#include "plan/image_restore_observer.h"
#include "plan/image_restorer_state.h"
#include "plan/restore_state_management_config.h"
#include "service/repository_models.h"

namespace ImageRestoreLib {

class ImageRestorePlan {
public:
  // The executor comes from the installed factory (plan/action_executor_factory.h).
  ImageRestorePlan(ImageRestoreObserver observer, std::shared_ptr<RestoreStateManagementConfig> config);
  // A plan with the executor given, waiting on clock before an abort. With
  // a null executor documents hold no "execution_info" and run throws
  // std::logic_error unless the plan is empty.
  ImageRestorePlan(ImageRestoreObserver observer, std::shared_ptr<RestoreStateManagementConfig> config,
                   std::shared_ptr<IImageActionExecutor> executor, virel::Clock& clock = virel::system_clock());
  ImageRestorePlan(const ImageRestorePlan&) = delete;
  ImageRestorePlan& operator=(const ImageRestorePlan&) = delete;
  virtual ~ImageRestorePlan() = default;

  // Logs "Adding step <type>" and appends.
  void add_action(std::shared_ptr<ImageRestoreAction> action);
  bool is_empty() const { return actions.empty(); }
  // The plan's pointers; the actions are shared, not copied.
  std::vector<std::shared_ptr<ImageRestoreAction>> get_actions() const { return actions; }
  // The state's count once run has started, else the number of actions.
  int64_t action_count() const;
  void set_job_identity(const std::string& plan_guid, int64_t plan_id, const std::string& job_guid,
                        const std::string& plan_dest);

  // Runs the plan by the rules above: success, or the error that ended it.
  ActionResult run();

  // The plan's event sink; the executor gets it bound to this plan. Stores
  // the step on the plan's action of that id (not for type None), writes
  // the document and passes the event on with it. A sender's document (the
  // executors and restorers send none) is not used: the plan's own is.
  void on_action_event(ImageRestoreAction& action, const ImageRestoreStep& step, const ImageRestoreError& error,
                       const std::string& sent_document, std::atomic<bool>& stop,
                       std::shared_ptr<const ImageRestorerState> event_state);

  // The plan document as every event writes it: the plan's part, the
  // executor's records (and those of the restoration plan, when one is
  // linked), dumped compactly with non-ASCII text as UTF-8.
  // Text that is not valid UTF-8 raises the JSON library's type_error (316).
  std::string document_text() const;

  // The plan's part of the document: "actions", "job_guid", "plan_dest",
  // "plan_guid", "plan_id" and "validate", each assigned into json (null or
  // an object).
  void to_json(nlohmann::json& json) const;
  // Appends the document's actions (each marked resumed, handed
  // restore_plan_data; share sign-ins take their credentials from storage,
  // free-space checks point at this plan) and takes its identity and
  // "validate". An action of an unknown type, None included or no "type",
  // throws virel::zuz_error "action_type is invalid [ <n> ]"; a missing or
  // mistyped key raises the JSON library's error. Actions read before the
  // failure stay; the caller discards the plan.
  void from_json(const nlohmann::json& document, const std::string& restore_plan_data,
                 const virel::BackupNetworkStorage& storage);
  // Parses text strictly (the JSON library's parse_error), from_json, then
  // hands the document to the executor's load_execution_info when it has
  // "execution_info". For a freshly constructed, empty plan. A document
  // whose download names or folders break the rules of
  // plan/download_folder_rules.h throws virel::zuz_error and leaves the plan
  // without actions, so nothing of it runs.
  void load_state(const std::string& text, const std::string& restore_plan_data,
                  const virel::BackupNetworkStorage& storage);

  std::vector<std::shared_ptr<ImageRestoreAction>> actions;
  ImageRestoreObserver observer;
  std::shared_ptr<IImageActionExecutor> executor;
  bool nas_auth_failed = false;
  std::shared_ptr<ImageRestorerState> state;
  bool validate = false;
  bool compress_failed = false;
  bool download_invalid = false;
  std::optional<ImageRestoreError> completed_with_errors;
  // A restoration plan's destructive plan, which runs before it; not owned.
  ImageRestorePlan* destructive_plan = nullptr;
  // A destructive plan's restoration plan, which runs after it; not owned.
  // Its actions and records follow this plan's own in this plan's document
  // (and "validate" is its), so that a job resumed from a crash inside the
  // destructive plan goes on with the restoration; its run does not run them.
  ImageRestorePlan* restoration_plan = nullptr;
  std::shared_ptr<RestoreStateManagementConfig> config;

private:
  // Whether a failure of action, with result, is one the run goes on after;
  // sets the plan's failure flags.
  bool tolerate_failure(const ImageRestoreAction& action, const ActionResult& result);
  // An event with a save asked for and the save timer kept (the rules above).
  void stored_event(ImageRestoreAction& action, ImageRestoreStep step, const ImageRestoreError& error,
                    std::atomic<bool>& stop);
  void wait_before_abort();
  void rethrow_observer_failure() const;

  virel::Clock* clock_;
  // The observer's exception, once it threw: the observer is called no more.
  std::exception_ptr observer_failure_;
};

} // namespace ImageRestoreLib
