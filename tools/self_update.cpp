/*
 * Checks the server for another version of the tool, downloads it, verifies its SHA-256 and swaps
 * it in for the running executable. check_for_update runs the sequence: wait for a connection,
 * fetch a Component, compare versions, ask the user, download into a staging folder, verify, then
 * hand over to install_and_start. The callbacks and prompts in UpdateContext supply the
 * surroundings, and several of them may be absent. Nothing touches the installed executable until
 * the digest has matched, and a failed swap or launch tries to put the old program back.
 */
#include "tools/self_update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/digest.h"
#include "common/hex_text.h"
#include "common/logging.h"
#include "common/text.h"
#include "common/version_number.h"
#include "service/backup_repository.h"
#include "service/internet_access.h"
#include "tools/crash_upload.h"

namespace virel {
namespace {

namespace fs = std::filesystem;

constexpr int kDownloadAttempts = 5;
// Together with the pause this bounds the wait for a connection: 100 pauses of 100 ms, about 10
// seconds plus the time the checks take.
constexpr int kConnectionChecks = 100;
constexpr std::chrono::milliseconds kConnectionPause{100};
constexpr uint32_t kUnableToLocateUpdate = 3225;
constexpr uint32_t kFailedToDownloadUpdates = 3226;
constexpr uint32_t kUnableToCheckForUpdates = 3227;

// Erases the first match wherever it stands, not just at the start: removing "agent-" turns
// "agent-eu1" into "eu1". Text without a match comes back unchanged, so the second lookup in
// check_for_update then repeats the first.
std::string replace_first(std::string text, std::string_view what) {
  const std::size_t at = text.find(what);
  if (at != std::string::npos) text.erase(at, what.size());
  return text;
}

// The size test must come first, because std::equal with three iterators would read past the end
// of a shorter b. The casts keep negative char values away from toupper, for which they are
// undefined.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// A folder of this user's only, beside the executable, for one update.
fs::path make_staging_folder(const fs::path& executable) {
  // For an executable named dxq the pattern is .dxq.update-XXXXXX. Being beside the executable
  // keeps the download on the same file system in the usual case, which the renames in
  // install_and_start need.
  std::string pattern = (executable.parent_path() / ("." + executable.filename().string() + ".update-XXXXXX")).string();
  // mkdtemp overwrites the six X characters in place, so it gets a writable, NUL-terminated copy;
  // pattern keeps the original for the error.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr)
    throw fs::filesystem_error("unable to make the update folder", fs::path(pattern),
                               std::error_code(errno, std::generic_category()));
  return fs::path(buffer.data());
}

void send_upgrade_failure(const UpdateContext& context) {
  // Without a repository the failure is only logged and shown to the user by the caller. A
  // rejected signal is logged and not sent again.
  if (context.repository == nullptr) return;
  const std::string no_data;
  const AgentSignal signal{get_signal_time(),
                           context.division_uid ? context.division_uid() : std::string(),
                           "PemvoDxm upgrade failed",
                           no_data,
                           "RESTORE_TOOL_UPGRADE_FAILED",
                           -1,
                           false};
  const RepositoryStatus status = context.repository->submit_signal(signal);
  if (status.code != 200 && status.code != 201 && status.code != 202)
    log_error("Submission of PemvoDxm upgrade failure signal, failed");
}

LaunchResult launch(const UpdateContext& context, const fs::path& program) {
  // A launch callback in the context replaces launch_process completely. Otherwise the program
  // starts without arguments and its process id is dropped.
  if (context.launch) return context.launch(program);
  uint32_t process_id = 0;
  return launch_process(program, {}, false, process_id, false);
}

// Steps after the digest check; false when nothing was started.
bool install_and_start(const UpdateContext& context, const fs::path& download, const fs::path& staging) {
  UpdatePrompts& prompts = *context.prompts;
  const fs::path& executable = context.executable;
  // Called before either launch below, since the new process starts while this one is still
  // running.
  if (context.release_single_instance) context.release_single_instance();
  log_info("Upgrade located in {}", download.string());
  std::error_code error;
  if (!fs::exists(download, error)) {
    prompts.show_error_string(kUnableToLocateUpdate);
    return false;
  }
  // Private while it was written and checked; a program from now on.
  if (::chmod(download.c_str(), 0755) != 0) throw std::system_error(errno, std::generic_category(), "chmod");
  // For dxq this is dxq.old. symlink_status makes a dangling link at that name count as existing,
  // so it is removed as well.
  const fs::path old = executable.parent_path() / (executable.filename().string() + ".old");
  if (fs::exists(fs::symlink_status(old))) fs::remove(old);
  try {
    // Renaming leaves the running process on its own file, and frees the name for the download.
    // The old program is kept under .old as the copy to return to.
    fs::rename(executable, old);
    try {
      fs::rename(download, executable);
    } catch (const fs::filesystem_error&) {
      // Never leave the tool without its program.
      fs::rename(old, executable, error);
      // The outer handler takes over from here and starts the download from the staging folder
      // instead.
      throw;
    }
    log_info("Attempting to rename and launch : {} : {}", download.string(), executable.string());
    // The download has already been moved out, so only the empty folder goes. The fallback at the
    // end keeps the folder, because the program is run from it.
    fs::remove_all(staging, error);
    const LaunchResult result = launch(context, executable);
    // True means the launch failed and the user has been told.
    if (report_update_launch(result, prompts)) {
      // A build that cannot start would fail every later start too: the
      // running one goes back in its place.
      fs::remove(executable, error);
      // error now holds the outcome of this rename and no longer that of the remove, so the log
      // line below speaks of putting the old program back.
      fs::rename(old, executable, error);
      if (error) log_error("unable to put {} back: {}", executable.string(), error.message());
      return false;
    }
    return true;
  } catch (const fs::filesystem_error& e) {
    log_error("Failed to launch renamed executable, launching temprorary location file instead. ({})", e.what());
    // The negation turns "failure was reported" into "something was started", the meaning of this
    // function's result.
    return !report_update_launch(launch(context, download), prompts);
  }
}

} // namespace

Component Component::from_json(const nlohmann::json& json, const std::string& id, bool use_64_bit) {
  Component component;
  const char* url_key = use_64_bit ? "url_64" : "url_32";
  const char* md5_key = use_64_bit ? "url_64_md5" : "url_32_md5";
  const char* sha_key = use_64_bit ? "url_64_sha256" : "url_32_sha256";
  try {
    // The url and the digests may be absent here and stay empty; IsValid decides later. A value
    // that is not a string throws and ends the parsing.
    if (json.is_object() && json.contains(url_key)) component.url = json.at(url_key).get<std::string>();
    if (json.is_object() && json.contains(md5_key)) component.md5 = json.at(md5_key).get<std::string>();
    if (json.is_object() && json.contains(sha_key)) component.sha256 = json.at(sha_key).get<std::string>();
    // at throws when version is missing or the reply is no object. The id is set last, so a reply
    // that failed at any point leaves it empty and IsValid rejects the component, even if its url
    // was read.
    component.version = json.at("version").get<std::string>();
    component.id = id;
  } catch (const nlohmann::json::exception&) {
    // An incomplete reply: the id stays empty and the component invalid.
  }
  return component;
}

bool Component::IsValid() const {
  // The log shows true for a field that is empty, so a usable component logs false four times. md5
  // is neither logged nor required.
  log_info("Component::IsValid Status: id: [{}], url: [{}], version: [{}], sha256: [{}]", id.empty(), url.empty(),
           version.empty(), sha256.empty());
  return !id.empty() && !url.empty() && !version.empty() && !sha256.empty();
}

Component get_update_component(const std::string& base_url, PemvoRMM::Common::IInternetAccess& http_client) {
  log_info("Retrieving version from URL : {}", base_url);
  const std::string url =
      fmt::format("{}/ws/infrastructure/component/{}/default-version", base_url, kImageToolComponentId);
  std::string body;
  // A failed request and an empty body both give an invalid component, which makes
  // check_for_update try the second host name. A body that is not JSON makes parse throw instead,
  // which ends the whole check.
  if (!http_client.get(url, body, 0, 0) || body.empty()) return {};
  return Component::from_json(nlohmann::json::parse(body), kImageToolComponentId, true);
}

bool validate_update_sha256(const Component& component, const fs::path& file_path) {
  std::error_code error;
  const fs::file_status status = fs::status(file_path, error);
  if (error || status.type() == fs::file_type::not_found) {
    log_error("Downloaded PemvoDxm not found at {}", file_path.string());
    return false;
  }
  const std::string digest = calc_sha256_file(file_path);
  // An empty digest means the file could not be hashed. computed then stays empty and is rejected
  // below, even against an empty expected value.
  std::string computed = digest.empty() ? std::string() : to_hex(digest);
  std::transform(computed.begin(), computed.end(), computed.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Case does not matter: "ab12" matches "AB12". The upper-case form only gives the log lines a
  // uniform look.
  if (!computed.empty() && equal_ignoring_case(computed, component.sha256)) {
    log_info("SHA256 of downloaded PemvoDxm is valid");
    return true;
  }
  log_error("SHA256 of downloaded PemvoDxm does not match, expected [ {} ], computed [ {} ]", component.sha256,
            computed);
  return false;
}

bool report_update_launch(const LaunchResult& result, UpdatePrompts& prompts) {
  // A failure without an error number is given code 1, so that 0 stands only for success: not
  // started with error 0 gives 1, with error 13 gives 13.
  const uint32_t code = result.started ? 0 : (result.error != 0 ? result.error : 1);
  log_info("Shellexecute result : {}", code);
  if (result.started) return false;
  prompts.show_error(to_wstring(
      fmt::format("Failed to download update. Please check your internet connection and try again. Error : {}", code)));
  return true;
}

bool check_for_update(const UpdateContext& context) {
  Clock& clock = context.clock != nullptr ? *context.clock : system_clock();
  // A context without is_connected counts as connected, so the loop never calls an empty function.
  bool connected = !context.is_connected || context.is_connected();
  for (int i = 0; i < kConnectionChecks && !connected; ++i) {
    clock.sleep_for(kConnectionPause);
    connected = context.is_connected();
  }
  log_info("connection status {}", connected);
  if (!connected) {
    log_info("no connection available, connection status: {}", connected);
    return false;
  }
  // Without prompts there is no way to ask or to report, so the check ends silently; the handlers
  // at the end rely on prompts being set.
  if (context.agent_host.empty() || context.prompts == nullptr || !context.make_client) return false;
  const std::string base_url = "https://" + context.agent_host;
  log_info("Current version : {}", context.running_version);
  log_info("Server URL : {}", base_url);

  UpdatePrompts& prompts = *context.prompts;
  try {
    const std::shared_ptr<PemvoRMM::Common::IInternetAccess> client = context.make_client();
    Component component = get_update_component(base_url, *client);
    if (!component.IsValid()) {
      log_error("Unable to retrieve component information. No updates available. trying without agent prefix.");
      component = get_update_component(replace_first(base_url, "agent-"), *client);
      if (!component.IsValid()) return false;
    }
    const VersionNumber running = parse_version(context.running_version);
    const VersionNumber latest = parse_version(component.version);
    log_info("Current Version : {} Latest Version : {}", running, latest);
    // Only equality ends the check: a lower version offered by the server is proposed like a
    // higher one.
    if (running == latest) return false;

    // Closed only once there is something to ask; a check that finds no update leaves the splash
    // alone.
    if (context.close_splash) context.close_splash();
    if (!prompts.ask_yes_no(to_wstring(fmt::format(
            "There is an update available. You are using : {}. Available update is : {}. The application will "
            "restart after the update has been downloaded. All unsaved changes will be lost. Would you like to "
            "install it now?",
            running, latest))))
      return false;

    const fs::path staging = make_staging_folder(context.executable);
    // Keeps the executable's own file name, so the program has its usual name even when it is
    // started from the staging folder.
    const fs::path download = staging / context.executable.filename();
    log_info("Download updates using the following path. Extraction Folder : {}", staging.string());
    bool verified = false;
    for (int attempt = 0; attempt < kDownloadAttempts && !verified; ++attempt) {
      log_info("PemvoDxm Download and validate try [ {} ]", attempt);
      std::error_code error;
      // Clears what the previous attempt left, so that the digest is taken of this attempt's file
      // alone. A failed download uses up one of the five attempts, just like a wrong digest.
      fs::remove(download, error);
      if (!client->download(component.url, staging.string(), download.filename().string())) continue;
      log_info("Downloaded file to {}", download.string());
      verified = validate_update_sha256(component, download);
      if (!verified) log_error("Downloaded DXM failed to validate sha256 hash");
    }
    if (!verified) {
      std::error_code error;
      fs::remove_all(staging, error);
      log_error("Failed to download the update.");
      prompts.show_error_string(kFailedToDownloadUpdates);
      send_upgrade_failure(context);
      return false;
    }
    // True means a new program was started. An exception thrown in there, such as by the chmod,
    // ends in the handlers below.
    return install_and_start(context, download, staging);
  } catch (const std::exception& e) {
    log_error("Unable to connect. Exception {} {}", e.what(), std::strerror(errno));
  } catch (...) {
    log_error("Unable to connect. Unknown exception.");
  }
  // Reached only after an exception; the other outcomes have returned by now.
  prompts.show_error_string(kUnableToCheckForUpdates);
  return false;
}

} // namespace virel
