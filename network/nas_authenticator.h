#pragma once
// Signing in to the network share that holds a backup, with the credentials
// of its BackupNetworkStorage record: a temporary connection of the logon
// session to the share (no drive letter), tried with three sets of
// credentials in a fixed order. Networking results are never thrown: each
// is logged as one line from a per-code table (wnet_error_text), and a
// failed attempt also logs the machine's SMB state (nas_diagnostics.h) and
// cancels the connection before the next attempt starts.
//
// The password goes only to the system: log lines say whether one was
// given ("set" or "not set"), never its text or its length.
//
// The share's server is reached on the port of the setting nas.smb_port
// (445 unless the registered Config says otherwise).
//
// Threads: any (the restore plan's runner); no state of its own. The
// connections belong to the current machine (platform::current_machine).

#include <cstdint>
#include <optional>
#include <string>

#include "common/settings.h"

#include "service/repository_models.h"

namespace virel {

// The service interface of the network-share sign-in.
class Authenticator {
public:
  virtual ~Authenticator() = default;
  // True when the share is connected.
  virtual bool authenticate(const BackupNetworkStorage& storage) = 0;
};

class NasAuthenticator final : public Authenticator {
public:
  // Attempt 1 with "domain\user" (or the user alone when the domain is
  // empty) and the password, attempt 2 (only with a domain) with the user
  // alone, attempt 3 with neither user nor password; true at the first that
  // connects. Empty texts are passed as none.
  bool authenticate(const BackupNetworkStorage& storage) override;
};

inline constexpr const virel::Setting& kSmbPortSetting = virel::setting("nas.smb_port");
inline constexpr uint16_t kDefaultSmbPort = kSmbPortSetting.number;
// The setting nas.smb_port: 1 to 65535, else (logged) the default.
uint16_t configured_smb_port();

// One attempt: connects storage.path (cut to its first 1,023 bytes) with
// this user and password; true when the final result is 0.
bool connect_network_storage(const BackupNetworkStorage& storage, const std::optional<std::string>& user,
                             const std::optional<std::string>& password);

// WNetAddConnection2A with its special cases: a credential conflict (1219)
// disconnects the name and tries once more; ERROR_ALREADY_ASSIGNED (85)
// counts as success. The result is logged; a failure other than 67 and 1200
// logs the diagnostics and disconnects. Returns the final result.
int32_t wnet_connect(const std::string& remote_name, const std::optional<std::string>& password,
                     const std::optional<std::string>& user, uint32_t flags);

// Cancels every connection to name, logging each result; a second
// NERR_UseNotFound (2250) ends it silently.
void wnet_disconnect(const std::string& name);

// The log line of one networking result; action fills "unable to {}".
void wnet_error_text(const std::string& action, int32_t code);

} // namespace virel
