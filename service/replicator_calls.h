#pragma once
// The calls of vrk.Replicator that the tool makes, one wrapper each. Every
// wrapper builds its request, runs it with the configured deadline (60 s)
// through the runners of replicator_call_runner.h and converts the answer.
//
// Failures: the listing, lookup, start and update wrappers catch every
// failure, log it under their own name ("<wrapper> failed to complete the
// request. <what>" for a failed call, without details for anything else) and
// return their empty result: "" / 0 / an empty list / an empty guid with a
// false status. The update wrappers return whether the service took the
// update. Let through: the invalid-restore-type check (zuz_error "ImageRestoreJobType::None
// is an invalid restore job type"), raised before any traffic, and every
// failure of the three storage-lock wrappers (grpc_code_error "<label>:
// <status message>", authentication_error, the channel's runtime errors,
// convert_lock_type's error).
//
// Tokens: the restore token is used only when a sign-in is needed; the
// wrappers without one rely on the session of an earlier sign-in.
// Any thread; each call blocks its caller.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/brennick.pb.h"
#include "protocol/common.pb.h"
#include "service/image_job_record.h"
#include "service/image_restore_job_record.h"
#include "storage/node_storage_lock.h"

namespace virel {

// The active restore token of the machine; "" when none or on failure.
std::string get_active_restore_token(const std::string& machine_uuid);

// The plan's backup jobs, one per streamed message; empty when the stream
// failed, even after some messages.
std::vector<ImageJobRecord> get_image_jobs_with_data(int64_t plan_id, const std::string& machine_uuid,
                                                     const std::string& user_token);

// The machine's image-restore jobs with that guid; empty on failure.
std::vector<ImageRestoreJobRecord> get_image_restore_job(const std::string& machine_uuid, const std::string& job_guid);

// 0 on failure.
int64_t get_job_id_by_guid(const std::string& machine_uuid, const std::string& job_guid, const std::string& user_token);

// Registers a new image-restore job (a new random guid, status PROCESSING).
StartedImageRestoreJob start_image_restore_job(const std::string& restore_token, int64_t plan_id, int64_t job_id,
                                               const std::string& machine_uuid, const std::string& state,
                                               vrk::ImageRestoreJobType restore_type, const std::string& ip_address);

// A COMPLETED record gets its end_time set to now (in the caller's record)
// before it is sent.
bool update_image_restore_job_state(ImageRestoreJobRecord& record);
bool update_image_restore_job_resume_count(const ImageRestoreJobRecord& record);
// No check of the restore type.
bool update_image_restore_state(const ImageRestoreJobRecord& record);

// The storage layer's lock type as the service's create-lock request carries
// it: read_lock -> READ_LOCK, write_lock -> WRITE_LOCK, delete_lock ->
// DELETE_LOCK. Any other value throws std::runtime_error
// "invalid virel node storage lock type in convert_lock_type(): <value>".
vrk::LockType convert_lock_type(LockType type);

// Storage locks at the service, for the storage-lock adapter.
int64_t create_node_storage_lock(const std::string& namespace_id, LockType lock_type, double seconds,
                                 const std::string& restore_token);
void update_node_storage_lock(int64_t lock_id, double seconds, const std::string& restore_token);
// The same done by deadline, the sign-in and the retry after UNAUTHENTICATED
// included: a prolong that cannot reach the service before the lock ends is
// of no use.
void update_node_storage_lock(int64_t lock_id, double seconds, const std::string& restore_token,
                              std::chrono::system_clock::time_point deadline);
void delete_node_storage_lock(int64_t lock_id, const std::string& restore_token);

} // namespace virel
