#include "restore/image_to_file_restorer.h"

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/logging.h"
#include "common/text.h"
#include "disk/disk_free_space.h"
#include "disk/layout_json.h"
#include "plan/download_folder_rules.h"
#include "platform/disk_device.h"
#include "platform/machine.h"
#include "platform/sim_machine.h"
#include "platform/win_error.h"
#include "restore/restore_target.h"

namespace ImageRestoreLib {

namespace {

constexpr int32_t kInvalidName = 123;
constexpr int32_t kImageIncomplete = 24;
constexpr int32_t kRestoreOrValidationFailed = 1006;

std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The download folder is the machine's ("D:\Downloads\job.d", as the
// picker gives it and the plan document keeps it); its files are written
// where the machine keeps that volume's. A path no volume holds is used as
// it is.
std::filesystem::path folder_path(const std::u16string& folder) {
  const std::string text = virel::to_utf8(folder);
  std::string resolved;
  if (platform::current_machine()->resolve_windows_path(text, resolved) != 0) resolved = text;
  return std::filesystem::path(std::u8string(resolved.begin(), resolved.end()));
}

// Tests only: the written file is spoilt before its check, so that a test
// of the whole program can show a check that fails over a complete copy.
// Heeded on a simulated machine alone, never on the machine the tool runs on.
bool spoil_before_check() {
  if (!virel::setting_bool(kSpoilBeforeCheckSetting)) return false;
  return platform::simulated_machine_state(*platform::current_machine()) != nullptr;
}

// Turns the file's last byte, which a check reads whatever it checks: the
// image's last block, or the zeros that pad it.
void spoil_last_byte(const std::filesystem::path& file) {
  std::fstream stream(file, std::ios::binary | std::ios::in | std::ios::out);
  char last = 0;
  if (!stream.seekg(-1, std::ios::end) || !stream.get(last)) return;
  stream.seekp(-1, std::ios::end);
  stream.put(static_cast<char>(~last));
  virel::log_warning("{} is spoilt before its check, as the test setting {} asks", utf8(file),
                     kSpoilBeforeCheckSetting.key);
}

} // namespace

ImageToFileRestorer::ImageToFileRestorer(ImageRestoreObserver progress, DownloadFileAction& action,
                                         const ActionExecutionInfoMap& execution_info,
                                         std::shared_ptr<RestoreStateManagementConfig> config, int32_t validate)
    : ImageRestorer(std::move(progress), execution_info, std::move(config), validate), action_(action) {
  nas_authentication_id = action_.nas_authentication_id;
  nas_path = action_.nas_path;
  file_name = action_.filename;
}

ActionResult ImageToFileRestorer::restore() {
  // The name comes from a stored document and names the file that is
  // removed first: nothing but one plain file name may reach the folder.
  if (!is_plain_file_name(action_.filename)) {
    virel::log_error("refusing to download into an invalid file name");
    return ActionResult(false, ImageRestoreError(kInvalidName, "invalid file name"));
  }
  const std::filesystem::path folder = folder_path(action_.working_directory);
  std::filesystem::create_directories(folder);
  target_path =
      utf8(folder / std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(action_.filename.data()),
                                                        action_.filename.size()) +
                                          u8".vhdx"));
  write_layout_file();
  if (!plan_restorer()) {
    ActionResult created = create_plan_restorer();
    if (!created.succeeded) return created;
  }
  bool enough = false;
  try {
    enough = enough_free_space();
  } catch (const std::exception& error) {
    virel::log_error("VHDX Operation failed with error: [{}], [{}]", 0, error.what());
    return ActionResult(false, ImageRestoreError(kImageIncomplete, "Unable to complete restore"));
  }
  if (!enough) {
    virel::log_error("Destination does not have enough free space to accommodate the file, aborting!!!");
    return ActionResult(false,
                        ImageRestoreError(platform::kErrorDiskFull,
                                          "Destination does not have enough free space to accommodate the file"));
  }
  return run();
}

void ImageToFileRestorer::write_layout_file() {
  const std::filesystem::path path = folder_path(action_.working_directory) / "layout.json";
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (!error && status.type() != std::filesystem::file_type::not_found) {
    virel::log_info("file already exists : {}", utf8(path));
    return;
  }
  nlohmann::json layout;
  virel::to_json(layout, action_.source_layout);
  layout["divisionUid"] = action_.division_uid;
  layout["nodeId"] = action_.node_id;
  const std::string text = layout.dump();
  virel::log_info("writing layout to : {}", utf8(path));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    virel::log_error("Failed to open file: {}", utf8(path));
    return;
  }
  out << text;
}

bool ImageToFileRestorer::enough_free_space() {
  uint64_t total = 0, available = 0, code = 0;
  const bool measured = virel::disk_free_space(utf8(folder_path(action_.working_directory)), total, available, code);
  // The file of an earlier run is either written on or removed before the
  // copy: the space it holds is the download's already.
  const uint64_t held = allocated_file_bytes(target_path);
  virel::log_info("free disk space - available:{}, held by the file:{}, needed:{} bytes", available, held,
                  action_.filesize);
  if (!measured) return false;
  return image_size() < available + held;
}

void ImageToFileRestorer::prepare_target(ImageRestoreError& result) {
  ImageRestoreActionState& state = action_.state;
  bool resumed = state.resumed;
  if (resumed) {
    std::error_code error;
    const uint64_t size = std::filesystem::file_size(std::filesystem::path(target_path), error);
    if (error || size != state.total_bytes) {
      // Writing on behind the staked offset of a file that is gone or was
      // cut would leave zeros where the image's first part belongs.
      virel::log_warning("the partly downloaded {} is missing or not {} bytes long; the download starts again",
                         target_path, state.total_bytes.load());
      resumed = false;
      resume_start = 0;
      state.staked_offset = 0;
      state.bytes_written = 0;
    }
  }
  if (!resumed) {
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::path(target_path), ignored);
  }
  std::unique_ptr<RestoreTarget> target;
  if (int32_t error =
          RestoreTarget::open(target_path, platform::kGenericRead | platform::kGenericWrite, true, !resumed, target)) {
    result = ImageRestoreError(error, "failed to open volume");
    return;
  }
  const uint64_t position = resumed ? resume_start : state.total_bytes.load();
  uint64_t reached = 0;
  int32_t error = target->seek(position, reached);
  if (error == 0 && reached == position && (resumed || (error = target->set_end()) == 0)) {
    result = ImageRestoreError();
    return;
  }
  if (error == 0) error = platform::kErrorInvalidParameter;
  virel::log_error("failed to seek {} {}", position, virel::win_error_text(error));
  result = ImageRestoreError(error, "error while seeking to volume beginning");
}

void ImageToFileRestorer::validate_target(ImageRestoreError& result) {
  result = ImageRestoreError();
  if (!full_validation_enabled()) return;
  auto check_progress = [this](int64_t validated) {
    action_.state.bytes_validated = static_cast<uint64_t>(std::max<int64_t>(validated, 0));
    std::atomic<bool> stop{false};
    std::lock_guard<std::mutex> lock(state_lock);
    report(ImageRestoreStep::ActionValidate, stop);
    return !stop.load();
  };
  const std::u8string path(target_path.begin(), target_path.end());
  if (spoil_before_check()) spoil_last_byte(std::filesystem::path(path));
  if (auto error = plan_restorer_->check_file(std::filesystem::path(path).u16string(), check_progress)) {
    result = ImageRestoreError(kRestoreOrValidationFailed, *error);
  }
}

} // namespace ImageRestoreLib
