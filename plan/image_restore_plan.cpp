#include "plan/image_restore_plan.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>

#include "common/logging.h"
#include "plan/action_executor_factory.h"
#include "platform/win_error.h"
#include "plan/disk_actions.h"
#include "plan/download_folder_rules.h"
#include "plan/restore_actions.h"
#include "plan/system_actions.h"

namespace ImageRestoreLib {
namespace {

constexpr int32_t kRestoreOrValidationFailed = 1006;
constexpr auto kAbortDelay = std::chrono::seconds(2);

std::shared_ptr<ImageRestoreAction> make_action(ImageRestoreActionType type, const virel::BackupNetworkStorage& storage,
                                                ImageRestorePlan* plan) {
  using Type = ImageRestoreActionType;
  switch (type) {
    case Type::DeleteVolume: return std::make_shared<DeleteVolumeAction>();
    case Type::RestoreVolume: return std::make_shared<RestoreVolumeAction>();
    case Type::FormatDisk: return std::make_shared<FormatDiskAction>();
    case Type::DownloadFile: return std::make_shared<DownloadFileAction>();
    case Type::CreateVolume: return std::make_shared<CreateVolumeAction>();
    case Type::RestoreVolumeFromLocal: return std::make_shared<RestoreVolumeFromLocalAction>();
    case Type::AllocateVolume: return std::make_shared<AllocateVolumeAction>();
    case Type::AdjustBCD: return std::make_shared<AdjustBCDAction>();
    case Type::AuthorizeNAS: return std::make_shared<AuthorizeNASAction>(storage);
    case Type::CompressFolder: return std::make_shared<CompressFolderAction>();
    case Type::ConfigurePemvoAgent: return std::make_shared<ConfigurePemvoAgentAction>();
    case Type::CheckFreeSpace: {
      auto action = std::make_shared<CheckFreeSpaceAction>();
      action->plan = plan;
      return action;
    }
    case Type::None: break;
  }
  throw virel::zuz_error(fmt::format("action_type is invalid [ {} ]", static_cast<int32_t>(type)));
}

// Actions that change a disk: a resume must find their completion stored,
// or it runs them again over what they did. Downloads, archives, checks and
// share sign-ins change no disk; a download is resumed from its stake.
bool changes_a_disk(ImageRestoreActionType type) {
  using Type = ImageRestoreActionType;
  switch (type) {
    case Type::DeleteVolume:
    case Type::FormatDisk:
    case Type::AllocateVolume:
    case Type::CreateVolume:
    case Type::RestoreVolume:
    case Type::RestoreVolumeFromLocal:
    case Type::AdjustBCD:
    case Type::ConfigurePemvoAgent: return true;
    default: return false;
  }
}

std::string exception_text() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

} // namespace

ImageRestorePlan::ImageRestorePlan(ImageRestoreObserver observer, std::shared_ptr<RestoreStateManagementConfig> config)
    : ImageRestorePlan(std::move(observer), std::move(config), make_action_executor()) {}

ImageRestorePlan::ImageRestorePlan(ImageRestoreObserver observer, std::shared_ptr<RestoreStateManagementConfig> config,
                                   std::shared_ptr<IImageActionExecutor> executor, virel::Clock& clock)
    : observer(std::move(observer)),
      executor(std::move(executor)),
      state(std::make_shared<ImageRestorerState>()),
      config(std::move(config)),
      clock_(&clock) {}

void ImageRestorePlan::add_action(std::shared_ptr<ImageRestoreAction> action) {
  virel::log_info("Adding step {}", action->type);
  actions.push_back(std::move(action));
}

int64_t ImageRestorePlan::action_count() const {
  return state->action_count != 0 ? state->action_count : static_cast<int64_t>(actions.size());
}

void ImageRestorePlan::set_job_identity(const std::string& plan_guid, int64_t plan_id, const std::string& job_guid,
                                        const std::string& plan_dest) {
  state->plan_guid = plan_guid;
  state->plan_id = plan_id;
  state->job_guid = job_guid;
  state->plan_dest = plan_dest;
}

ActionResult ImageRestorePlan::run() {
  if (!executor && !actions.empty()) throw std::logic_error("the plan has no executor");
  // A download's file restorer holds a read lock on the node's storage with
  // a thread that refreshes it through the registered lock service. The plan
  // outlives its run (a page keeps it to show the outcome), and the services
  // go before the pages at exit: a restorer kept past the run would call a
  // lock service that is gone. However the run ends, its restorers end with
  // it; a resumed run makes new ones.
  struct ReleaseFileRestorers {
    std::vector<std::shared_ptr<ImageRestoreAction>>& actions;
    ~ReleaseFileRestorers() {
      for (const auto& held : actions) {
        if (auto* download = dynamic_cast<DownloadFileAction*>(held.get())) download->file_restorer.reset();
      }
    }
  } release_file_restorers{actions};
  ImageRestoreAction plan_action(ImageRestoreActionType::None);
  std::atomic<bool> stop{false};
  observer(plan_action, ImageRestoreStep::RestoreBegin, ImageRestoreError(), std::string(), stop, state);
  state->action_count = static_cast<int64_t>(actions.size());

  using namespace std::placeholders;
  const ImageRestoreObserver progress = std::bind(&ImageRestorePlan::on_action_event, this, _1, _2, _3, _4, _5, _6);
  int64_t position = 0;
  bool stored_begun = false;
  for (const auto& held : actions) {
    ImageRestoreAction& action = *held;
    state->current_action.exchange(++position);
    // A share sign-in always runs again: its credentials are not in the
    // document, and later actions need the share signed in in this process.
    if (action.get_state()->step == ImageRestoreStep::ActionComplete &&
        action.type != ImageRestoreActionType::AuthorizeNAS) {
      continue;
    }
    virel::log_info("Attempting to perform restore action {}", action.type);
    // The run's begin carries no document: until this one is stored, a
    // crash would leave a job with nothing to resume from.
    if (config && !stored_begun) {
      stored_begun = true;
      stored_event(action, ImageRestoreStep::ActionBegin, ImageRestoreError(), stop);
    } else {
      on_action_event(action, ImageRestoreStep::ActionBegin, ImageRestoreError(), std::string(), stop, state);
    }
    if (stop.load()) {
      const ImageRestoreError interrupted(platform::kErrorCancelled, "the restore operation has been interrupted");
      virel::log_warning("restore action {} not performed: the restore was asked to stop", action.type);
      on_action_event(action, ImageRestoreStep::RestoreAbort, interrupted, std::string(), stop, state);
      return ActionResult(false, interrupted);
    }

    ActionResult result;
    try {
      result = executor->execute(progress, action, config, validate);
    } catch (...) {
      rethrow_observer_failure();
      const std::string text = exception_text();
      virel::log_error("restore action {} failed with an exception: {}", action.type, text);
      result = ActionResult(false, ImageRestoreError(platform::kErrorInternalError, text));
    }
    // An executor that swallowed the observer's exception still ends the run.
    rethrow_observer_failure();

    const ImageRestoreError& error = result;
    // Succeeded with a code: completed with errors, which the run's end
    // must not hide.
    if (result.succeeded && error.code != 0 && !completed_with_errors) completed_with_errors = error;
    if (result.succeeded || tolerate_failure(action, result)) {
      if (result.succeeded) {
        virel::log_info("restore action {} completed successfully", action.type);
      } else {
        virel::log_warning("restore action {} failed, the plan goes on; error: {}, {}", action.type, error.code,
                           error.system_message_utf8);
      }
      action.get_state()->step = ImageRestoreStep::ActionComplete;
      if (config && changes_a_disk(action.type)) {
        stored_event(action, ImageRestoreStep::ActionComplete, error, stop);
      } else {
        on_action_event(action, ImageRestoreStep::ActionComplete, error, std::string(), stop, state);
      }
      continue;
    }
    virel::log_error("unable to perform restore action; error: {}, {}", action.type, error.system_message_utf8);
    on_action_event(action, ImageRestoreStep::ActionComplete, error, std::string(), stop, state);
    wait_before_abort();
    on_action_event(action, ImageRestoreStep::RestoreAbort, error, std::string(), stop, state);
    return ActionResult(false, error);
  }

  const std::string document = state->document;
  const ImageRestoreError ended = completed_with_errors.value_or(ImageRestoreError());
  observer(plan_action, ImageRestoreStep::RestoreEnd, ended, document, stop, state);
  return ActionResult(true, ended);
}

bool ImageRestorePlan::tolerate_failure(const ImageRestoreAction& action, const ActionResult& result) {
  switch (action.type) {
    case ImageRestoreActionType::CompressFolder:
      // The download itself is complete; only its archive is missing.
      compress_failed = true;
      return true;
    case ImageRestoreActionType::DownloadFile: {
      // 1006 is also what a broken-off copy returns: only a failure of the
      // validation pass (entered, so the stored step is ActionValidate)
      // leaves a complete download behind.
      const auto* download = dynamic_cast<const DownloadFileAction*>(&action);
      if (download != nullptr && download->validate && result.code == kRestoreOrValidationFailed &&
          action.get_state()->step == ImageRestoreStep::ActionValidate) {
        download_invalid = true;
        return true;
      }
      return false;
    }
    case ImageRestoreActionType::AuthorizeNAS: nas_auth_failed = true; return false;
    default: return false;
  }
}

void ImageRestorePlan::stored_event(ImageRestoreAction& action, ImageRestoreStep step, const ImageRestoreError& error,
                                    std::atomic<bool>& stop) {
  // The observer stores the document when a save is due: this one is,
  // whatever the save timer says. The timer is kept as it was: it paces the
  // stakes of the data actions, and a data action that follows at once
  // would otherwise start with a fresh interval and might finish its first
  // ranges before any stake of it was due.
  struct RestoreTimer {
    RestoreStateManagementConfig& config;
    virel::Clock::SteadyTime start;
    bool armed;
    ~RestoreTimer() {
      config.timer_start = start;
      config.timer_armed = armed;
    }
  } restore_timer{*config, config->timer_start, config->timer_armed};
  config->state_changed.store(true);
  on_action_event(action, step, error, std::string(), stop, state);
}

void ImageRestorePlan::wait_before_abort() {
  const auto deadline = clock_->steady_now() + kAbortDelay;
  for (auto now = clock_->steady_now(); now < deadline; now = clock_->steady_now()) {
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    clock_->sleep_for(std::min<virel::Clock::Duration>(rest, std::chrono::hours(24)));
  }
}

void ImageRestorePlan::rethrow_observer_failure() const {
  if (observer_failure_) std::rethrow_exception(observer_failure_);
}

void ImageRestorePlan::on_action_event(ImageRestoreAction& action, const ImageRestoreStep& step,
                                       const ImageRestoreError& error, const std::string& /*sent_document*/,
                                       std::atomic<bool>& stop, std::shared_ptr<const ImageRestorerState> event_state) {
  if (action.type != ImageRestoreActionType::None) {
    const auto found =
        std::find_if(actions.begin(), actions.end(),
                     [&](const std::shared_ptr<ImageRestoreAction>& held) { return held->id == action.id; });
    if (found != actions.end()) (*found)->get_state()->step = step;
  }
  if (!observer || observer_failure_) return;

  try {
    state->document = document_text();
  } catch (const nlohmann::json::exception& failure) {
    virel::log_error("unable to write the plan document, the last one written stands: {}", failure.what());
  }
  const std::string document = state->document;
  try {
    observer(action, step, error, document, stop, std::move(event_state));
  } catch (...) {
    observer_failure_ = std::current_exception();
    throw;
  }
}

std::string ImageRestorePlan::document_text() const {
  nlohmann::json document;
  to_json(document);
  if (executor) executor->save_execution_info(document);
  if (restoration_plan != nullptr) {
    // A job resumed from this document goes on with the restoration: its
    // actions follow, and its records join this plan's.
    nlohmann::json rest;
    restoration_plan->to_json(rest);
    for (auto& action : rest["actions"]) document["actions"].push_back(std::move(action));
    document["validate"] = restoration_plan->validate;
    if (restoration_plan->executor) {
      nlohmann::json records;
      restoration_plan->executor->save_execution_info(records);
      if (!document["execution_info"].is_array()) document["execution_info"] = nlohmann::json::array();
      for (auto& record : records["execution_info"]) document["execution_info"].push_back(std::move(record));
    }
  }
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

void ImageRestorePlan::to_json(nlohmann::json& json) const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& action : actions) {
    nlohmann::json element;
    action->to_json(element);
    list.push_back(std::move(element));
  }
  json["actions"] = std::move(list);
  json["plan_guid"] = state->plan_guid;
  json["plan_id"] = state->plan_id;
  json["job_guid"] = state->job_guid;
  json["plan_dest"] = state->plan_dest;
  json["validate"] = validate;
}

void ImageRestorePlan::from_json(const nlohmann::json& document, const std::string& restore_plan_data,
                                 const virel::BackupNetworkStorage& storage) {
  if (const auto found = document.find("actions"); found != document.end() && !found->is_null()) {
    for (const auto& element : found->get_ref<const nlohmann::json::array_t&>()) {
      const auto type_key = element.find("type");
      const auto type = type_key == element.end() ? ImageRestoreActionType::None
                                                  : static_cast<ImageRestoreActionType>(type_key->get<int32_t>());
      auto action = make_action(type, storage, this);
      action->from_json(element);
      add_action(action);
      action->set_restore_plan_data(restore_plan_data);
      action->get_state()->resumed = true;
    }
  }
  const std::string plan_dest = document.value("plan_dest", std::string("CLOUD"));
  const std::string job_guid = document.value("job_guid", std::string());
  // 64 bits, as the pages keep the id.
  const int64_t plan_id = document.value("plan_id", int64_t{0});
  const std::string plan_guid = document.value("plan_guid", std::string());
  set_job_identity(plan_guid, plan_id, job_guid, plan_dest);
  validate = document.value("validate", false);
}

void ImageRestorePlan::load_state(const std::string& text, const std::string& restore_plan_data,
                                  const virel::BackupNetworkStorage& storage) {
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, true, false);
  from_json(document, restore_plan_data, storage);
  try {
    check_download_folders(actions);
  } catch (const virel::zuz_error&) {
    // The stored names would reach file paths: none of this plan may run.
    actions.clear();
    throw;
  }
  if (executor && document.is_object() && document.contains("execution_info")) {
    executor->load_execution_info(document);
  }
}

} // namespace ImageRestoreLib
