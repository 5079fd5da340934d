#include "service/replicator_calls.h"

#include <chrono>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/logging.h"
#include "service/grpc_errors.h"
#include "service/replicator_call_runner.h"
#include "service/replicator_settings.h"
#include "service/uuid_generator.h"

namespace virel {
namespace {

using Stub = vrk::Replicator::Stub;

constexpr const char* kInvalidRestoreType = "ImageRestoreJobType::None is an invalid restore job type";

void check_restore_type(vrk::ImageRestoreJobType type) {
  if (type != vrk::RESTORE_JOB_TYPE_NONE) return;
  log_error("ImageRestoreJobType::None is an invalid restore job type");
  throw zuz_error(kInvalidRestoreType);
}

// Runs body; logs a failure under the wrapper's name. True when body ran through.
template <typename Body>
bool logged(const char* name, Body&& body) {
  try {
    body();
    return true;
  } catch (const grpc_code_error& error) {
    log_error("{} failed to complete the request. {}", name, error.what());
  } catch (...) {
    log_error("{} failed to complete the request.", name);
  }
  return false;
}

template <typename Rpc>
bool run_update(const char* name, const ImageRestoreJobRecord& record, Rpc rpc) {
  return logged(name, [&] {
    vrk::UpdateImageRestoreJobRequest request;
    record.to_proto(*request.mutable_restore_job());
    vrk::UpdateImageRestoreJobResponse response;
    call_replicator(request, response, rpc, "", replicator_deadline_seconds(), "");
  });
}

} // namespace

std::string get_active_restore_token(const std::string& machine_uuid) {
  std::string token;
  logged("get_active_restore_token", [&] {
    vrk::GetActiveImageRestoreTokenRequest request;
    request.set_machine_uuid(machine_uuid);
    vrk::GetActiveImageRestoreTokenResponse response;
    call_replicator(request, response, &Stub::GetActiveRestoreToken, "", replicator_deadline_seconds(), "");
    token = response.token();
  });
  return token;
}

std::vector<ImageJobRecord> get_image_jobs_with_data(int64_t plan_id, const std::string& machine_uuid,
                                                     const std::string& user_token) {
  std::vector<ImageJobRecord> jobs;
  logged("get_image_jobs_with_data", [&] {
    vrk::GetImageJobsWithDataRequest request;
    request.set_plan_id(plan_id);
    request.set_machine_uuid(machine_uuid);
    request.set_user_token(user_token);
    vrk::GetImageJobsWithDataResponse buffer;
    std::vector<vrk::GetImageJobsWithDataResponse> messages;
    read_replicator_stream(request, buffer, messages, &Stub::GetImageJobsWithData, user_token,
                           replicator_deadline_seconds(), replicator_stream_read_timeout_seconds());
    std::vector<ImageJobRecord> converted;
    converted.reserve(messages.size());
    for (const auto& message : messages) converted.push_back(ImageJobRecord::from_proto(message.job()));
    jobs = std::move(converted);
  });
  return jobs;
}

std::vector<ImageRestoreJobRecord> get_image_restore_job(const std::string& machine_uuid, const std::string& job_guid) {
  std::vector<ImageRestoreJobRecord> jobs;
  logged("get_image_restore_job", [&] {
    vrk::GetImageRestoreJobRequest request;
    request.set_machine_uuid(machine_uuid);
    request.set_job_guid(job_guid);
    vrk::GetImageRestoreJobResponse buffer;
    std::vector<vrk::GetImageRestoreJobResponse> messages;
    read_replicator_stream(request, buffer, messages, &Stub::GetImageRestoreJobs, "", replicator_deadline_seconds(),
                           replicator_stream_read_timeout_seconds());
    std::vector<ImageRestoreJobRecord> converted;
    converted.reserve(messages.size());
    for (const auto& message : messages) {
      converted.push_back(ImageRestoreJobRecord::from_proto(message.restore_job()));
    }
    jobs = std::move(converted);
  });
  return jobs;
}

int64_t get_job_id_by_guid(const std::string& machine_uuid, const std::string& job_guid,
                           const std::string& user_token) {
  int64_t job_id = 0;
  logged("get_job_id_by_guid", [&] {
    vrk::GetJobIdByGuidRequest request;
    request.set_machine_uuid(machine_uuid);
    request.set_job_guid(job_guid);
    request.set_user_token(user_token);
    vrk::GetJobIdByGuidResponse response;
    call_replicator(request, response, &Stub::GetJobIdByGuid, user_token, replicator_deadline_seconds(), "");
    job_id = response.job_id();
  });
  return job_id;
}

StartedImageRestoreJob start_image_restore_job(const std::string& restore_token, int64_t plan_id, int64_t job_id,
                                               const std::string& machine_uuid, const std::string& state,
                                               vrk::ImageRestoreJobType restore_type, const std::string& ip_address) {
  ImageRestoreJobRecord record;
  record.guid = generate_uuid();
  record.ip_address = ip_address;
  record.token = restore_token;
  record.plan_id = plan_id;
  record.job_id = job_id;
  record.machine_uuid = machine_uuid;
  record.status = vrk::ImageRestoreJob::PROCESSING;
  record.state = state;
  record.restore_type = restore_type;
  check_restore_type(restore_type);

  StartedImageRestoreJob started;
  logged("start_image_restore_job", [&] {
    vrk::StartImageRestoreJobRequest request;
    record.to_proto(*request.mutable_restore_job());
    vrk::StartImageRestoreJobResponse response;
    call_replicator(request, response, &Stub::StartImageRestoreJob, restore_token, replicator_deadline_seconds(), "");
    started.job_guid = response.job_guid();
    started.status = response.status();
  });
  return started;
}

bool update_image_restore_job_state(ImageRestoreJobRecord& record) {
  check_restore_type(record.restore_type);
  if (record.status == vrk::ImageRestoreJob::COMPLETED) {
    record.end_time =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  return run_update("update_image_restore_job_state", record, &Stub::UpdateImageRestoreJob);
}

bool update_image_restore_job_resume_count(const ImageRestoreJobRecord& record) {
  check_restore_type(record.restore_type);
  return run_update("update_image_restore_job_resume_count", record, &Stub::UpdateImageRestoreJobResumeCount);
}

bool update_image_restore_state(const ImageRestoreJobRecord& record) {
  try {
    vrk::UpdateImageRestoreJobRequest request;
    record.to_proto(*request.mutable_restore_job());
    vrk::UpdateImageRestoreJobResponse response;
    call_replicator(request, response, &Stub::UpdateImageRestoreState, "", replicator_deadline_seconds(), "");
    return true;
  } catch (...) {
    log_error("update_image_restore_state failed to complete the request.");
    return false;
  }
}

vrk::LockType convert_lock_type(LockType type) {
  switch (type) {
    case LockType::read_lock: return vrk::READ_LOCK;
    case LockType::write_lock: return vrk::WRITE_LOCK;
    case LockType::delete_lock: return vrk::DELETE_LOCK;
  }
  throw std::runtime_error(
      fmt::format("invalid virel node storage lock type in convert_lock_type(): {}", static_cast<int>(type)));
}

int64_t create_node_storage_lock(const std::string& namespace_id, LockType lock_type, double seconds,
                                 const std::string& restore_token) {
  vrk::CreateNodeStorageLockRequest request;
  request.set_namespace_id(namespace_id);
  request.set_lock_type(convert_lock_type(lock_type));
  request.set_seconds(seconds);
  vrk::CreateNodeStorageLockResponse response;
  call_replicator(request, response, &Stub::CreateNodeStorageLock, restore_token, replicator_deadline_seconds(),
                  "create_node_storage_lock");
  return response.lock_id();
}

namespace {

vrk::ExtendNodeStorageLockRequest extend_request(int64_t lock_id, double seconds) {
  vrk::ExtendNodeStorageLockRequest request;
  request.set_lock_id(lock_id);
  request.set_seconds(seconds);
  return request;
}

} // namespace

void update_node_storage_lock(int64_t lock_id, double seconds, const std::string& restore_token) {
  vrk::ExtendNodeStorageLockResponse response;
  call_replicator(extend_request(lock_id, seconds), response, &Stub::ExtendNodeStorageLock, restore_token,
                  replicator_deadline_seconds(), "update_node_storage_lock");
}

void update_node_storage_lock(int64_t lock_id, double seconds, const std::string& restore_token,
                              std::chrono::system_clock::time_point deadline) {
  vrk::ExtendNodeStorageLockResponse response;
  call_replicator(extend_request(lock_id, seconds), response, &Stub::ExtendNodeStorageLock, restore_token, deadline,
                  "update_node_storage_lock");
}

void delete_node_storage_lock(int64_t lock_id, const std::string& restore_token) {
  vrk::ReleaseNodeStorageLockRequest request;
  request.set_lock_id(lock_id);
  vrk::ReleaseNodeStorageLockResponse response;
  call_replicator(request, response, &Stub::ReleaseNodeStorageLock, restore_token, replicator_deadline_seconds(),
                  "delete_node_storage_lock");
}

} // namespace virel
