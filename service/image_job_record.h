#pragma once
// ImageJobRecord: the tool's copy of one backup job of a plan (vrk::Job), as
// GetImageJobsWithData delivers it. Fields that the service leaves at zero or
// empty to say "none" become absent optionals; the plan's name is not kept.
// A plain value: copied and compared member by member.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "protocol/common.pb.h"

namespace virel {

struct ImageJobRecord {
  int64_t plan_id = 0;
  int64_t job_id = 0;
  // (source plan id, source job id) of a job made from another one; present
  // only when both are non-zero.
  std::optional<std::pair<int64_t, int64_t>> source;
  std::string guid;
  int64_t created_at = 0;
  std::optional<int64_t> start_time; // non-zero only
  std::optional<int64_t> end_time;   // non-zero only
  vrk::JobStatus status = vrk::PROCESSING;
  int64_t total_files = 0;
  int64_t total_bytes = 0;
  int64_t files_uploaded = 0;
  int64_t bytes_uploaded = 0;
  int64_t total_actual = 0;
  bool scheduled = false;
  std::optional<std::string> external_guid; // non-empty only
  std::optional<std::string> layout_json;   // non-empty only
  vrk::PlanDestination destination = vrk::CLOUD;
  int32_t error_code = 0;
  std::optional<std::string> audit;      // non-empty only
  std::optional<int64_t> ext_error_code; // non-zero only
  std::optional<std::string> ext_error;  // non-empty only
  std::optional<bool> with_warnings;     // when the message has the field
  std::optional<std::string> step;       // non-empty only

  static ImageJobRecord from_proto(const vrk::Job& job);

  bool operator==(const ImageJobRecord&) const = default;
};

} // namespace virel
