#pragma once
// The self-update: the backend names the default build of the tool
// ("/ws/infrastructure/component/BRENNICK_IMAGETOOL_WINDOWS/default-version"
// on the REST host); any other version than the running one, older too, is
// an update (the backend's default may be a rollback). With the user's
// consent the build is downloaded (five attempts), its SHA-256 checked, put
// in place of the running executable (which stays beside it as
// "<name>.old") and started; the caller then ends the process.
//
// The download is written into a fresh private folder beside the
// executable, not under a fixed name in the shared temporary folder: no one
// else can plant or hold the file between the digest check and the start,
// and the final rename stays on one file system. The digest is all the
// checking there is: the service publishes only url, sha256 and md5, over
// verified TLS.
//
// Threads: the calling thread (the user-interface thread) for the whole
// update, downloads included.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/process.h"

namespace PemvoRMM::Common {
class IInternetAccess;
}

namespace virel {

class Clock;
class IBackupRepository;

inline constexpr const char* kImageToolComponentId = "BRENNICK_IMAGETOOL_WINDOWS";

struct Component {
  std::string id;
  std::string url;
  std::string sha256;
  std::string md5; // read, never used
  std::string version;

  // The members of a default-version reply ("url_64", "url_64_sha256",
  // "url_64_md5", "version"; the 32-bit keys when use_64_bit is false). A
  // reply that is no object, lacks "version" or holds a member that is no
  // text leaves the id empty, so the component is not valid.
  static Component from_json(const nlohmann::json& json, const std::string& id, bool use_64_bit);
  // id, url, version and sha256 all present (logged).
  bool IsValid() const;
};

// The default version of the component at base_url ("https://host"); an
// empty component when the request fails or the body is empty. A body that
// is no JSON throws nlohmann::json::parse_error.
Component get_update_component(const std::string& base_url, PemvoRMM::Common::IInternetAccess& http_client);

// The file's SHA-256 equals the component's, letter case aside (logged).
bool validate_update_sha256(const Component& component, const std::filesystem::path& file_path);

// What the user is asked and shown; the application binds it to its
// message boxes, tests to a scripted responder.
class UpdatePrompts {
public:
  virtual ~UpdatePrompts() = default;
  // A warning with Yes and No; true for Yes.
  virtual bool ask_yes_no(const std::u16string& text) = 0;
  // An error box with a text of the string tables (3225, 3226, 3227).
  virtual void show_error_string(uint32_t string_id) = 0;
  // An error box with a text of its own.
  virtual void show_error(const std::u16string& text) = 0;
};

// True after telling the user when the launch failed: every start error of
// the new build counts (not only a few of the system's codes), so a failed
// start never ends the process with nothing started.
bool report_update_launch(const LaunchResult& result, UpdatePrompts& prompts);

struct UpdateContext {
  // The network utility's connection flag; asked every 100 ms for at most
  // 10 s. Empty: connected.
  std::function<bool()> is_connected;
  // The REST server host (without scheme); empty: no update.
  std::string agent_host;
  std::string running_version;
  // A fresh HTTP client for the update's requests.
  std::function<std::shared_ptr<PemvoRMM::Common::IInternetAccess>()> make_client;
  UpdatePrompts* prompts = nullptr;
  // The upgrade-failure signal goes through it; may be null.
  IBackupRepository* repository = nullptr;
  std::function<std::string()> division_uid;
  std::function<void()> close_splash;
  // Releases the single-instance lock, so that the new build can take it.
  std::function<void()> release_single_instance;
  // The running executable.
  std::filesystem::path executable;
  // Starts the new build; empty: launch_process without arguments.
  std::function<LaunchResult(const std::filesystem::path&)> launch;
  // The waits for the network; null: the system clock.
  Clock* clock = nullptr;
};

// True when a new build was started and the caller must end the process.
bool check_for_update(const UpdateContext& context);

} // namespace virel
