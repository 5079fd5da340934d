#pragma once
// The TLS key log: the session secrets of every handshake appended to a file
// in the NSS key-log format, so that a packet capture can be decrypted while
// debugging a connection.
//
// The file holds secrets in clear, so the key log exists only in debug builds
// (NDEBUG not defined) and in builds configured with DXQ_TLS_KEY_LOG=ON; and
// there only when the configuration key "logs.tlskeys.path" names a file.
// Every TLS context it is attached to logs a warning that it is active. The
// file is created owner-only (0600) and appended to, one line per write.
// In a build without it, a set key is reported once as a warning and ignored.
//
// The configuration is read once per process, by the first context built.
// write_tls_key_log_line runs on whatever thread performs a handshake and
// never throws.

#include <filesystem>

#include <openssl/ssl.h>

#include "common/settings.h"

namespace virel {

inline constexpr const Setting& kTlsKeyLogPathSetting = setting("logs.tlskeys.path");

// Whether this build has the key log at all.
bool tls_key_log_available() noexcept;

// Reads "logs.tlskeys.path" (default "") into tls_key_log_path(); true when
// a path is set.
bool read_tls_key_log_path();
const std::filesystem::path& tls_key_log_path();

// The context's key-log callback: appends line and a newline to the file.
// A failed write logs debug "failed logging TLS key data: {}" and is lost.
void write_tls_key_log_line(const SSL* ssl, const char* line) noexcept;

// Takes the once-per-process decision on the first call and, when the key
// log is on (and available), sets write_tls_key_log_line as the context's
// key-log callback and logs the warning.
void attach_tls_key_log(SSL_CTX* context);

// Tests only: forgets the decision and the path, so that the next
// attach_tls_key_log reads the configuration again.
void reset_tls_key_log_for_testing();

} // namespace virel
