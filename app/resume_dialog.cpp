#include "app/resume_dialog.h"

#include <ctime>
#include <exception>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/resume_records.h"
#include "pages/dialogs/small_dialog_pages.h"
#include "ui/localized_strings.h"
#include "common/logging.h"
#include "common/text.h"
#include "service/backup_repository.h"
#include "service/replicator_calls.h"

namespace vrui::pages {

using nlohmann::json;

namespace {

constexpr uint32_t kStringStreamingRestore = 3246;
constexpr uint32_t kStringDownload = 3237;

std::u16string html_text(const std::string& utf8) { return virel::to_wstring(to_html_char_refs(utf8)); }

} // namespace

std::string format_resume_time(const std::optional<int64_t>& seconds) {
  if (!seconds) return {};
  const std::time_t time = static_cast<std::time_t>(*seconds);
  std::tm local{};
  if (localtime_r(&time, &local) == nullptr) return {};
  char text[32];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, length);
}

ResumeManager::ResumeManager(virel::PemvoDxqApp::ResumeRecords& records, virel::PemvoDxqApp& app,
                             PageNavigator& navigator, PageBase* parent)
    : PageBase(navigator, kTemplate, kHtml, parent, {0, 11, 999, 511, true}), records_(records), app_(app) {}

void ResumeManager::initDialog() {
  const std::optional<int> first = virel::first_record_with_state(records_);
  if (!first) {
    end_modal(kIdCancel);
    return;
  }
  count_ = 0;
  for (const auto& [type, record] : records_) {
    if (virel::has_state(record)) ++count_;
  }
  if (count_ > 1) call_script("showNavbtns");
  if (!show_record(*first)) end_modal(kIdCancel);
}

bool ResumeManager::show_record(int type) {
  // The service's values come first, so that the page never shows a record
  // half (the record's own values beside the names still being fetched, or
  // beside the previous record's names after a failed step). When they
  // cannot be had while stepping, the previous record stays shown whole,
  // and it is what Continue resumes.
  const std::optional<virel::ResumeJobInfo> previous = shown_;
  shown_ = records_.at(type);
  if (!show_job()) {
    if (previous) shown_ = previous;
    return false;
  }
  current_ = type;
  write_values();
  show_job_actions();
  return true;
}

bool ResumeManager::nextJob() {
  const std::optional<int> next =
      current_ ? virel::next_record_with_state(records_, *current_) : virel::first_record_with_state(records_);
  if (!next) return false;
  return show_record(*next);
}

bool ResumeManager::prevJob() {
  const std::optional<int> previous =
      current_ ? virel::previous_record_with_state(records_, *current_) : virel::first_record_with_state(records_);
  if (!previous) return false;
  return show_record(*previous);
}

void ResumeManager::OnCommit() {
  continue_chosen_ = true;
  end_modal(kIdOk);
}

void ResumeManager::OnDecline() {
  continue_chosen_ = false;
  end_modal(kIdCancel);
}

ResumeManager::Result ResumeManager::result() const {
  return {shown_ ? static_cast<int>(shown_->restore_type) : 0, continue_chosen_};
}

void ResumeManager::write_values() {
  if (!shown_) return;
  set_inner_html("started_ts_val", html_text(format_resume_time(shown_->start_time)));
  set_inner_html("last_updated_ts_val", html_text(format_resume_time(shown_->updated_time)));
  set_inner_html("resume_count_ts_val", html_text(std::to_string(shown_->resume_count)));
  std::u16string kind;
  switch (static_cast<int>(shown_->restore_type)) {
    case 0: kind = u"None"; break;
    case 1: kind = load_string(kStringStreamingRestore); break;
    case 2: kind = u"Local-Offline"; break;
    case 3: kind = load_string(kStringDownload); break;
    default: break;
  }
  set_inner_html("resume_type_ts_val", virel::to_wstring(to_html_char_refs(kind)));
}

bool ResumeManager::show_job() {
  if (!shown_) return false;
  const std::string& machine_uuid = app_.machine_uuid();
  const std::string token = virel::get_active_restore_token(machine_uuid);
  if (token.empty()) {
    virel::log_error("ResumeManager Token is empty. UUID: {}", machine_uuid);
    return false;
  }
  const std::shared_ptr<virel::BackupRepository> repository = app_.repository();
  if (!repository) return false;
  const virel::DeviceFetchResult reply = repository->get_device_plans(token);
  if (reply.status.code != 200 && reply.status.code != 201) return false;
  std::string plan_label;
  try {
    // The application's record of the type, which a page may have updated
    // since the caller copied it.
    const std::optional<virel::ResumeJobInfo> record = app_.get_resume_record(static_cast<int>(shown_->restore_type));
    const std::string state = record ? record->state : std::string("{}");
    if (state == "{}") throw std::runtime_error("JSON is empty object");
    const json document = json::parse(state);
    const int64_t plan_id = document.contains("plan_id") ? document.at("plan_id").get<int64_t>() : 0;
    for (const virel::BackupPlan& plan : reply.device.plans) {
      if (plan.planId == plan_id) plan_label = virel::resume_plan_label(plan.name, plan.destination);
    }
  } catch (const std::exception& error) {
    virel::log_error("Failed to parse state json: [ {} ]", error.what());
    return false;
  }
  // All four at once, and a plan the service no longer lists shows none
  // rather than the one of the record shown before.
  set_inner_html("resume_company_val", html_text(reply.device.companyName));
  set_inner_html("resume_org_val", html_text(reply.device.organizationName));
  set_inner_html("resume_device_val", html_text(reply.device.deviceName));
  set_inner_html("resume_plan_val", html_text(plan_label));
  return true;
}

void ResumeManager::show_job_actions() {
  if (!shown_) return;
  const std::optional<virel::JobProgress> progress = virel::job_progress(shown_->state);
  if (!progress) return;
  call_script("setTotalProgress", {virel::to_wstring(std::to_string(progress->total)),
                                   virel::to_wstring(std::to_string(progress->completed))});
}

std::vector<PageBase::DispatchEntry> ResumeManager::dispatch_map() {
  auto none = [](auto body) {
    return [body](const json&) {
      body();
      return json();
    };
  };
  return {
      {"initDialog", none([this] { initDialog(); })}, {"OnCommit", none([this] { OnCommit(); })},
      {"OnDecline", none([this] { OnDecline(); })},   {"nextJob", none([this] { nextJob(); })},
      {"prevJob", none([this] { prevJob(); })},
  };
}

std::vector<PageBase::EventEntry> ResumeManager::event_map() { return {string_table_event(*this)}; }

} // namespace vrui::pages
