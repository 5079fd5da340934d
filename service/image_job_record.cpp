#include "service/image_job_record.h"

#include "service/record_presence.h"

namespace virel {

ImageJobRecord ImageJobRecord::from_proto(const vrk::Job& job) {
  ImageJobRecord record;
  record.plan_id = job.plan_id();
  record.job_id = job.id();
  if (job.source_plan_id() != 0 && job.source_job_id() != 0) {
    record.source = std::make_pair(job.source_plan_id(), job.source_job_id());
  }
  record.guid = job.guid();
  record.created_at = job.created_at();
  record.start_time = non_zero(job.start_time());
  record.end_time = non_zero(job.end_time());
  record.status = job.status();
  record.total_files = job.total_files();
  record.total_bytes = job.total_bytes();
  record.files_uploaded = job.files_uploaded();
  record.bytes_uploaded = job.bytes_uploaded();
  record.total_actual = job.total_actual();
  record.scheduled = job.scheduled();
  record.external_guid = non_empty(job.external_guid());
  record.layout_json = non_empty(job.layout_json());
  record.destination = job.destination();
  record.error_code = job.error_code();
  record.audit = non_empty(job.audit());
  record.ext_error_code = non_zero(job.ext_error_code());
  record.ext_error = non_empty(job.ext_error());
  if (job.has_with_warnings()) record.with_warnings = job.with_warnings();
  record.step = non_empty(job.step());
  return record;
}

} // namespace virel
