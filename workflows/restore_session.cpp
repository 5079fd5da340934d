#include "workflows/restore_session.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/logging.h"
#include "common/process.h"
#include "common/seven_zip_tools.h"
#include "disk/layout_json.h"
#include "disk/layout_queries.h"
#include "platform/machine.h"
#include "platform/win_error.h"

namespace vrui::workflows {

namespace fs = std::filesystem;

namespace {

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
bool holds_after_first(const std::string& name, std::string_view part) {
  return name.size() > 1 && name.find(part, 1) != std::string::npos;
}

bool holds_any(const std::string& text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view part) { return text.find(part) != std::string::npos; });
}

// Why 7-Zip could not unpack, from what it wrote: an archive it cannot
// read, or anything else (a full disk, a folder it may not write).
bool seven_zip_found_archive_damaged(const std::string& output) {
  if (holds_any(output, {"not enough space", "No space left", "Disk full", "Access is denied", "Permission denied"})) {
    return false;
  }
  return holds_any(output, {"Cannot open the file as archive", "Can't open as archive", "Unexpected end of archive",
                            "Headers Error", "Data Error", "CRC Failed", "Archives with Errors", "Open Errors"});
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

// The process's one unpack at a time. Each preparation that enters takes a
// ticket; the newest one wins: it stops the holder and any older waiter,
// and enters once the holder has left. A waiter that was stopped, or that a
// newer one overtook, does not enter.
class RestoreSession::Gate {
public:
  static Gate& process() {
    static Gate gate;
    return gate;
  }

  bool enter(RestoreSession& session) {
    std::unique_lock lock(mutex_);
    const uint64_t ticket = ++newest_;
    if (holder_) holder_->stop_.store(true);
    freed_.notify_all(); // an older waiter gives up
    freed_.wait(lock, [&] { return holder_ == nullptr || newest_ != ticket || session.stop_.load(); });
    if (newest_ != ticket || session.stop_.load()) return false;
    holder_ = &session;
    return true;
  }

  void leave(RestoreSession& session) {
    {
      std::lock_guard lock(mutex_);
      if (holder_ == &session) holder_ = nullptr;
    }
    freed_.notify_all();
  }

  // A session's stop reaches its waiting preparation.
  void wake() {
    { std::lock_guard lock(mutex_); }
    freed_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable freed_;
  RestoreSession* holder_ = nullptr; // guarded by mutex_
  uint64_t newest_ = 0;              // guarded by mutex_
};

RestoreSession::RestoreSession(RestoreRunServices& services, virel::Clock& clock, LocalSourceListener& listener,
                               RestoreRunListener& run_listener, int32_t download_threads)
    : clock_(clock),
      listener_(listener),
      services_(services),
      run_listener_(run_listener),
      state_config_(ImageRestoreLib::make_restore_state_management_config(download_threads, clock)),
      job_(services, services.machine_identifier()) {}

RestoreSession::~RestoreSession() {
  stop_preparation();
  join_preparation();
  join_run_threads();
}

bool RestoreSession::prepare_local_source(LocalSourceChoice choice, bool pause_before_tool) {
  if (preparing_.load()) return false;
  join_preparation();
  choice_ = std::move(choice);
  pause_before_tool_ = pause_before_tool;
  source_ = LocalSource{};
  refusal_.clear();
  result_.store(LocalSourceResult::none);
  stop_.store(false);
  preparing_.store(true);
  thread_ = std::thread([this] { prepare(); });
  return true;
}

void RestoreSession::stop_preparation() noexcept {
  stop_.store(true);
  Gate::process().wake();
}

void RestoreSession::join_preparation() {
  if (thread_.joinable()) thread_.join();
}

void RestoreSession::prepare() {
  LocalSourceResult result = LocalSourceResult::refused;
  try {
    result = prepare_source();
  } catch (const std::exception& e) {
    // A missing or malformed layout keeps the page in phase 1 with its
    // reason, as a refused key does.
    virel::log_error("The local source cannot be restored: {}", e.what());
    refusal_ = e.what();
  }
  result_.store(result);
  listener_.on_local_source_ready();
  preparing_.store(false);
}

void RestoreSession::remove_unpacked_archive() {
  if (source_.archive_folder.empty() || source_.work_folder.empty()) return;
  try {
    const fs::path work = host_file(source_.work_folder);
    if (work.filename() != "pva_restore_tmp") return;
    std::error_code error;
    fs::remove_all(work, error);
    if (error) {
      virel::log_error("Could not remove {}: {}", source_.work_folder, error.message());
    } else {
      virel::log_info("Removed {}", source_.work_folder);
    }
  } catch (const std::exception& e) {
    virel::log_error("Could not remove {}: {}", source_.work_folder, e.what());
  }
}

LocalSourceResult RestoreSession::unpack_archive() {
  const std::string& archive_name = choice_.archive_path;
  fs::path archive;
  fs::path work;
  try {
    const std::string folder = parent_folder(archive_name);
    const std::string work_name = join(folder, "pva_restore_tmp");
    source_.archive_folder = folder;
    source_.work_folder = work_name;
    source_.layout_path = join(work_name, "layout.json");
    archive = host_file(archive_name);
    work = host_file(work_name);
    if (!fs::is_regular_file(archive)) throw std::runtime_error("there is no file " + archive_name);
  } catch (const std::exception& e) {
    virel::log_error("Preparing the archive failed: {}", e.what());
    return LocalSourceResult::cannot_open;
  }

  Gate& gate = Gate::process();
  if (!gate.enter(*this)) return LocalSourceResult::stopped;
  struct Leave {
    Gate& gate;
    RestoreSession& session;
    ~Leave() { gate.leave(session); }
  } leave{gate, *this};

  LocalSourceResult result = LocalSourceResult::ready;
  try {
    if (fs::exists(work)) fs::remove_all(work);
    fs::create_directories(work);

    std::string tool;
    if (virel::provision_7zip_tools(tool)) {
      listener_.on_unpack_started();
      if (pause_before_tool_) clock_.sleep_for(std::chrono::seconds(1));
      uint32_t exit_code = 0;
      const std::string output = virel::execute_command(
          nullptr, {tool, "x", archive.string(), "-aoa", "-y", "-o" + work.string()}, exit_code, stop_);
      if (exit_code == static_cast<uint32_t>(platform::kErrorCancelled)) {
        virel::log_info("Unpacking {} was stopped", archive_name);
        result = LocalSourceResult::stopped;
      } else if (exit_code != 0) {
        virel::log_error("7-Zip could not unpack {}: exit code {}", archive_name, exit_code);
        result = seven_zip_found_archive_damaged(output) ? LocalSourceResult::damaged_archive
                                                         : LocalSourceResult::cannot_open;
      }
    } else {
      auto context = std::make_shared<virel::ZipDecompressCtx>();
      context->buffer_size = extraction_buffer_bytes(available_physical_memory());
      context->cancel_flag = &stop_;
      context->on_progress = [this](const std::shared_ptr<virel::ZipDecompressCtx>& progress) {
        listener_.on_unpack_progress(progress);
      };
      if (!virel::ZipUtils::extract_with_progress(archive, work, context)) {
        // A part of the archive is missing: what was unpacked must not be
        // restored, even when its layout survived.
        virel::log_error("The archive {} could not be unpacked", archive_name);
        result = LocalSourceResult::damaged_archive;
      } else if (stop_.load()) {
        virel::log_info("Unpacking {} was stopped", archive_name);
        result = LocalSourceResult::stopped;
      }
    }
  } catch (const std::exception& e) {
    virel::log_error("Preparing the archive failed: {}", e.what());
    return LocalSourceResult::cannot_open;
  }
  if (result != LocalSourceResult::ready) {
    // What a failed or stopped unpack left is no backup: nothing may
    // restore from it.
    std::error_code ignored;
    fs::remove_all(work, ignored);
  }
  return result;
}

LocalSourceResult RestoreSession::prepare_source() {
  if (choice_.archive_path.empty()) {
    for (const std::string& name : choice_.files) {
      if (!holds_after_first(name, ".json")) continue;
      source_.layout_path = join(choice_.folder, name);
      break;
    }
    source_.work_folder = choice_.folder;
  } else if (const LocalSourceResult unpacked = unpack_archive(); unpacked != LocalSourceResult::ready) {
    if (unpacked != LocalSourceResult::stopped) virel::log_error("processPVAFile failed");
    return unpacked;
  }

  const std::string text = read_text(source_.layout_path);
  const nlohmann::json document = nlohmann::json::parse(text);
  virel::StorageLayout layout;
  from_json(document, layout);
  // The plans name the images after each volume's id.
  if (const virel::StorageDiskVolume* odd = virel::volume_without_path(layout)) {
    throw std::invalid_argument("the layout's volume id \"" + odd->id.substr(0, 80) + "\" is not a volume path");
  }
  if (choice_.archive_path.empty()) {
    std::vector<std::string> images;
    for (const std::string& name : choice_.files) {
      if (holds_after_first(name, ".vhdx")) images.push_back(name);
    }
    layout.keep_partitions(images);
  }
  const bool usable = !layout.physical_disks.empty() && !layout.volumes.empty();

  virel::DeviceInfo& device = source_.device;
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
  virel::PlanJob& point = source_.point;
  point.id = "0";
  point.completed = std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch()).count();
  point.uploadedFiles = 1;
  point.layout = std::move(layout);
  virel::PlanRevision file;
  file.name = "local";
  source_.files.files = {file};

  source_.division_uid = document.is_object() ? document.value("divisionUid", std::string()) : std::string();
  source_.node_id = document.is_object() ? document.value("nodeId", int64_t{0}) : 0;
  device.divisionUid = source_.division_uid;
  device.nodeId = source_.node_id;
  if (source_.division_uid.empty()) virel::log_warning("DivisionUUid is empty, will not be able to submit log files");
  return usable ? LocalSourceResult::ready : LocalSourceResult::no_backup_files;
}

} // namespace vrui::workflows
