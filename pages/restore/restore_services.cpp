#include "pages/restore/restore_services.h"

#include "common/service_registry.h"
#include "disk/layout_discovery.h"
#include "service/image_restore_replicator_manager.h"
#include "service/replicator_calls.h"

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

} // namespace vrui::pages
