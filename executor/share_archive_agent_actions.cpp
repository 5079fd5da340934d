// The operations around the image copy: the share sign-in, the packing of
// a finished download, and the preparation of the restored system's agent.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/digest.h"
#include "common/guid.h"
#include "common/log_archive.h"
#include "common/logging.h"
#include "common/process.h"
#include "common/seven_zip_tools.h"
#include "common/service_registry.h"
#include "common/text.h"
#include "common/time_text.h"
#include "common/zip_utils.h"
#include "executor/packing_progress.h"
#include "executor/windows_action_executor.h"
#include "network/nas_authenticator.h"
#include "platform/machine.h"
#include "platform/win_error.h"

namespace ImageRestoreLib {

namespace {

namespace fs = std::filesystem;

constexpr int32_t kErrorShareSignIn = 315;
const char* const kPackedFiles = "^.*\\.(json|vhdx)$";

// The host file behind a path of the machine's (a download folder on
// "D:\..."); a path no volume holds is used as it is.
fs::path host_path(const std::u16string& path) {
  const std::string text = virel::to_utf8(path);
  std::string resolved;
  return platform::current_machine()->resolve_windows_path(text, resolved) == 0 ? fs::path(resolved) : fs::path(text);
}

// A file the packing is to remove once the archive holds it, and its last
// write as the packing found it.
struct PackedFile {
  std::string name;
  fs::file_time_type written;
};

// The folder's own files that packing removes once the archive holds them.
std::vector<PackedFile> packed_files(const fs::path& folder) {
  std::vector<PackedFile> files;
  const std::regex pattern(kPackedFiles, std::regex::ECMAScript | std::regex::icase);
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code unread;
    const fs::file_time_type written = it->last_write_time(unread);
    if (it->is_regular_file(error) && !unread && std::regex_match(name, pattern)) files.push_back({name, written});
  }
  return files;
}

// Of the files found before packing, those nobody wrote to since: what the
// archive holds as it is on disk.
std::vector<std::string> unchanged_names(const fs::path& folder, const std::vector<PackedFile>& files) {
  std::vector<std::string> names;
  for (const PackedFile& file : files) {
    std::error_code error;
    const fs::file_time_type written = fs::last_write_time(folder / file.name, error);
    if (!error && written == file.written) {
      names.push_back(file.name);
    } else {
      virel::log_warning("{} changed while it was packed; it is kept", file.name);
    }
  }
  return names;
}

// A name of its own beside the archive for the packing to write: never an
// existing file (7-Zip would add to it) and never the download's working
// folder "<name>.tmp".
fs::path fresh_packing_path(const fs::path& archive) {
  for (;;) {
    const fs::path candidate =
        archive.parent_path() / fmt::format(".{}.{}.partial", archive.filename().string(),
                                            virel::format_guid(virel::random_guid()).substr(1, 8));
    std::error_code error;
    if (!fs::exists(candidate, error)) return candidate;
  }
}

int64_t ticks_since_1970(virel::Clock::WallTime time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() / 100;
}

std::string lower_bytes(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// What a text-mode stream of the agent's own platform stores for these
// bytes: every line feed as carriage return and line feed.
std::string text_mode(const std::string& bytes) {
  std::string stored;
  for (char c : bytes) {
    if (c == '\n') stored.push_back('\r');
    stored.push_back(c);
  }
  return stored;
}

} // namespace

ActionResult WindowsActionExecutor::authorize_nas(ImageRestoreObserver, const AuthorizeNASAction& action) {
  const virel::BackupNetworkStorage storage{action.path, action.username, action.password, action.domain};
  // Filed before the sign-in, so that a failed one is on record too.
  auto record = std::make_shared<ActionExecutionInfo>(action.id, ImageRestoreActionType::AuthorizeNAS, 0);
  store_execution_info(record);
  virel::NasAuthenticator fallback;
  virel::Authenticator* authenticator =
      virel::has_service<virel::Authenticator>() ? virel::get_service<virel::Authenticator>() : &fallback;
  if (authenticator != nullptr && authenticator->authenticate(storage)) {
    record->generic_result = 1;
    virel::log_info("authenticated against NAS");
    return ActionResult(true, ImageRestoreError());
  }
  virel::log_error("Failed to authenticate user: {} domain: {} against {} allow failures {}", action.username,
                   action.domain, action.path, action.allow_failures);
  return ActionResult(action.allow_failures,
                      ImageRestoreError(kErrorShareSignIn, "Failed to authenticate with given credentials.", true));
}

ActionResult WindowsActionExecutor::compress_folder(ImageRestoreObserver progress,
                                                    const CompressFolderAction& const_action) {
  // The dispatcher hands over the plan's own action; its counter is the
  // figure the plan document keeps.
  auto& action = const_cast<CompressFolderAction&>(const_action);
  const fs::path folder = host_path(action.folder);
  const fs::path archive = host_path(action.output_folder) / action.zip_name;
  std::atomic<bool> stop{false};
  auto report = [&] {
    progress(action, ImageRestoreStep::ActionInProcess, ImageRestoreError(), std::string(), stop, nullptr);
  };
  const std::vector<PackedFile> files = packed_files(folder);
  const fs::path packing = fresh_packing_path(archive);
  std::error_code ignored;

  bool packed = false;
  std::string tool;
  if (virel::provision_7zip_tools(tool)) {
    report();
    PackingProgress figures(clock_);
    uint32_t exit_code = 0;
    const std::vector<std::string> command = {
        tool, "a", "-t7z", "-bsp1", "-y", packing.string(), (folder / "*").string()};
    virel::log_info("attempting: {}", fmt::join(command, " "));
    const std::string output = virel::execute_command(
        [&](const std::string&) {
          if (const auto figure = figures.on_output()) {
            action.state.bytes_written = *figure;
            report();
          }
        },
        command, exit_code);
    if (exit_code == 0) {
      // A tool that said it was done has still to show an archive that reads
      // back whole before anything it packed is deleted.
      uint32_t test_code = 0;
      const std::string test_output = virel::execute_shell_command({tool, "t", packing.string()}, test_code);
      packed = test_code == 0;
      if (!packed) virel::log_error("archive test failed ({}): {}", test_code, test_output);
    } else {
      virel::log_error("7-Zip exited with {}: {}", exit_code, output);
    }
    action.state.bytes_written = PackingProgress::finished();
    report();
  } else {
    report();
    packed = virel::ZipUtils::compress(packing, folder, [&](double) { report(); });
  }

  if (packed) {
    fs::rename(packing, archive, ignored);
    if (ignored) {
      virel::log_error("unable to move the archive into place: {}", ignored.message());
      packed = false;
    }
  }
  if (!packed) {
    fs::remove(packing, ignored);
    virel::log_error("Uknown error attempting to create archive. The downloaded files are kept in {}", folder.string());
    return ActionResult(false,
                        ImageRestoreError(platform::kErrorInternalError, "Uknown error attempting to create archive."));
  }
  try {
    // The download's last file was written moments ago, most often in this
    // very second, which a cut-off of now keeps (it counts whole seconds):
    // the cut-off is the next second, and only files unchanged since the
    // packing found them are named.
    constexpr int64_t kTicksPerSecond = 10'000'000;
    const int64_t next_second = (ticks_since_1970(clock_.wall_now()) / kTicksPerSecond + 1) * kTicksPerSecond;
    virel::remove_old_files(boost::filesystem::path(folder.string()), unchanged_names(folder, files), kPackedFiles,
                            next_second);
  } catch (const boost::filesystem::filesystem_error& error) {
    virel::log_error("unable to remove the packed files: {}", error.what());
  }
  if (fs::is_empty(folder, ignored) && !ignored) fs::remove(folder, ignored);
  return ActionResult(true, ImageRestoreError());
}

ActionResult WindowsActionExecutor::configure_agent(ImageRestoreObserver, const ConfigurePemvoAgentAction& action) {
  const auto machine = platform::current_machine();
  auto is_folder = [&](const std::string& path) {
    platform::FileKind kind = platform::FileKind::missing;
    return machine->volume_file_status(path, kind) == 0 && kind == platform::FileKind::folder;
  };
  std::string volume;
  if (!action.windows_create_volume_action_id.empty()) {
    if (auto creation = windows_volume_creation(action.windows_create_volume_action_id)) {
      volume = creation->create_volume_id;
    }
  }
  if (volume.empty()) {
    virel::log_info("look for Pemvo agent program data folder on created volumes ...");
    for (const auto& [id, record] : execution_info()) {
      if (record == nullptr || record->type != ImageRestoreActionType::CreateVolume) continue;
      const auto creation = std::dynamic_pointer_cast<const CreateVolumeActionExecutionInfo>(record);
      if (creation == nullptr || creation->create_volume_id.empty()) continue;
      if (is_folder(fmt::format("{}\\ProgramData\\PemvoRMMAgent", creation->create_volume_id))) {
        volume = creation->create_volume_id;
        break;
      }
    }
  }
  // Without a volume the folders would name the running system's own.
  if (volume.empty()) {
    virel::log_info("no Windows volume found");
    return ActionResult(true, ImageRestoreError());
  }
  const std::string agent = fmt::format("{}\\ProgramData\\PemvoRMMAgent", volume);
  const std::string database = fmt::format("{}\\ProgramData\\Brennick", volume);
  if (is_folder(agent)) {
    virel::log_info("create ForceDataResubmit file to force Pemvo agent  to resubmit all dataspecs after reboot...");
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch()).count();
    if (int32_t error =
            machine->write_volume_file(agent + "\\.forcedataresubmit", virel::format_utc_time(now, false))) {
      virel::log_error_code(error, "failed to write {}\\.forcedataresubmit", agent);
    }
    if (action.re_register_agent) {
      virel::log_info("create RegisterFlag file to force Pemvo agent to re-register after reboot...");
      const std::string digest = virel::calc_sha256_string(lower_bytes(action.machine_uuid));
      if (int32_t error = machine->write_volume_file(agent + "\\.registerflag", text_mode(digest))) {
        virel::log_error_code(error, "failed to write {}\\.registerflag", agent);
      }
    }
  }
  if (is_folder(database)) {
    virel::log_info("removing local VR DB, agent will rebuild from what is on server");
    const int32_t error = machine->remove_volume_file(database + "\\brennick.db");
    if (error != 0 && error != platform::kErrorFileNotFound) {
      virel::log_error("failed to remove brennick.db from [ {}, {} ]", database, virel::win_error_text(error));
    }
  }
  return ActionResult(true, ImageRestoreError());
}

} // namespace ImageRestoreLib
