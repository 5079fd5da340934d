#include "app/log_upload.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "common/log_archive.h"
#include "common/logging.h"
#include "service/backup_repository.h"
#include "tools/crash_upload.h"

namespace virel {

LogUploadRequest on_demand_log_upload(std::shared_ptr<IBackupRepository> repository) {
  LogUploadRequest request;
  request.repository = std::move(repository);
  request.message = kOnDemandLogUpload;
  return request;
}

std::string log_upload_message(const LogUploadRequest& request) {
  return fmt::format("Node ID = {}, Plan Name = {}, {}", request.node_id, request.plan_name, request.message);
}

void upload_logs(const LogUploadRequest& request) {
  // The help menu is there before the licence gate registers the
  // repository: without one there is nothing to send with.
  if (!request.repository) {
    log_error("Unable to upload log file");
    return;
  }
  std::string archive;
  try {
    archive = zip_logs();
  } catch (const std::exception& error) {
    // A log folder that fails while it is read must not end the task's
    // thread with an exception nobody collects.
    log_error("reading the log folder failed: {}", error.what());
  }
  if (archive.empty()) {
    log_error("Unable to upload log file");
    return;
  }
  const AgentSignal signal{get_signal_time(),
                           request.division_uid,
                           log_upload_message(request),
                           archive,
                           kLogUploadSignalCode,
                           request.node_id,
                           false};
  const RepositoryStatus status = request.repository->submit_signal(signal);
  if (status.code == 200 || status.code == 201 || status.code == 202) {
    log_info("Log upload signal was successful");
  } else {
    log_error("Log upload signal, failed");
  }
}

std::future<void> start_log_upload(LogUploadRequest request) {
  return std::async(std::launch::async, [request = std::move(request)] { upload_logs(request); });
}

} // namespace virel
