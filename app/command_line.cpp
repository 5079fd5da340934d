// The command line of PemvoDxqApp (start-up step 11): the environment
// rewrite, the crash-dump upload, the crash test and the download-thread
// switch.

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_functions.h"
#include "app/env_resource.h"
#include "app/pemvo_dxq_app.h"
#include "app/single_instance.h"
#include "common/logging.h"

namespace virel {
namespace {

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// _wtoi: a text that does not start with a number reads as 0.
long leading_number(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  return end == text.c_str() ? 0 : value;
}

} // namespace

bool PemvoDxqApp::handle_command_line() {
  const std::vector<std::string>& args = options_.arguments;
  if (args.size() <= 1) return true;
  const std::string command = lower_ascii(args[1]);
  const std::string value = args.size() > 2 ? args[2] : std::string();
  log_info("Processing cmd : {}", starts_with(command, "/submitcrashdumps") ? std::string("Admin Tasks") : command);

  if (starts_with(command, "set_agent_env")) {
    log_info("Env url : {}", value);
    nlohmann::json env = nlohmann::json::object();
    env["agent_server_url"] = value;
    if (args.size() >= 4 && starts_with(args[3], "set_grpc_env")) {
      const std::string grpc = args.size() > 4 ? args[4] : std::string();
      log_info("gRPC url : {}", grpc);
      // A copy whose gRPC port is no port would fail at every start; it is
      // not written at all.
      if (!parse_grpc_port(grpc)) {
        log_error("Invalid gRPC url {}: the port must be a number from 1 to 65535, nothing written", grpc);
        return false;
      }
      env["grpc_server_url"] = grpc;
    }
    const std::filesystem::path executable =
        options_.executable_path.empty() ? get_module_file_name() : options_.executable_path;
    (void)rewrite_env_resource(executable, env.dump());
    return false;
  }

  if (starts_with(command, "/submitcrashdumps") && !value.empty()) {
    log_info("Checking for crash dumps and submitting if found");
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(value, error);
    if (!error && status.type() != std::filesystem::file_type::not_found) {
      if (create_single_instance_event(kCrashDumpUploadEventName, /*warn=*/true)) {
        seams_->submit_crash_dumps(*this, value);
      }
    }
    return false;
  }

  if (starts_with(command, "/crashtest")) {
    if (starts_with(command, "/crashtestlarge")) {
      constexpr size_t kLarge = 1073741824;
      log_info("Creating large memory buffer for the large crash test size, {}", kLarge);
      // Kept, so that the dump of the crash is large.
      static volatile char* large = nullptr;
      large = static_cast<char*>(std::malloc(kLarge));
      if (large != nullptr) large[0] = 1;
    }
    log_info("crashtest triggered");
    try {
      flush_log();
    } catch (const std::exception&) {
      // The crash goes ahead whether or not the log reached its file.
    }
    // The crash handler installed with the application object takes it;
    // without one the process dies by the signal.
    std::raise(SIGSEGV);
    return false;
  }

  if (starts_with(command, "/t") && !value.empty()) {
    unsigned hw = options_.hardware_threads ? options_.hardware_threads() : std::thread::hardware_concurrency();
    if (hw == 0) hw = 8;
    const long n = leading_number(value);
    if (n >= 1 && n <= 255) {
      download_thread_override_ = std::max(static_cast<uint32_t>(n), hw);
      if (static_cast<unsigned long>(n) != hw) {
        log_info("Overridden number of download threads to <{}>", download_thread_override_);
      }
    }
  }
  return true;
}

} // namespace virel
