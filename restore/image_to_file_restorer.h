#pragma once
// ImageToFileRestorer: a DownloadFile action's download of one image into
// "<working_directory>/<filename>.vhdx", with the folder's "layout.json"
// (the backup's layout with "divisionUid" and "nodeId"; an existing one is
// left alone, and its failures never stop the download).
//
// restore() refuses a filename that is not one plain file name (123) before
// it touches the folder, and an image that the folder's volume cannot hold
// (112: free space, with what the file of an earlier run already holds,
// must exceed the image size). A resumed download goes on
// in the partly written file at the stored staked offset; when that file is
// missing or not of the image's size it starts again from 0 in a new,
// pre-sized file, so no part of the image is left as zeros.
//
// Made by the executor, which calls create_plan_restorer at once and keeps
// the restorer with its action (the free-space check may size the image
// before the download runs). The plan's thread; restore() once.

#include <memory>
#include <string>

#include "common/settings.h"
#include "plan/restore_actions.h"
#include "restore/image_restorer.h"

namespace ImageRestoreLib {

// A setting for tests of the whole program: when true on a simulated
// machine, each downloaded file is altered after its copy, before its
// check (its last byte turned). On the machine the tool runs on it does
// nothing.
inline constexpr const virel::Setting& kSpoilBeforeCheckSetting = virel::setting("testing.spoil_download_before_check");

class ImageToFileRestorer final : public ImageRestorer {
public:
  ImageToFileRestorer(ImageRestoreObserver progress, DownloadFileAction& action,
                      const ActionExecutionInfoMap& execution_info,
                      std::shared_ptr<RestoreStateManagementConfig> config, int32_t validate);

  ActionResult restore();

  ImageRestoreAction& action() override { return action_; }
  const std::string& restore_plan_data() override { return action_.restore_plan_data; }
  bool is_disk_target() override { return false; }

  const std::string& vhdx_path() const { return target_path; }

protected:
  void validate_target(ImageRestoreError& result) override;
  void finish_target(ImageRestoreError& result) override { result = ImageRestoreError(); }
  void prepare_target(ImageRestoreError& result) override;

private:
  void write_layout_file();
  bool enough_free_space();

  DownloadFileAction& action_;
};

} // namespace ImageRestoreLib
