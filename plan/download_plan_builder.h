#pragma once
// The download page's plan: optional AuthorizeNAS steps (one per file read
// from the share), one CheckFreeSpace step, one DownloadFile step per file
// of the job's list and, for an archive, one CompressFolder step.
//
// The downloads go into a folder of the job's own, a direct child of the
// download folder: "{company}-{device}-{job GUID}" with the extension "d"
// (the final folder) or, when an archive is made, "tmp" (packed into the
// ".pva" archive of the same name beside it). The nine characters that no
// file name may hold become "~" in that name.
//
// Result: code 0, or the first refusal, which ends the walk through the
// files with the files before it still planned: 1244 "Failed to add
// authentication step. Invalid data." when a file's NAS source step fails,
// 123 "invalid file name {}" for a file (or a job folder) name that is not
// one plain file name (plan/download_folder_rules.h). `succeeded` is true
// when at least one DownloadFile step was appended. Appends only; runs on
// the page's thread.

#include <cstdint>
#include <memory>
#include <string>

#include "common/errors.h"
#include "disk/storage_layout.h"
#include "plan/image_restore_plan.h"
#include "service/repository_models.h"

namespace virel {
class IBackupRepository;
}

namespace ImageRestoreLib {

// The job's folder (or archive) name as described above; extension without
// its dot.
std::string download_job_name(const virel::DeviceInfo& device_names, const std::string& job_guid,
                              const std::string& extension);

ActionResult build_download_plan(ImageRestorePlan& plan, const std::string& download_folder,
                                 const virel::DeviceInfo& device_names, const virel::PlanFiles& files,
                                 uint64_t& file_size, std::shared_ptr<virel::IBackupRepository> repository,
                                 const virel::StorageLayout& source_layout, const std::string& job_guid,
                                 const std::string& division_uid, int64_t node_id, bool create_archive, bool validate);

} // namespace ImageRestoreLib
