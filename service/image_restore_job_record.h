#pragma once
// ImageRestoreJobRecord: the tool's copy of the image-restore job that it
// registers with the backup service and keeps up to date
// (vrk::ImageRestoreJob). Texts the service leaves empty and times it leaves
// at zero become absent optionals; to_proto sets only what is present, so a
// record read and sent back leaves those fields unset. The service's 64-bit
// resume count keeps its low 32 bits here and is widened with its sign on
// the way back. A plain value.

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/common.pb.h"

namespace virel {

struct ImageRestoreJobRecord {
  std::optional<std::string> token; // the restore token; non-empty only
  std::string guid;
  std::string ip_address;
  int64_t plan_id = 0;
  int64_t job_id = 0;
  std::string machine_uuid;
  // Seconds since 1970, as the service and the pages put them; non-zero only.
  std::optional<int64_t> start_time;
  std::optional<int64_t> end_time;
  std::optional<int64_t> updated_time;
  vrk::ImageRestoreJob::ImageRestoreJobStatus status = vrk::ImageRestoreJob::PROCESSING;
  std::string state;
  int32_t error_code = 0;
  std::optional<std::string> error_message; // non-empty only
  int32_t resume_count = 0;
  vrk::ImageRestoreJobType restore_type = vrk::RESTORE_JOB_TYPE_NONE;

  static ImageRestoreJobRecord from_proto(const vrk::ImageRestoreJob& job);
  // Fills job (the restore_job field of a start or update request).
  void to_proto(vrk::ImageRestoreJob& job) const;

  bool operator==(const ImageRestoreJobRecord&) const = default;
};

// What start_image_restore_job hands back: the service's guid of the job and
// its verdict (empty and false after a failure).
struct StartedImageRestoreJob {
  std::string job_guid;
  bool status = false;
};

} // namespace virel
