#include "app/resume_records.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "common/logging.h"
#include "service/replicator_calls.h"

namespace virel {

bool has_state(const std::optional<ResumeJobInfo>& record) { return record && record->state != "{}"; }

ResumeOffer store_resume_records(PemvoDxqApp& app, const std::string& machine_uuid,
                                 const std::vector<ResumeJobInfo>& listed) {
  if (listed.empty()) {
    log_info("No resume record found for machine_uuid [ {} ]", machine_uuid);
    return {};
  }
  log_info("Resume records found for machine_uuid, num records [ {}, {} ]", machine_uuid, listed.size());
  std::optional<int> stateless_type;
  for (const ResumeJobInfo& record : listed) {
    const int type = static_cast<int>(record.restore_type);
    if (record.state == "{}") {
      if (type >= 1 && type <= 3) stateless_type = type;
      continue;
    }
    if (type < 1 || type > 3) {
      log_warning("Resume record {} has the restore type {}, which cannot be resumed; skipped", record.guid, type);
      continue;
    }
    app.set_resume_record(record, type);
  }
  if (!app.has_resume_records()) {
    log_warning("Resume record has no state, discarding");
    return {false, stateless_type};
  }
  return {true, std::nullopt};
}

ResumeOffer load_resume_records(PemvoDxqApp& app, const std::string& machine_uuid) {
  return store_resume_records(app, machine_uuid, get_image_restore_job(machine_uuid, ""));
}

PemvoDxqApp::ResumeRecords copy_resume_records(const PemvoDxqApp& app) {
  PemvoDxqApp::ResumeRecords records;
  for (int type = 1; type <= 3; ++type) records[type] = app.get_resume_record(type);
  return records;
}

std::optional<JobProgress> job_progress(const std::string& state) {
  try {
    const nlohmann::json document = nlohmann::json::parse(state);
    const nlohmann::json& actions = document.at("actions");
    if (!actions.is_array()) throw std::runtime_error("\"actions\" is no list");
    JobProgress progress;
    for (const nlohmann::json& action : actions) {
      ++progress.total;
      if (action.at("action_state").at("step").get<int>() == 5 && action.value("desc", "") != "AuthorizeNAS") {
        ++progress.completed;
      }
    }
    return progress;
  } catch (const std::exception& error) {
    log_error("Failed to parse job state: [ {} ]", error.what());
    return std::nullopt;
  }
}

std::string resume_plan_label(const std::string& name, const std::string& destination) {
  if (destination == "LOCAL") return name + " (L)";
  if (destination == "CLOUD") return name + " (C)";
  return name + " (H)";
}

std::string resume_type_name(int restore_type) {
  switch (restore_type) {
    case 0: return "None";
    case 1: return "Streaming";
    case 2: return "Local-Offline";
    case 3: return "Download";
    default: return "";
  }
}

std::optional<int> first_record_with_state(const PemvoDxqApp::ResumeRecords& records) {
  for (const auto& [type, record] : records) {
    if (has_state(record)) return type;
  }
  return std::nullopt;
}

std::optional<int> next_record_with_state(const PemvoDxqApp::ResumeRecords& records, int current) {
  for (auto it = records.upper_bound(current); it != records.end(); ++it) {
    if (has_state(it->second)) return it->first;
  }
  return first_record_with_state(records);
}

std::optional<int> previous_record_with_state(const PemvoDxqApp::ResumeRecords& records, int current) {
  for (auto it = std::make_reverse_iterator(records.lower_bound(current)); it != records.rend(); ++it) {
    if (has_state(it->second)) return it->first;
  }
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (has_state(it->second)) return it->first;
  }
  return std::nullopt;
}

} // namespace virel
