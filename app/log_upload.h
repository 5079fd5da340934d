#pragma once
// Sending the tool's own log files to the backup service as an agent signal,
// so that support can read what happened on a machine it cannot reach: on
// the user's request from a page's help menu, and on their own when a
// restore or download ends while the machine is online.
//
// No outcome reaches the user: success, a refused signal and a log archive
// that could not be made are only logged. The archive is the log folder's
// own files (zip_logs); the signal carries no restore token.
//
// Threads: upload_logs runs on its caller's thread and blocks for the
// repository's retries; start_log_upload runs it on a thread of its own. The
// request is a copy, so the caller may go on at once; the repository client
// is shared and may be used by other threads meanwhile.

#include <cstdint>
#include <future>
#include <memory>
#include <string>

namespace virel {

class IBackupRepository;

// What an upload is for, as the signal's message names it.
inline constexpr const char* kOnDemandLogUpload = "On-Demand user log upload";
inline constexpr const char* kRestoreSessionLogUpload = "Restoration Session Logfile";
inline constexpr const char* kDownloadSessionLogUpload = "Image Download Session Logfile";

inline constexpr const char* kLogUploadSignalCode = "RESTORE_TOOL_LOGS_UPLOAD";

struct LogUploadRequest {
  std::shared_ptr<IBackupRepository> repository;
  std::string message;      // one of the texts above
  std::string division_uid; // the plan's division; "" on request
  int64_t node_id = 0;      // the backed-up node; 0 on request
  std::string plan_name;    // "" on request
};

// The upload a user asks for from the help menu.
LogUploadRequest on_demand_log_upload(std::shared_ptr<IBackupRepository> repository);

// "Node ID = <node id>, Plan Name = <plan name>, <message>".
std::string log_upload_message(const LogUploadRequest& request);

// Packs the logs and submits the signal; 200, 201 and 202 are logged
// "Log upload signal was successful", any other status "Log upload signal,
// failed", an archive that could not be made (or a request without a
// repository) "Unable to upload log file".
void upload_logs(const LogUploadRequest& request);

// upload_logs on a new thread. The future's destructor waits for the upload,
// so a holder that replaces or drops it waits for the one still running.
[[nodiscard]] std::future<void> start_log_upload(LogUploadRequest request);

} // namespace virel
