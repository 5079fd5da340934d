/*
 * Turns the file list of a backup plan into download actions, with an optional archive step at the
 * end. Names are checked before they become paths, each file's source step is requested while its
 * download waits in a local list, and the list then goes into the plan behind one free-space
 * check. The caller's plan is changed in place and the outcome comes back as an ActionResult.
 */
#include "plan/download_plan_builder.h"

#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/text.h"
#include "plan/download_folder_rules.h"
#include "plan/nas_source_step.h"
#include "plan/restore_actions.h"
#include "plan/system_actions.h"

namespace ImageRestoreLib {
namespace {

constexpr int32_t kSourceStepFailed = 1244;
constexpr int32_t kInvalidName = 123; // ERROR_INVALID_NAME

// The log and the returned error carry the same message.
ImageRestoreError refusal(int32_t code, const std::string& message) {
  virel::log_error("{}", message);
  return ImageRestoreError(code, message);
}

} // namespace

std::string download_job_name(const virel::DeviceInfo& device_names, const std::string& job_guid,
                              const std::string& extension) {
  std::string name = fmt::format("{}-{}-{}.{}", device_names.companyName, device_names.deviceName, job_guid, extension);
  // Replaces the separators and wildcards that is_plain_file_name refuses: company "A/B", device
  // "pc:1", job "7" and extension "d" give "A~B-pc~1-7.d". Control characters stay, so the caller
  // still has to test the name.
  for (char& c : name) {
    switch (c) {
      case '\\':
      case '/':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|': c = '~'; break;
      default: break;
    }
  }
  return name;
}

ActionResult build_download_plan(ImageRestorePlan& plan, const std::string& download_folder,
                                 const virel::DeviceInfo& device_names, const virel::PlanFiles& files,
                                 uint64_t& file_size, std::shared_ptr<virel::IBackupRepository> repository,
                                 const virel::StorageLayout& source_layout, const std::string& job_guid,
                                 const std::string& division_uid, int64_t node_id, bool create_archive, bool validate) {
  ActionResult result;
  const std::string name = download_job_name(device_names, job_guid, create_archive ? "pva" : "d");
  // An archive's downloads gather in a folder of this job's own: a shared
  // one would pack what an earlier, stopped download left there.
  const std::string folder_name = create_archive ? download_job_name(device_names, job_guid, "tmp") : name;
  if (!is_plain_file_name(name) || !is_plain_file_name(folder_name)) {
    // The cast assigns only the error part of the result and leaves its other members alone.
    static_cast<ImageRestoreError&>(result) = refusal(kInvalidName, fmt::format("invalid file name {}", name));
    return result;
  }
  const std::u16string working_folder =
      virel::to_wstring((std::filesystem::path(download_folder) / folder_name).string());

  // Downloads wait here so that whatever the source step adds to the plan for any file comes ahead
  // of the free-space check and the downloads.
  std::vector<std::shared_ptr<DownloadFileAction>> pending;
  for (const auto& file : files.files) {
    if (!is_plain_file_name(file.name)) {
      static_cast<ImageRestoreError&>(result) = refusal(kInvalidName, fmt::format("invalid file name {}", file.name));
      break;
    }
    auto download = std::make_shared<DownloadFileAction>(repository);
    download->working_directory = working_folder;
    download->filename = file.name;
    download->restore_plan_data = files.protobuf;
    download->filesize = file.size;
    download->source_layout = source_layout;
    download->division_uid = division_uid;
    download->node_id = node_id;
    download->validate = validate;
    const auto step = add_revision_source_step(plan, file.name, files.protobuf, files.backupNetworkStorage);
    if (!step.ok) {
      static_cast<ImageRestoreError&>(result) =
          refusal(kSourceStepFailed, "Failed to add authentication step. Invalid data.");
      break;
    }
    file_size = file.size;
    download->nas_authentication_id = step.auth_action_id;
    download->nas_path = files.backupNetworkStorage.path;
    pending.push_back(std::move(download));
  }

  // Added once for the whole batch, and not at all when no file is pending. The plan passed in
  // holds none of these downloads yet.
  if (!pending.empty()) plan.add_action(std::make_shared<CheckFreeSpaceAction>(download_folder, create_archive, &plan));
  for (const auto& download : pending) {
    virel::log_info("Adding task to download file : {} to {}", download->filename,
                    virel::to_utf8(download->working_directory));
    plan.add_action(download);
    // Set per added download, so an empty file list never sets it.
    result.succeeded = true;
  }
  if (create_archive) {
    virel::log_info("Creating archive {}", name);
    // Packs the same working folder the downloads use and writes beside it, in the download
    // folder; check_download_folders holds a plan to that layout.
    plan.add_action(std::make_shared<CompressFolderAction>(name, working_folder, download_folder));
  }
  return result;
}

} // namespace ImageRestoreLib
