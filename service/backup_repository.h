#pragma once
// BackupRepository: the client of the backup service's image-restore REST
// interface (device and plans, the jobs of a plan, the files of a job with
// the encoded restore plan), of its restore-token keep-alive, its activity
// endpoint and the agent signal endpoint. The application makes one instance
// at start-up and shares it; every page and worker uses that instance.
//
// Failures: no operation throws for a network or reply failure; callers test
// status.code, the HTTP client's status of the last request (400 for a reply
// that does not read as the model). A request that is refused before it is
// sent has code 0: a restore token with a character that has no place in a
// URL path as it is ('/', '?', '#', '%', blanks, controls, non-ASCII), a
// plan or job id with such a character (or "." or ".."), or a signal when the host names
// no signal endpoint.
//
// Secrets: the restore token is written as "***********" in every log line
// (the logged URL is built with the mask in its place), and logged replies
// have their "protobuf" and "password" values masked.
//
// Threads: the operations may be called from any thread at the same time;
// they share one HTTP client and read its status on the thread that made the
// request, right after it, which gives that request's own status (see
// service/internet_access.h).
// The keep-alive runs on a task of its own with its own HTTP client; the
// destructor stops it and waits for it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "service/internet_access.h"
#include "service/repository_models.h"

namespace virel {

struct RepositoryStatus {
  int32_t code = 0;
  std::string message; // always empty from this client
};
// "{} ({})": "404 ()".
std::string status_text(const RepositoryStatus& status);

struct ServerCheckReply {
  std::string message;
  RepositoryStatus status;
};

struct DeviceFetchResult {
  std::string body;
  DeviceInfo device;
  RepositoryStatus status;
};

struct PlanJobsReply {
  std::vector<PlanJob> jobs;
  RepositoryStatus status;
};

struct BackupFilesReply {
  PlanFiles files;
  RepositoryStatus status;
};

struct AgentSignal {
  std::string signalTime;
  std::string divisionUid;
  std::string message;
  const std::string& data; // owned by the caller
  std::string code;
  int64_t nodeId = -1;
  bool no_retry = false;
};

// The JSON texts sent, compact, keys sorted.
std::string activity_body(const std::string& plan_uid, const std::string& plan_name,
                          const std::string& plan_destination, const std::string& activity_status,
                          const std::string& activity_result);
std::string signal_body(const AgentSignal& signal);

// True when every character of the token may stand in a URL path segment as
// it is: unreserved, sub-delims, ':' and '@'.
bool is_url_safe_token(std::string_view token);
// True for an identifier that stands in a URL path as one segment of its
// own: a URL-safe token other than "." and "..". Plans are named by their
// "id" text or number and jobs by their guid or number.
bool is_path_segment_id(std::string_view id);

class IBackupRepository {
public:
  virtual ServerCheckReply check_server_error(const std::string& token) = 0;
  virtual DeviceFetchResult get_device_plans(const std::string& token) = 0;
  // Over gRPC; an empty list is all a caller sees of a failure.
  virtual std::vector<PlanJob> get_plan_jobs(int64_t plan_id, const std::string& machine_id,
                                             const std::string& token) = 0;
  virtual PlanJobsReply get_plan_revisions(const std::string& token, const std::string& plan_id) = 0;
  virtual BackupFilesReply get_plan_files(const std::string& token, const std::string& plan_id,
                                          const std::string& job_id) = 0;
  // Retried until accepted or out of tries, unless single_attempt.
  virtual RepositoryStatus submit_activity(const std::string& token, const std::string& plan_uid,
                                           const std::string& plan_name, const std::string& plan_destination,
                                           const std::string& activity_status, const std::string& activity_result,
                                           bool single_attempt) = 0;
  // Retried until accepted or out of tries; 413 and no_retry stop at once.
  virtual RepositoryStatus submit_signal(const AgentSignal& signal) = 0;

protected:
  ~IBackupRepository() = default;
};

// The timings and the fixed signal endpoints; the defaults are the program's.
struct BackupRepositorySettings {
  std::chrono::milliseconds first_keep_alive_delay{10};
  std::chrono::milliseconds keep_alive_interval{5'400'000};
  std::chrono::milliseconds keep_alive_retry_interval{1'800'000};
  std::chrono::milliseconds running_check_wait{100};
  std::chrono::milliseconds submit_retry_pause{60'000};
  // The keep-alive's waits and the pauses between two tries of an activity
  // or a signal run on it; null: system_clock(). It outlives the repository.
  Clock* clock = nullptr;
  std::string eu_signal_url = "https://agent-eu-central.pemvo.com/ws/agent/signal";
  std::string us2_signal_url = "https://agent-us2.pemvo.com/ws/agent/signal";
  std::string qa4_signal_url = "https://agent-qa4.pemvo.com/ws/agent/signal";
  std::string qa5_signal_url = "https://agent-qa5.pemvo.com/ws/agent/signal";
  std::string qa6_signal_url = "https://agent-qa6.pemvo.com/ws/agent/signal";
};

// The signal URL for a backend host by its markers; "" when none matches.
std::string choose_signal_url(const std::string& host, const BackupRepositorySettings& settings);

inline constexpr const char* kDefaultRepositoryBasePath = "ws/backup/api/image-restore";

class BackupRepository final : public IBackupRepository {
public:
  // Throws std::logic_error when internet is empty ("Internet access is
  // required.") or gives no second instance ("Internet access for keep alive
  // is required."). The host is used as given, without scheme.
  BackupRepository(std::string server_host, std::shared_ptr<PemvoRMM::Common::IInternetAccess> internet,
                   std::string base_path, bool compress, BackupRepositorySettings settings = {});
  BackupRepository(std::string server_host, std::shared_ptr<PemvoRMM::Common::IInternetAccess> internet);
  ~BackupRepository();
  BackupRepository(const BackupRepository&) = delete;
  BackupRepository& operator=(const BackupRepository&) = delete;

  ServerCheckReply check_server_error(const std::string& token) override;
  // A reply of 200, 201 or 202 hands the token to the keep-alive (starting
  // it, or waking it for a new token).
  DeviceFetchResult get_device_plans(const std::string& token) override;
  std::vector<PlanJob> get_plan_jobs(int64_t plan_id, const std::string& machine_id, const std::string& token) override;
  PlanJobsReply get_plan_revisions(const std::string& token, const std::string& plan_id) override;
  BackupFilesReply get_plan_files(const std::string& token, const std::string& plan_id,
                                  const std::string& job_id) override;
  RepositoryStatus submit_activity(const std::string& token, const std::string& plan_uid, const std::string& plan_name,
                                   const std::string& plan_destination, const std::string& activity_status,
                                   const std::string& activity_result, bool single_attempt) override;
  RepositoryStatus submit_signal(const AgentSignal& signal) override;

  // Starts the keep-alive task unless it runs. After stop_keep_alive a new
  // task only logs its start and its end.
  void start_keep_alive();
  bool is_keep_alive_running();
  // Ends the keep-alive for good; does not wait.
  void stop_keep_alive();

  const std::string& signal_url() const noexcept { return signal_url_; }
  const std::string& files_url_format() const noexcept { return files_url_; }
  const std::string default_error_message = "Something went wrong";

private:
  template <typename Model>
  struct Fetched {
    std::string body;
    Model model{};
    RepositoryStatus status;
  };
  template <typename Model>
  Fetched<Model> get_and_deserialize(const std::string& format, std::vector<std::string> values);
  void keep_alive_thread();
  void pause(std::chrono::milliseconds duration) const;
  Clock& clock() const { return settings_.clock != nullptr ? *settings_.clock : system_clock(); }

  const std::string server_host_;
  const std::string base_path_;
  const BackupRepositorySettings settings_;
  std::string plans_url_;
  std::string keep_alive_url_;
  std::string jobs_url_;
  std::string files_url_;
  std::string activity_url_;
  std::string signal_url_;
  std::shared_ptr<PemvoRMM::Common::IInternetAccess> internet_;
  std::shared_ptr<PemvoRMM::Common::IInternetAccess> keep_alive_internet_;
  std::mutex keep_alive_mutex_;
  std::string keep_alive_token_;
  std::condition_variable_any keep_alive_cv_;
  std::shared_future<void> keep_alive_task_;
  std::chrono::milliseconds keep_alive_interval_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> wake_requested_{false};
};

} // namespace virel
