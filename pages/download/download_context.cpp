/*
 * Passes the download's calls on to the registered services, the replicator functions and the plan
 * library, and keeps no state of its own. The replicator manager and the credentials cache are
 * looked up again on each call, so one that is registered later is found. A missing service is not
 * an error here: the call does nothing or answers false.
 */
#include "pages/download/download_context.h"

#include <malloc.h>

#include <cerrno>

#include "common/logging.h"
#include "common/service_registry.h"
#include "service/image_restore_replicator_manager.h"
#include "service/replicator_calls.h"
#include "service/storage_credentials.h"

namespace vrui::pages {

void RegisteredServicesContext::reset_session() {
  if (auto* manager = virel::get_service<virel::ImageRestoreReplicatorManager>()) manager->reset_session();
}

// Tries the key by having the manager create credentials, and keeps nothing but whether there were
// any. A missing manager, a null result and a std::exception all come out as false, so the caller
// can't tell them apart; only the exception is logged.
bool RegisteredServicesContext::can_open_session(const std::string& key) {
  auto* manager = virel::get_service<virel::ImageRestoreReplicatorManager>();
  if (manager == nullptr) return false;
  try {
    return manager->create_session_credentials(key) != nullptr;
  } catch (const std::exception& e) {
    virel::log_error("No session for the restore key: {}", e.what());
    return false;
  }
}

std::string RegisteredServicesContext::get_active_restore_token(const std::string& machine_id) {
  return virel::get_active_restore_token(machine_id);
}

int64_t RegisteredServicesContext::get_job_id_by_guid(const std::string& machine_id, const std::string& job_guid,
                                                      const std::string& token) {
  return virel::get_job_id_by_guid(machine_id, job_guid, token);
}

virel::StartedImageRestoreJob RegisteredServicesContext::start_image_restore_job(
    const std::string& token, int64_t plan_id, int64_t job_id, const std::string& machine_id, const std::string& state,
    vrk::ImageRestoreJobType restore_type) {
  return virel::start_image_restore_job(token, plan_id, job_id, machine_id, state, restore_type, "");
}

bool RegisteredServicesContext::update_image_restore_state(const virel::ImageRestoreJobRecord& record) {
  return virel::update_image_restore_state(record);
}
// Unlike its two neighbours this takes the record by non-const reference, so the callee may change
// the caller's copy.
bool RegisteredServicesContext::update_image_restore_job_state(virel::ImageRestoreJobRecord& record) {
  return virel::update_image_restore_job_state(record);
}
bool RegisteredServicesContext::update_image_restore_job_resume_count(const virel::ImageRestoreJobRecord& record) {
  return virel::update_image_restore_job_resume_count(record);
}

void RegisteredServicesContext::set_credentials_job(const std::string& token, const std::string& plan_id,
                                                    const std::string& job_id) {
  // The registered cache may be of another class, or absent. The cast gives null in both cases,
  // and the job is then not set.
  auto* cache = dynamic_cast<virel::ImageRestoreAwsCredentialsCache*>(virel::get_service<virel::AwsCredentialsCache>());
  if (cache != nullptr) cache->set_job(token, plan_id, job_id);
}

int RegisteredServicesContext::trim_working_set() {
  // glibc gives back the free pages of its heaps; it has no failure to tell.
  malloc_trim(0);
  return 0;
}

// The caller owns the returned plan, while the configuration stays shared with whoever else holds
// it. Both arguments arrive by value and are moved on.
std::unique_ptr<ImageRestoreLib::ImageRestorePlan> RegisteredServicesContext::make_plan(
    ImageRestoreLib::ImageRestoreObserver observer,
    std::shared_ptr<ImageRestoreLib::RestoreStateManagementConfig> config) {
  return std::make_unique<ImageRestoreLib::ImageRestorePlan>(std::move(observer), std::move(config));
}

// The reference is to the system clock, which the caller must not delete.
virel::Clock& RegisteredServicesContext::clock() { return virel::system_clock(); }

} // namespace vrui::pages
