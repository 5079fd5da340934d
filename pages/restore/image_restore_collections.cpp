// The restore page's background collections: this machine's disks and the
// backup files of the chosen restore point, each on a worker of its own
// (collection_worker.h), and the synchronous fetches the resume shares.
#include <utility>

#include <nlohmann/json.hpp>

#include "common/logging.h"
#include "common/text.h"
#include "disk/layout_json.h"
#include "pages/restore/image_restore.h"

namespace vrui::pages {

bool ImageRestore::fetch_plan_files(const std::string& token, const std::string& plan, const std::string& job,
                                    const std::string& destination, virel::PlanFiles& files) const {
  virel::log_debug("Getting restore backup files from server for plan: {} job: {}", plan, job);
  virel::BackupFilesReply reply = services_.repository().get_plan_files(token, plan, job);
  files = std::move(reply.files);
  virel::read_network_storage_file(files, destination);
  bool ok = reply.status.code == 200 || reply.status.code == 201;
  if (!ok) {
    // The share record of the reply stays: only the list means "no files".
    files.files.clear();
    virel::log_error("Error fetching backup files for Plan: {} | Job: {}", plan, job);
  }
  virel::log_info("Got {} files for plan: {} job: {}", files.files.size(), plan, job);
  return ok;
}

bool ImageRestore::get_backup_files(const std::string& token, const std::string& plan, const std::string& job) {
  return fetch_plan_files(token, plan, job, get_plan_destination_utf8(), session_.choice().backup_files);
}

void ImageRestore::start_disk_collection() {
  notify(kStringCollectingDisks, u"Collecting local disk information started ...", false);
  disk_worker_.request([this] {
    DiskCollection collected;
    services_.read_storage_layout(collected.discovered);
    collected.sorted = collected.discovered;
    sort_layout_for_restore(collected.sorted);
    if (!collected.sorted.physical_disks.empty()) {
      nlohmann::json json;
      to_json(json, collected.sorted);
      virel::log_info("Disks on host : {}", json.dump());
    }
    return collected;
  });
}

void ImageRestore::start_file_collection() {
  // Until the files of this point are in, the mapping cannot be submitted
  // with the files of another.
  set_disabled("p3_submit", true);
  notify(kStringCollectingFiles, u"Collecting needed backup files started ...", true);
  if (!local_image_files.empty()) {
    // The local source filled backup_files when it was opened.
    file_worker_.request([files = session_.choice().backup_files] {
      virel::log_info("Restoring from archive, files available.");
      return FileCollection{files};
    });
    return;
  }
  file_worker_.request([this, token = get_restore_token_utf8(), plan = get_plan_id_utf8(), job = get_job_id_utf8(),
                        destination = get_plan_destination_utf8()] {
    FileCollection collected;
    fetch_plan_files(token, plan, job, destination, collected.files);
    return collected;
  });
}

} // namespace vrui::pages
