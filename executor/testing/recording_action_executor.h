#pragma once
// Test double: a WindowsActionExecutor whose twelve operations record each
// call and do what the test scripted for the action's id, while execute (the
// dispatcher) and the record store stay the real ones.
//
// Without a script an operation succeeds with code 0; allocate_volume then
// files the allocation record, create_volume looks its allocation up as the
// real operation does (1359 when it is not there) and files its creation,
// and authorize_nas files its record with generic_result 1. A script may
// send progress steps through the callback, then throw or return its result.
//
// Used on the plan's thread only.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "executor/windows_action_executor.h"

namespace ImageRestoreLib::testing {

class RecordingActionExecutor : public WindowsActionExecutor {
public:
  struct Call {
    ImageRestoreActionType operation; // which of the twelve ran
    std::string action_id;
    RestoreStateManagementConfig* config = nullptr; // for the operations that take one
    std::optional<bool> validate;                   // for the operations that take it
  };

  struct Script {
    std::vector<ImageRestoreStep> progress; // sent first, in order
    std::function<void()> raise;            // then called, when set (it throws)
    ActionResult result = ActionResult(true, ImageRestoreError());
  };

  void script(const std::string& action_id, Script script) { scripts_[action_id] = std::move(script); }

  const std::vector<Call>& calls() const { return calls_; }
  std::vector<std::string> called_ids() const {
    std::vector<std::string> ids;
    for (const auto& call : calls_) ids.push_back(call.action_id);
    return ids;
  }

  ActionResult delete_volume(ImageRestoreObserver progress, DeleteVolumeAction& action) override {
    return perform(ImageRestoreActionType::DeleteVolume, progress, action);
  }
  ActionResult create_volume(ImageRestoreObserver progress, const CreateVolumeAction& action) override {
    if (auto scripted = perform_scripted(ImageRestoreActionType::CreateVolume, progress, action)) return *scripted;
    ImageRestoreError error;
    if (required_allocation(action.allocate_action_id, error) == nullptr) return ActionResult(false, error);
    store_execution_info(std::make_shared<CreateVolumeActionExecutionInfo>(
        action.id, "\\\\?\\Volume{" + action.allocate_action_id + "}"));
    return ActionResult(true, ImageRestoreError(0, "new volume created"));
  }
  ActionResult format_disk(ImageRestoreObserver progress, const FormatDiskAction& action) override {
    return perform(ImageRestoreActionType::FormatDisk, progress, action);
  }
  ActionResult restore_volume(ImageRestoreObserver progress, const RestoreVolumeAction& action, Config config,
                              bool validate) override {
    return perform(ImageRestoreActionType::RestoreVolume, progress, action, config.get(), validate);
  }
  ActionResult download_file(ImageRestoreObserver progress, DownloadFileAction& action, Config config) override {
    return perform(ImageRestoreActionType::DownloadFile, progress, action, config.get());
  }
  ActionResult allocate_volume(ImageRestoreObserver progress, const AllocateVolumeAction& action) override {
    if (auto scripted = perform_scripted(ImageRestoreActionType::AllocateVolume, progress, action)) return *scripted;
    store_execution_info(std::make_shared<AllocateVolumeActionExecutionInfo>(action.id, action.disk_number,
                                                                             action.volume_size, 1048576));
    return ActionResult(true, ImageRestoreError(0, "new volume created"));
  }
  ActionResult restore_volume_from_local(ImageRestoreObserver progress, const RestoreVolumeFromLocalAction& action,
                                         Config config, bool validate) override {
    return perform(ImageRestoreActionType::RestoreVolumeFromLocal, progress, action, config.get(), validate);
  }
  ActionResult adjust_bcd(ImageRestoreObserver progress, const AdjustBCDAction& action) override {
    return perform(ImageRestoreActionType::AdjustBCD, progress, action);
  }
  ActionResult authorize_nas(ImageRestoreObserver progress, const AuthorizeNASAction& action) override {
    auto scripted = perform_scripted(ImageRestoreActionType::AuthorizeNAS, progress, action);
    const ActionResult result = scripted ? *scripted : ActionResult(true, ImageRestoreError());
    store_execution_info(std::make_shared<ActionExecutionInfo>(action.id, ImageRestoreActionType::AuthorizeNAS,
                                                               result.code == 0 ? 1 : 0));
    return result;
  }
  ActionResult compress_folder(ImageRestoreObserver progress, const CompressFolderAction& action) override {
    return perform(ImageRestoreActionType::CompressFolder, progress, action);
  }
  ActionResult configure_agent(ImageRestoreObserver progress, const ConfigurePemvoAgentAction& action) override {
    return perform(ImageRestoreActionType::ConfigurePemvoAgent, progress, action);
  }
  ActionResult check_free_space(ImageRestoreObserver progress, const CheckFreeSpaceAction& action,
                                Config config) override {
    return perform(ImageRestoreActionType::CheckFreeSpace, progress, action, config.get());
  }

private:
  std::optional<ActionResult> perform_scripted(ImageRestoreActionType operation, ImageRestoreObserver& progress,
                                               const ImageRestoreAction& action,
                                               RestoreStateManagementConfig* config = nullptr,
                                               std::optional<bool> validate = std::nullopt) {
    calls_.push_back({operation, action.id, config, validate});
    const auto found = scripts_.find(action.id);
    if (found == scripts_.end()) return std::nullopt;
    const Script& script = found->second;
    for (const ImageRestoreStep step : script.progress) {
      // As the operations report: an empty text, a stop flag of their own,
      // no state.
      std::atomic<bool> stop{false};
      progress(const_cast<ImageRestoreAction&>(action), step, ImageRestoreError(), std::string(), stop, nullptr);
    }
    if (script.raise) script.raise();
    return script.result;
  }

  ActionResult perform(ImageRestoreActionType operation, ImageRestoreObserver& progress,
                       const ImageRestoreAction& action, RestoreStateManagementConfig* config = nullptr,
                       std::optional<bool> validate = std::nullopt) {
    auto scripted = perform_scripted(operation, progress, action, config, validate);
    return scripted ? *scripted : ActionResult(true, ImageRestoreError());
  }

  std::map<std::string, Script> scripts_;
  std::vector<Call> calls_;
};

} // namespace ImageRestoreLib::testing
