#include "service/backup_repository.h"

#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/args.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/logging.h"
#include "common/text.h"
#include "service/replicator_calls.h"

namespace virel {

namespace {

constexpr const char* kMask = "***********";
constexpr int kRetryCounter = 5;
constexpr uint32_t kSignalTooLarge = 413;

std::string mask_reply(const std::string& body) {
  static const std::vector<std::string> markers = {"\"protobuf\":\"", "\"password\":\""};
  return mask_sensitive_values(markers, body);
}

std::string format_url(const std::string& format, const std::vector<std::string>& values) {
  fmt::dynamic_format_arg_store<fmt::format_context> store;
  for (const std::string& value : values) store.push_back(value);
  return fmt::vformat(format, store);
}

// The same URL with the token (always the first value) masked.
std::string masked_url(const std::string& format, std::vector<std::string> values) {
  if (!values.empty()) values.front() = kMask;
  return format_url(format, values);
}

bool is_success_plans_code(int32_t code) { return code == 200 || code == 201 || code == 202; }

// The interval in whole units for the log line.
std::pair<int64_t, const char*> interval_in_units(std::chrono::milliseconds interval) {
  const int64_t ms = interval.count();
  if (ms < 1'000) return {ms, "ms"};
  if (ms < 60'000) return {ms / 1'000, "seconds"};
  return {ms / 60'000, "minutes"};
}

} // namespace

std::string status_text(const RepositoryStatus& status) { return fmt::format("{} ({})", status.code, status.message); }

std::string activity_body(const std::string& plan_uid, const std::string& plan_name,
                          const std::string& plan_destination, const std::string& activity_status,
                          const std::string& activity_result) {
  nlohmann::json body = nlohmann::json::object();
  body["activityStatus"] = activity_status;
  body["activityResult"] = activity_result;
  body["planUid"] = plan_uid;
  body["planName"] = plan_name;
  body["planDestination"] = plan_destination;
  return body.dump();
}

std::string signal_body(const AgentSignal& signal) {
  nlohmann::json body = nlohmann::json::object();
  body["signalTime"] = signal.signalTime;
  body["divisionUid"] = signal.divisionUid;
  body["message"] = signal.message;
  body["data"] = signal.data;
  body["code"] = signal.code;
  body["nodeId"] = signal.nodeId;
  return body.dump();
}

bool is_url_safe_token(std::string_view token) {
  if (token.empty()) return false;
  static constexpr std::string_view allowed_marks = "-._~!$&'()*+,;=:@";
  for (char c : token) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && allowed_marks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool is_path_segment_id(std::string_view id) { return is_url_safe_token(id) && id != "." && id != ".."; }

std::string choose_signal_url(const std::string& host, const BackupRepositorySettings& settings) {
  const auto has = [&host](const char* marker) { return host.find(marker) != std::string::npos; };
  const std::string agent_url = "https://agent-" + host + "/ws/agent/signal";
  if (has("dev-") || has("app.") || has("oc.")) return agent_url;
  if (has("eu.")) return settings.eu_signal_url;
  if (has("us2.")) return settings.us2_signal_url;
  if (has("ca.") || has("qa-release.") || has("qa-hotfix.")) return agent_url;
  if (has("qa4")) return settings.qa4_signal_url;
  if (has("qa5")) return settings.qa5_signal_url;
  if (has("qa6")) return settings.qa6_signal_url;
  return {};
}

BackupRepository::BackupRepository(std::string server_host, std::shared_ptr<PemvoRMM::Common::IInternetAccess> internet,
                                   std::string base_path, bool compress, BackupRepositorySettings settings)
    : server_host_(std::move(server_host)),
      base_path_(std::move(base_path)),
      settings_(std::move(settings)),
      internet_(std::move(internet)),
      keep_alive_interval_(settings_.keep_alive_interval) {
  if (!internet_) throw std::logic_error("Internet access is required.");
  keep_alive_internet_ = internet_->new_instance();
  if (!keep_alive_internet_) throw std::logic_error("Internet access for keep alive is required.");
  const std::string root = "https://" + server_host_ + "/" + base_path_ + "/{}";
  plans_url_ = root + "/plans";
  keep_alive_url_ = root + "/keep-alive";
  jobs_url_ = plans_url_ + "/{}/jobs";
  files_url_ = jobs_url_ + "/{}/files" + (compress ? "?compress=true" : "");
  activity_url_ = root + "/create-activity";
  signal_url_ = choose_signal_url(server_host_, settings_);
}

BackupRepository::BackupRepository(std::string server_host, std::shared_ptr<PemvoRMM::Common::IInternetAccess> internet)
    : BackupRepository(std::move(server_host), std::move(internet), kDefaultRepositoryBasePath, true) {}

BackupRepository::~BackupRepository() {
  stop_keep_alive();
  std::shared_future<void> task;
  {
    std::lock_guard<std::mutex> lock(keep_alive_mutex_);
    task = keep_alive_task_;
  }
  if (task.valid()) task.wait();
}

void BackupRepository::pause(std::chrono::milliseconds duration) const { clock().sleep_for(duration); }

template <typename Model>
BackupRepository::Fetched<Model> BackupRepository::get_and_deserialize(const std::string& format,
                                                                       std::vector<std::string> values) {
  Fetched<Model> result;
  result.status.code = 400;
  const std::string shown_url = masked_url(format, values);
  if (values.empty() || !is_url_safe_token(values.front())) {
    log_error("Refused GET from {}: the restore token has characters that do not belong in a URL path", shown_url);
    result.status.code = 0;
    return result;
  }
  for (size_t i = 1; i < values.size(); ++i) {
    if (!is_path_segment_id(values[i])) {
      log_error("Refused GET from {}: an identifier has characters that do not belong in a URL path", shown_url);
      result.status.code = 0;
      return result;
    }
  }
  const std::string url = format_url(format, values);
  log_info("Attempting to GET from {}", shown_url);
  try {
    if (!internet_->get(url, result.body, PemvoRMM::Common::hide_url, 0)) {
      result.status.code = static_cast<int32_t>(internet_->get_status_code());
      log_error("Failed GET and deserialization from {}, http code {}", shown_url, status_text(result.status));
      return result;
    }
    const std::string masked_body = mask_reply(result.body);
    log_info("Raw response : url := {} | json := {}", shown_url, masked_body);
    Model model = nlohmann::json::parse(result.body).template get<Model>();
    result.model = std::move(model);
    result.status.code = static_cast<int32_t>(internet_->get_status_code());
    log_info("Success GET and deserialization from {}", shown_url);
    log_debug("Data from {} | {}", shown_url, masked_body);
  } catch (const nlohmann::json::parse_error& error) {
    log_error("plans json failed to parse response: {}", error.what());
  } catch (const std::exception& error) {
    log_error("caught generic exception {}", error.what());
  } catch (...) {
    log_error("caught exception (...)");
  }
  return result;
}

DeviceFetchResult BackupRepository::get_device_plans(const std::string& token) {
  Fetched<DeviceInfo> fetched = get_and_deserialize<DeviceInfo>(plans_url_, {token});
  if (is_success_plans_code(fetched.status.code)) {
    bool start = false;
    {
      std::lock_guard<std::mutex> lock(keep_alive_mutex_);
      if (keep_alive_token_ != token) {
        keep_alive_token_ = token;
        wake_requested_.exchange(true);
        keep_alive_cv_.notify_all();
      }
      start = wake_requested_.load();
    }
    if (start) start_keep_alive();
  }
  return {std::move(fetched.body), std::move(fetched.model), std::move(fetched.status)};
}

ServerCheckReply BackupRepository::check_server_error(const std::string& token) {
  IBackupRepository& self = *this;
  DeviceFetchResult fetched = self.get_device_plans(token);
  ServerCheckReply reply{"", fetched.status};
  if (fetched.status.code == 200) {
    reply.message = "OK";
    return reply;
  }
  log_info("Server error response [{}]", mask_reply(fetched.body));
  try {
    const nlohmann::json body = nlohmann::json::parse(fetched.body);
    reply.message = body.contains("errorMessage") ? body.at("errorMessage").get<std::string>() : default_error_message;
  } catch (...) {
    log_error("Unable to parse sever response. [{}]", mask_reply(fetched.body));
    reply.message = default_error_message;
  }
  return reply;
}

std::vector<PlanJob> BackupRepository::get_plan_jobs(int64_t plan_id, const std::string& machine_id,
                                                     const std::string& token) {
  std::vector<PlanJob> jobs;
  for (const ImageJobRecord& record : get_image_jobs_with_data(plan_id, machine_id, token)) {
    jobs.push_back(plan_job_from_record(record));
  }
  return jobs;
}

PlanJobsReply BackupRepository::get_plan_revisions(const std::string& token, const std::string& plan_id) {
  Fetched<std::vector<PlanJob>> fetched = get_and_deserialize<std::vector<PlanJob>>(jobs_url_, {token, plan_id});
  return {std::move(fetched.model), std::move(fetched.status)};
}

BackupFilesReply BackupRepository::get_plan_files(const std::string& token, const std::string& plan_id,
                                                  const std::string& job_id) {
  Fetched<PlanFiles> fetched = get_and_deserialize<PlanFiles>(files_url_, {token, plan_id, job_id});
  return {std::move(fetched.model), std::move(fetched.status)};
}

RepositoryStatus BackupRepository::submit_activity(const std::string& token, const std::string& plan_uid,
                                                   const std::string& plan_name, const std::string& plan_destination,
                                                   const std::string& activity_status,
                                                   const std::string& activity_result, bool single_attempt) {
  if (!is_url_safe_token(token)) {
    log_error("Refused activity report {}: the restore token has characters that do not belong in a URL path",
              activity_status);
    return {};
  }
  const std::string url = format_url(activity_url_, {token});
  const std::string body = activity_body(plan_uid, plan_name, plan_destination, activity_status, activity_result);
  std::string reply;
  for (int counter = kRetryCounter;;) {
    if (internet_->post(url, body, reply, PemvoRMM::Common::hide_url)) break;
    const int noted = counter--;
    if (noted < 0) break;
    log_info("attempting to submit activity has failed {} | {}", internet_->get_status_code(), body);
    if (single_attempt) break;
    pause(settings_.submit_retry_pause);
  }
  const uint32_t code = internet_->get_status_code();
  log_info("activity report complete {}:{}", code, reply);
  return {static_cast<int32_t>(code), ""};
}

RepositoryStatus BackupRepository::submit_signal(const AgentSignal& signal) {
  if (signal_url_.empty()) {
    // Without an endpoint every try would fail the same way.
    log_error("Signal {} not sent: no agent signal endpoint is known for host {}", signal.code, server_host_);
    return {};
  }
  const std::string body = signal_body(signal);
  std::string reply;
  for (int counter = kRetryCounter;;) {
    if (internet_->post(signal_url_, body, reply, PemvoRMM::Common::hide_url)) break;
    const int noted = counter--;
    if (noted < 0) break;
    log_info("Submission of signal failed {}, code: {}", internet_->get_status_code(), signal.code);
    if (internet_->get_status_code() == kSignalTooLarge) {
      log_error("error {}, aborting additional retries", kSignalTooLarge);
      break;
    }
    if (signal.no_retry) break;
    pause(settings_.submit_retry_pause);
  }
  const uint32_t code = internet_->get_status_code();
  log_info("Submitting signal complete {}:{}", code, reply);
  return {static_cast<int32_t>(code), ""};
}

void BackupRepository::start_keep_alive() {
  std::lock_guard<std::mutex> lock(keep_alive_mutex_);
  if (keep_alive_task_.valid() &&
      keep_alive_task_.wait_for(settings_.running_check_wait) != std::future_status::ready) {
    log_debug("keep-alive thread is running already ...");
    return;
  }
  log_info("Starting keep-alive thread for token {}.", kMask);
  keep_alive_task_ = std::async(std::launch::async, [this] { keep_alive_thread(); }).share();
}

bool BackupRepository::is_keep_alive_running() {
  std::lock_guard<std::mutex> lock(keep_alive_mutex_);
  if (!keep_alive_task_.valid()) return false;
  if (keep_alive_task_.wait_for(settings_.running_check_wait) == std::future_status::ready) return false;
  log_debug("keep-alive thread is running already ...");
  return true;
}

void BackupRepository::stop_keep_alive() {
  stop_requested_.exchange(true);
  std::lock_guard<std::mutex> lock(keep_alive_mutex_);
  keep_alive_cv_.notify_all();
}

void BackupRepository::keep_alive_thread() {
  set_thread_tag(get_logger(), "KALIVE");
  log_info("keep-alive thread started");
  keep_alive_interval_ = settings_.first_keep_alive_delay;
  while (!stop_requested_.load()) {
    try {
      std::string url;
      std::string shown_url;
      {
        std::unique_lock<std::mutex> lock(keep_alive_mutex_);
        clock().wait_for(lock, keep_alive_cv_, keep_alive_interval_,
                         [this] { return stop_requested_.load() || wake_requested_.load(); });
        if (stop_requested_.load()) break;
        wake_requested_.store(false);
        url = format_url(keep_alive_url_, {keep_alive_token_});
        shown_url = masked_url(keep_alive_url_, {keep_alive_token_});
      }
      log_info("perform {} request ...", shown_url);
      if (keep_alive_internet_->patch(url)) {
        keep_alive_interval_ = std::max(keep_alive_interval_, settings_.keep_alive_interval);
      } else {
        log_error("unable to refresh restore token. Retry ... ");
        keep_alive_interval_ = settings_.keep_alive_retry_interval;
      }
      const auto [amount, unit] = interval_in_units(keep_alive_interval_);
      log_info("next update will happen in {} {}", amount, unit);
    } catch (const std::exception& error) {
      log_error("unhandled exception in keep-alive thread: {}", error.what());
    }
  }
  log_info("keep-alive thread thread exiting");
}

} // namespace virel
