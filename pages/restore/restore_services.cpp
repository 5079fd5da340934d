#include "pages/restore/restore_services.h"

#include <malloc.h>

#include "common/service_registry.h"
#include "disk/layout_discovery.h"
#include "service/image_restore_replicator_manager.h"
#include "service/replicator_calls.h"
#include "service/storage_credentials.h"

namespace vrui::pages {

void RegisteredRestoreServices::reset_session() {
  virel::get_service<virel::ImageRestoreReplicatorManager>()->reset_session();
}

bool RegisteredRestoreServices::has_session_credentials(const std::string& restore_token) {
  return virel::get_service<virel::ImageRestoreReplicatorManager>()->create_session_credentials(restore_token) !=
         nullptr;
}

int64_t RegisteredRestoreServices::job_id_by_guid(const std::string& job_guid, const std::string& machine_id,
                                                  const std::string& restore_token) {
  return virel::get_job_id_by_guid(machine_id, job_guid, restore_token);
}

void RegisteredRestoreServices::read_storage_layout(virel::StorageLayout& layout) {
  // Every disk number the device interface knows, removable disks kept: a
  // restore may go onto a USB disk.
  virel::read_storage_layout(layout, {}, true, false);
}

virel::StartedImageRestoreJob RegisteredRestoreServices::start_image_restore_job(
    const std::string& token, int64_t plan_id, int64_t job_id, const std::string& machine_id, const std::string& state,
    vrk::ImageRestoreJobType restore_type) {
  return virel::start_image_restore_job(token, plan_id, job_id, machine_id, state, restore_type, "");
}

bool RegisteredRestoreServices::update_image_restore_state(const virel::ImageRestoreJobRecord& record) {
  return virel::update_image_restore_state(record);
}

bool RegisteredRestoreServices::update_image_restore_job_state(virel::ImageRestoreJobRecord& record) {
  return virel::update_image_restore_job_state(record);
}

bool RegisteredRestoreServices::update_image_restore_job_resume_count(const virel::ImageRestoreJobRecord& record) {
  return virel::update_image_restore_job_resume_count(record);
}

std::string RegisteredRestoreServices::get_active_restore_token(const std::string& machine_id) {
  return virel::get_active_restore_token(machine_id);
}

void RegisteredRestoreServices::set_credentials_job(const std::string& token, const std::string& plan_id,
                                                    const std::string& job_guid) {
  auto* cache = dynamic_cast<virel::ImageRestoreAwsCredentialsCache*>(virel::get_service<virel::AwsCredentialsCache>());
  if (cache != nullptr) cache->set_job(token, plan_id, job_guid);
}

int RegisteredRestoreServices::trim_working_set() {
  // glibc gives back the free pages of its heaps; it has no failure to tell.
  malloc_trim(0);
  return 0;
}

std::unique_ptr<ImageRestoreLib::ImageRestorePlan> RegisteredRestoreServices::make_plan(
    ImageRestoreLib::ImageRestoreObserver observer,
    std::shared_ptr<ImageRestoreLib::RestoreStateManagementConfig> config) {
  return std::make_unique<ImageRestoreLib::ImageRestorePlan>(std::move(observer), std::move(config));
}

} // namespace vrui::pages
