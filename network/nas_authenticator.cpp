/*
 * Connects to a share by trying sets of credentials in turn and stopping at the first success.
 * Each attempt goes through connect_network_storage to wnet_connect, which asks the current
 * machine for the connection, repeats the request once after a credential conflict, and cleans up
 * after most failures. The final code of a connect is logged by wnet_error_text; callers see a
 * bool or that code.
 */
#include "network/nas_authenticator.h"

#include <fmt/format.h>

#include "common/logging.h"
#include "network/nas_diagnostics.h"
#include "platform/machine.h"
#include "platform/shares.h"

namespace virel {
namespace {

// The network resource's remote name lives in a buffer of 1,024 bytes.
constexpr size_t kRemoteNameBytes = 1023;

// To the system a missing user or password means the default one, while an empty password is a
// value of its own.
std::optional<std::string> unless_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

} // namespace

uint16_t configured_smb_port() {
  const uint64_t port = setting_int(kSmbPortSetting);
  // Checked before the cast, which would otherwise turn 65537 into port 1.
  if (port == 0 || port > 65535) {
    log_warning("{} = {} is out of range, using {}", kSmbPortSetting.key, port, kDefaultSmbPort);
    return kDefaultSmbPort;
  }
  return static_cast<uint16_t>(port);
}

bool NasAuthenticator::authenticate(const BackupNetworkStorage& storage) {
  std::string user = storage.username;
  if (!storage.domain.empty()) {
    // Domain "CORP" and user "bob" give "CORP\bob". With an empty username the text is still
    // "CORP\", so it is not passed as none.
    user = fmt::format("{}\\{}", storage.domain, storage.username);
  } else {
    log_info("domain empty, only using username");
  }
  if (connect_network_storage(storage, unless_empty(user), unless_empty(storage.password))) return true;
  if (!storage.domain.empty()) {
    log_info("trying again without the domain name");
    if (connect_network_storage(storage, unless_empty(storage.username), unless_empty(storage.password))) return true;
  }
  log_info("trying again with no username or password");
  return connect_network_storage(storage, std::nullopt, std::nullopt);
}

bool connect_network_storage(const BackupNetworkStorage& storage, const std::optional<std::string>& user,
                             const std::optional<std::string>& password) {
  const std::string remote_name = storage.path.substr(0, kRemoteNameBytes);
  // Whether a password was given, never its text or length: the length
  // alone narrows a short password down for whoever reads the log.
  log_info("connecting to network storage: [{}] [{}] [{}]", storage.path, user ? *user : "username not specified",
           password ? "set" : "not set");
  return wnet_connect(remote_name, password, user, platform::kConnectTemporary) == 0;
}

int32_t wnet_connect(const std::string& remote_name, const std::optional<std::string>& password,
                     const std::optional<std::string>& user, uint32_t flags) {
  platform::ShareConnectRequest request;
  request.remote_name = remote_name;
  request.password = password;
  request.user = user;
  request.flags = flags;
  request.port = configured_smb_port();
  const auto machine = platform::current_machine();

  int32_t result = machine->add_share_connection(request);
  // The system refuses a second set of credentials for a server that is already connected under
  // another, so the old connection is cancelled before the same request is repeated. A second
  // conflict is not repeated; it is handled as a failure below.
  if (result == platform::kErrorSessionCredentialConflict) {
    log_error_code(result, "error connecting to `{}`:", remote_name);
    wnet_disconnect(remote_name);
    result = machine->add_share_connection(request);
  } else if (result == platform::kErrorAlreadyAssigned) {
    log_info("already connected to {}, treating as success", remote_name);
    // Set before the logging and the failure check, so that neither of them sees an error.
    result = 0;
  }
  wnet_error_text(fmt::format("connect to `{}`", remote_name), result);
  // Codes 67 and 1200 say that the name itself is not usable, so the long network walk and the
  // disconnect are skipped. The diagnostics run before the disconnect and so show the connections
  // as the failure left them.
  if (result != 0 && result != platform::kErrorBadNetName && result != platform::kErrorBadDevice) {
    log_nas_diagnostics(remote_name);
    wnet_disconnect(remote_name);
  }
  return result;
}

void wnet_disconnect(const std::string& name) {
  log_info("attempt to disconnect from {}", name);
  const auto machine = platform::current_machine();
  const std::string action = fmt::format("disconnect from `{}`", name);
  int32_t result = machine->cancel_share_connection(name, 0, false);
  wnet_error_text(action, result);
  // Repeats until a cancel fails, since several connections may exist to one name. Two connections
  // give 0, 0, 2250: both successes are logged, the closing 2250 is not. When the first call
  // fails, the loop is not entered.
  while (result == 0) {
    result = machine->cancel_share_connection(name, 0, false);
    if (result == platform::kNerrUseNotFound) break;
    wnet_error_text(action, result);
  }
}

void wnet_error_text(const std::string& action, int32_t code) {
  switch (code) {
    case 0: log_info("{} succeeded", action); return;
    case 5: log_error("unable to {}: access denied", action); return;
    case 67: log_error("unable to {}: network name cannot be found", action); return;
    case 86:
    case 1326:
      log_error_code(code, "unable to {}:logon failure because of an unknown user name or a bad password:", action);
      return;
    case 1200: log_error("unable to {}: invalid network resource", action); return;
    case 1203: log_error("unable to {}: no network provider accepted the given network path", action); return;
    case 1206: log_error("unable to {}: incorrect user profile format", action); return;
    // This code says only that the network provider has an error of its own, so the provider's
    // code and text are fetched with a second call.
    case 1208: {
      platform::ExtendedNetworkError extended;
      if (int32_t failed = platform::current_machine()->get_last_network_error(extended)) {
        log_error_code(failed, "unable to {}: unable to retrieve extended network error information:", action);
      } else {
        log_error("unable to {}: network error: [{:#x}] {}", action, extended.code, extended.text.substr(0, 259));
      }
      return;
    }
    case 1222: log_error("unable to {}: the network is unavailable", action); return;
    case 2250: log_error("unable to {}: system not currently connected to the specified device", action); return;
    case 2401: log_error("unable to {}: there are open files", action); return;
    case 2404: log_error("unable to {}: device in use by an active process and cannot be disconnected", action); return;
    default: log_error_code(code, "unable to {}:", action); return;
  }
}

} // namespace virel
