#pragma once
// RecordingExecutor: a plan executor for the native tests of the restore and
// download workflows and their pages. It records every action it is handed
// ("<type> <id>") and answers each with what the test scripted for that
// action's type, success otherwise. A script gets the plan's progress sink
// and the action, so it can report progress (ActionInProcess) the way a
// restorer or a download does, or wait.
//
// Threads: the plan's run thread calls it; the test sets the scripts before
// the run starts and reads the record under the same lock afterwards.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "plan/image_action_executor.h"
#include "plan/restore_actions.h"

namespace vrui::workflows::testing {

class RecordingExecutor final : public ImageRestoreLib::IImageActionExecutor {
public:
  using Script = std::function<ImageRestoreLib::ActionResult(ImageRestoreLib::ImageRestoreObserver& progress,
                                                             ImageRestoreLib::ImageRestoreAction& action)>;

  static ImageRestoreLib::ActionResult ok() {
    return ImageRestoreLib::ActionResult(true, ImageRestoreLib::ImageRestoreError());
  }
  static ImageRestoreLib::ActionResult failure(int32_t code, const std::string& text) {
    return ImageRestoreLib::ActionResult(false, ImageRestoreLib::ImageRestoreError(code, text));
  }

  void script(ImageRestoreLib::ImageRestoreActionType type, Script script) {
    std::lock_guard lock(mutex_);
    scripts_[type] = std::move(script);
  }
  std::vector<std::string> executed() const {
    std::lock_guard lock(mutex_);
    return executed_;
  }

  ImageRestoreLib::ActionResult delete_volume(ImageRestoreLib::ImageRestoreObserver progress,
                                              ImageRestoreLib::DeleteVolumeAction& action) override {
    return answer(progress, action);
  }
  ImageRestoreLib::ActionResult create_volume(ImageRestoreLib::ImageRestoreObserver progress,
                                              const ImageRestoreLib::CreateVolumeAction& action) override {
    return answer(progress, action);
  }
  ImageRestoreLib::ActionResult format_disk(ImageRestoreLib::ImageRestoreObserver progress,
                                            const ImageRestoreLib::FormatDiskAction& action) override {
    return answer(progress, action);
  }
  ImageRestoreLib::ActionResult restore_volume(ImageRestoreLib::ImageRestoreObserver progress,
                                               const ImageRestoreLib::RestoreVolumeAction& action, Config,
                                               bool) override {
    return answer(progress, action);
  }
  ImageRestoreLib::ActionResult download_file(ImageRestoreLib::ImageRestoreObserver progress,
                                              ImageRestoreLib::DownloadFileAction& action, Config) override {
    return answer(progress, action);
  }
  ImageRestoreLib::ActionResult allocate_volume(ImageRestoreLib::ImageRestoreObserver progress,
                                                const ImageRestoreLib::AllocateVolumeAction& action) override {
    return answer(progress, action);
  }
  ImageRestoreLib::ActionResult restore_volume_from_local(ImageRestoreLib::ImageRestoreObserver progress,
                                                          const ImageRestoreLib::RestoreVolumeFromLocalAction& action,
                                                          Config, bool) override {
    return answer(progress, action);
  }
  ImageRestoreLib::ActionResult adjust_bcd(ImageRestoreLib::ImageRestoreObserver progress,
                                           const ImageRestoreLib::AdjustBCDAction& action) override {
    return answer(progress, action);
  }
  ImageRestoreLib::ActionResult authorize_nas(ImageRestoreLib::ImageRestoreObserver progress,
                                              const ImageRestoreLib::AuthorizeNASAction& action) override {
    return answer(progress, action);
  }
  ImageRestoreLib::ActionResult compress_folder(ImageRestoreLib::ImageRestoreObserver progress,
                                                const ImageRestoreLib::CompressFolderAction& action) override {
    return answer(progress, action);
  }
  ImageRestoreLib::ActionResult configure_agent(ImageRestoreLib::ImageRestoreObserver progress,
                                                const ImageRestoreLib::ConfigurePemvoAgentAction& action) override {
    return answer(progress, action);
  }
  ImageRestoreLib::ActionResult check_free_space(ImageRestoreLib::ImageRestoreObserver progress,
                                                 const ImageRestoreLib::CheckFreeSpaceAction& action, Config) override {
    return answer(progress, action);
  }
  void save_execution_info(nlohmann::json& document) const override {
    document["execution_info"] = nlohmann::json::array();
  }
  void load_execution_info(const nlohmann::json&) override {}

private:
  ImageRestoreLib::ActionResult answer(ImageRestoreLib::ImageRestoreObserver& progress,
                                       const ImageRestoreLib::ImageRestoreAction& action) {
    Script script;
    {
      std::lock_guard lock(mutex_);
      executed_.push_back(fmt::format("{} {}", action.type, action.id));
      const auto found = scripts_.find(action.type);
      if (found != scripts_.end()) script = found->second;
    }
    // The plan hands its own action in; the restorers report on it as such.
    return script ? script(progress, const_cast<ImageRestoreLib::ImageRestoreAction&>(action)) : ok();
  }

  mutable std::mutex mutex_;
  std::map<ImageRestoreLib::ImageRestoreActionType, Script> scripts_;
  std::vector<std::string> executed_;
};

} // namespace vrui::workflows::testing
