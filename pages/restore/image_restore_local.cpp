// A restore from local image files: a ".pva" archive unpacked into
// "pva_restore_tmp" next to it, or VHDX images with their "layout.json",
// turned into the records a cloud restore gets from the service, on a
// worker of phase 1.
//
// The open-file dialog answers Windows paths ("D:\Backups\job.pva", or a
// volume's "\\?\Volume{...}\" form). The page keeps them so, since the
// plan's restore actions name their images by them; only the file work
// here goes through the machine's volumes to the files behind them.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ui/localized_strings.h"
#include "common/logging.h"
#include "common/process.h"
#include "common/seven_zip_tools.h"
#include "common/text.h"
#include "disk/layout_json.h"
#include "disk/layout_queries.h"
#include "pages/restore/image_restore.h"
#include "platform/machine.h"

namespace vrui::pages {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kStringOpeningVolumeFailed = 3134; // "Error opening volume "
constexpr uint32_t kStringDecompressing = 3397;
constexpr uint64_t kUnknownMemoryBuffer = 104'857'600;
constexpr uint64_t kBufferCap = 256ull << 20;

// A Windows path's folder ("D:\Backups\a.pva" -> "D:\Backups"; a drive's
// root keeps its backslash: "D:\a.pva" -> "D:\"). A host path ("/tmp/a.pva")
// works the same with its slashes.
std::string parent_folder(const std::string& path) {
  const std::size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return std::string();
  const bool drive_root = slash == 2 && path[1] == ':';
  const bool volume_root = slash > 0 && path[slash - 1] == '}' && path.find('\\', 4) == slash;
  if (drive_root || volume_root || slash == 0) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

// A name in a folder, with the folder's own separator.
std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '\\' || folder.back() == '/') return folder + name;
  const bool windows = folder.find('\\') != std::string::npos || (folder.size() == 2 && folder[1] == ':');
  return folder + (windows ? "\\" : "/") + name;
}

// The host file behind a path of the machine; a path no volume of the
// machine holds (or whose volume keeps its files inside its partition)
// raises, naming it.
fs::path host_file(const std::string& path) {
  std::string host;
  if (const int32_t error = platform::current_machine()->resolve_windows_path(path, host)) {
    throw std::runtime_error(fmt::format("{} is on no volume of this machine (error {})", path, error));
  }
  return fs::path(host);
}

// The whole file behind a path of the machine (named so in the error).
std::string read_text(const std::string& path) {
  std::ifstream in(host_file(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether `name` holds `part` after its first character.
bool holds_after_first(const std::u16string& name, std::u16string_view part) {
  return name.size() > 1 && name.find(part, 1) != std::u16string::npos;
}

} // namespace

uint64_t extraction_buffer_bytes(std::optional<uint64_t> available) {
  if (!available) return kUnknownMemoryBuffer;
  return std::min<uint64_t>(*available / 10 * 4, kBufferCap);
}

std::optional<uint64_t> available_physical_memory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib >> unit) {
    if (key == "MemAvailable:") return kib * 1024;
  }
  return std::nullopt;
}

bool ImageRestore::extract_pva_archive() {
  try {
    const std::string archive_name = virel::to_utf8(archive_path);
    const std::string folder = parent_folder(archive_name);
    const std::string work_name = join(folder, "pva_restore_tmp");
    archive_folder = virel::to_wstring(folder);
    work_folder = virel::to_wstring(work_name);
    layout_path = virel::to_wstring(join(work_name, "layout.json"));
    const fs::path archive = host_file(archive_name);
    const fs::path work = host_file(work_name);
    if (fs::exists(work)) fs::remove_all(work);
    fs::create_directories(work);

    auto context = std::make_shared<virel::ZipDecompressCtx>();
    context->buffer_size = extraction_buffer_bytes(available_physical_memory());
    context->cancel_flag = &cancelled();
    context->on_progress = [this](const std::shared_ptr<virel::ZipDecompressCtx>& progress) {
      report_extraction_progress(progress);
    };

    uint32_t result = 0;
    std::string tool;
    if (virel::provision_7zip_tools(tool)) {
      {
        std::lock_guard lock(notification_mutex);
        pending_notification = load_localized_string(kStringDecompressing, u"Decompressing", navigator().ui_language());
      }
      post_window_message(kMsgNotification);
      // The pre-installation environment's page draws slowly: give the
      // notification a moment on screen before 7-Zip takes the machine.
      if (isWinPE()) navigator().queue().clock().sleep_for(std::chrono::seconds(1));
      virel::execute_command({}, {tool, "x", archive.string(), "-aoa", "-y", "-o" + work.string()}, result);
      if (result != 0) virel::log_error("7-Zip could not unpack {}: exit code {}", archive_name, result);
    } else if (!virel::ZipUtils::extract_with_progress(archive, work, context)) {
      // A part of the archive is missing: what was unpacked must not be
      // restored, even when its layout survived.
      virel::log_error("The archive {} could not be unpacked", archive_name);
      result = 1;
    }
    {
      std::lock_guard lock(notification_mutex);
      pending_notification = result != 0 ? load_string(kStringOpeningVolumeFailed) : std::u16string();
    }
    post_window_message(kMsgNotification);
    return result == 0;
  } catch (const std::exception& e) {
    virel::log_error("Preparing the archive failed: {}", e.what());
    return false;
  }
}

bool ImageRestore::process_pva_file() {
  if (archive_path.empty()) {
    for (const std::u16string& name : local_image_files) {
      if (!holds_after_first(name, u".json")) continue;
      layout_path = virel::to_wstring(join(virel::to_utf8(local_folder), virel::to_utf8(name)));
      break;
    }
    work_folder = local_folder;
  } else if (!extract_pva_archive()) {
    virel::log_error("processPVAFile failed");
    local_refusal_ = load_string(kStringOpeningVolumeFailed);
    return false;
  }

  const std::string text = read_text(virel::to_utf8(layout_path));
  const nlohmann::json document = nlohmann::json::parse(text);
  virel::StorageLayout layout;
  from_json(document, layout);
  // The plans name the images after each volume's id.
  if (const virel::StorageDiskVolume* odd = virel::volume_without_path(layout)) {
    throw std::invalid_argument("the layout's volume id \"" + odd->id.substr(0, 80) + "\" is not a volume path");
  }
  if (archive_path.empty()) {
    std::vector<std::string> images;
    for (const std::u16string& name : local_image_files) {
      if (holds_after_first(name, u".vhdx")) images.push_back(virel::to_utf8(name));
    }
    layout.keep_partitions(images);
  }
  const bool usable = !layout.physical_disks.empty() && !layout.volumes.empty();

  device = virel::DeviceInfo{};
  device.companyName = "Local Restore";
  device.deviceName = "Unknown";
  device.deviceBackupStatus = "Unknown";
  virel::BackupPlan plan;
  plan.id = "0";
  plan.name = "Local File Restore";
  plan.type = "Local";
  plan.destination = "Na";
  plan.planId = 0;
  device.plans = {plan};
  virel::PlanJob point;
  point.id = "0";
  point.completed =
      std::chrono::duration_cast<std::chrono::seconds>(navigator().queue().clock().wall_now().time_since_epoch())
          .count();
  point.uploadedFiles = 1;
  point.layout = std::move(layout);
  job_layouts.push_back(std::move(point));
  backup_files = virel::PlanFiles{};
  virel::PlanRevision file;
  file.name = "local";
  backup_files.files = {file};

  division_uid = document.is_object() ? document.value("divisionUid", std::string()) : std::string();
  node_id = document.is_object() ? document.value("nodeId", int64_t{0}) : 0;
  device.divisionUid = division_uid;
  device.nodeId = node_id;
  if (division_uid.empty()) virel::log_warning("DivisionUUid is empty, will not be able to submit log files");
  return usable;
}

void ImageRestore::prepare_local_source() {
  local_refusal_.clear();
  try {
    if (process_pva_file()) {
      status_text.clear();
    } else {
      status_text = local_refusal_.empty() ? load_string(kStringNoBackupFiles) : local_refusal_;
    }
  } catch (const std::exception& e) {
    // A missing or malformed layout keeps the page in phase 1 with its
    // reason, as a refused key does.
    virel::log_error("The local source cannot be restored: {}", e.what());
    status_text = virel::to_wstring(e.what());
  }
  post_window_message(kMsgPlansReady);
}

} // namespace vrui::pages
