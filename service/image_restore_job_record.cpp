/*
 * Copies a restore job field by field between the protobuf message and the plain record.
 * from_proto and to_proto mirror each other, so a field added to one has to be added to the other
 * or it is lost on the way back.
 */
#include "service/image_restore_job_record.h"

#include "service/record_presence.h"

namespace virel {

ImageRestoreJobRecord ImageRestoreJobRecord::from_proto(const vrk::ImageRestoreJob& job) {
  ImageRestoreJobRecord record;
  record.token = non_empty(job.token());
  record.guid = job.guid();
  record.ip_address = job.ip_address();
  record.plan_id = job.plan_id();
  record.job_id = job.job_id();
  record.machine_uuid = job.machine_uuid();
  record.start_time = non_zero(job.start_time());
  record.end_time = non_zero(job.end_time());
  record.updated_time = non_zero(job.updated_time());
  record.status = job.status();
  record.state = job.state();
  record.error_code = job.error_code();
  record.error_message = non_empty(job.error_message());
  // The low 32 bits, as the tool has always counted resumes in 32 bits.
  record.resume_count = static_cast<int32_t>(static_cast<uint32_t>(job.resume_count()));
  record.restore_type = job.restore_type();
  return record;
}

void ImageRestoreJobRecord::to_proto(vrk::ImageRestoreJob& job) const {
  // An absent optional leaves whatever job already holds in that field, since nothing is cleared
  // here; a reused message keeps its old token.
  if (token) job.set_token(*token);
  job.set_guid(guid);
  job.set_ip_address(ip_address);
  job.set_plan_id(plan_id);
  job.set_job_id(job_id);
  job.set_machine_uuid(machine_uuid);
  if (start_time) job.set_start_time(*start_time);
  if (end_time) job.set_end_time(*end_time);
  if (updated_time) job.set_updated_time(*updated_time);
  job.set_status(status);
  job.set_state(state);
  job.set_error_code(error_code);
  if (error_message) job.set_error_message(*error_message);
  // A count of 4294967295 was read as -1 and goes back as -1; counts from 0 to 2147483647 come
  // back unchanged.
  job.set_resume_count(resume_count);
  job.set_restore_type(restore_type);
}

} // namespace virel
