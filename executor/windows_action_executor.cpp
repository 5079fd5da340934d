#include "executor/windows_action_executor.h"

#include "common/logging.h"

namespace ImageRestoreLib {

ActionResult WindowsActionExecutor::delete_volume(ImageRestoreObserver, DeleteVolumeAction&) {
  return ActionResult(false, not_implemented_result());
}

ActionResult WindowsActionExecutor::create_volume(ImageRestoreObserver, const CreateVolumeAction&) {
  return ActionResult(false, not_implemented_result());
}

ActionResult WindowsActionExecutor::format_disk(ImageRestoreObserver, const FormatDiskAction&) {
  return ActionResult(false, not_implemented_result());
}

ActionResult WindowsActionExecutor::restore_volume(ImageRestoreObserver, const RestoreVolumeAction&, Config, bool) {
  return ActionResult(false, not_implemented_result());
}

ActionResult WindowsActionExecutor::download_file(ImageRestoreObserver, DownloadFileAction&, Config) {
  return ActionResult(false, not_implemented_result());
}

ActionResult WindowsActionExecutor::allocate_volume(ImageRestoreObserver, const AllocateVolumeAction&) {
  return ActionResult(false, not_implemented_result());
}

ActionResult WindowsActionExecutor::restore_volume_from_local(ImageRestoreObserver,
                                                              const RestoreVolumeFromLocalAction&, bool) {
  return ActionResult(false, not_implemented_result());
}

ActionResult WindowsActionExecutor::adjust_bcd(ImageRestoreObserver, const AdjustBCDAction&) {
  return ActionResult(false, not_implemented_result());
}

ActionResult WindowsActionExecutor::authorize_nas(ImageRestoreObserver, const AuthorizeNASAction&) {
  return ActionResult(false, not_implemented_result());
}

ActionResult WindowsActionExecutor::compress_folder(ImageRestoreObserver, const CompressFolderAction&) {
  return ActionResult(false, not_implemented_result());
}

ActionResult WindowsActionExecutor::configure_agent(ImageRestoreObserver, const ConfigurePemvoAgentAction&) {
  return ActionResult(false, not_implemented_result());
}

ActionResult WindowsActionExecutor::check_free_space(ImageRestoreObserver, const CheckFreeSpaceAction&, Config) {
  return ActionResult(false, not_implemented_result());
}

void WindowsActionExecutor::save_execution_info(nlohmann::json& document) const {
  ImageRestoreLib::save_execution_info(records_, document);
}

void WindowsActionExecutor::load_execution_info(const nlohmann::json& document) {
  ImageRestoreLib::load_execution_info(records_, document);
}

void WindowsActionExecutor::store_execution_info(std::shared_ptr<ActionExecutionInfo> record) {
  const std::string id = record->id;
  records_[id] = std::move(record);
}

std::shared_ptr<const AllocateVolumeActionExecutionInfo> WindowsActionExecutor::required_allocation(
    const std::string& id, ImageRestoreError& error) const {
  auto record = find_execution_info<AllocateVolumeActionExecutionInfo>(records_, id);
  if (record == nullptr) {
    virel::log_error("no volume allocation is recorded for action [ {} ]", id);
    error = ImageRestoreError(1359, fmt::format("no volume allocation is recorded for action [ {} ]", id));
  }
  return record;
}

std::shared_ptr<const CreateVolumeActionExecutionInfo> WindowsActionExecutor::windows_volume_creation(
    const std::string& id) const {
  auto record = find_execution_info<CreateVolumeActionExecutionInfo>(records_, id);
  if (record == nullptr) {
    virel::log_error("no volume creation is recorded for action [ {} ], looking for the Windows volume", id);
  }
  return record;
}

std::shared_ptr<WindowsActionExecutor> make_windows_action_executor() {
  return std::make_shared<WindowsActionExecutor>();
}

} // namespace ImageRestoreLib
