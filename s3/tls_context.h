#pragma once
// The TLS client context that every object-storage connection of the pool
// shares, and the trust it carries.
//
// The context negotiates TLS 1.2 or later, never compresses, and always
// verifies the peer: a certificate chain that does not lead to a trusted
// anchor fails the handshake. There is no switch that turns verification off.
// Trust anchors: the TLS library's default locations (the system CA bundle),
// the machine's root store (platform/root_cert_store.h; on this host the
// system CA bundle plus the optional file of "tls.extra_ca_file"), and an
// optional extra CA file given by the caller.
//
// A context is built on one thread and then only read; connections are made
// from it on any thread. log_verify_result runs inside a handshake on the
// thread that drives it.

#include <cstddef>
#include <filesystem>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>

#include "common/settings.h"
#include "platform/root_cert_store.h"

namespace virel {

// The setting of the root store's extra CA file (PEM); "" = none.
inline constexpr const Setting& kExtraCaFileSetting = setting("tls.extra_ca_file");

// Builds the context. extra_ca_path, when not empty and naming an existing
// file-system entry, is loaded as PEM verification locations; a file that
// cannot be loaded is logged ("Invalid CA bundle: {}") and ignored.
// Throws boost::system::system_error naming "context" or
// "set_default_verify_paths" when the library fails those steps, and
// std::filesystem::filesystem_error when the existence test of extra_ca_path
// fails for another reason than absence.
boost::asio::ssl::context make_tls_client_context(const std::filesystem::path& extra_ca_path,
                                                  platform::IWindowsCertStore& root_store);
// The same with host_root_store().
boost::asio::ssl::context make_tls_client_context(const std::filesystem::path& extra_ca_path);

// The host's root store: the system CA bundle ($SSL_CERT_FILE, else the TLS
// library's default file) and the file that "tls.extra_ca_file" names.
platform::WindowsCertStore host_root_store();

// Adds the store's certificates to the context's trust store. A store that
// does not open, and certificates that do not decode, are skipped; a
// duplicate is no error. Never throws.
void add_windows_root_certificates(boost::asio::ssl::context& context, platform::IWindowsCertStore& store) noexcept;

// Verification callback of a connection's first handshake with a host: logs
// each certificate of the chain ("verified certificate for `{}`", or the
// failure with its depth and error, and for a missing issuer the issuer's
// name) and returns preverified unchanged.
bool log_verify_result(bool preverified, boost::asio::ssl::verify_context& context);

// Number of objects (certificates and revocation lists) in the context's
// trust store; 0 when it has none.
size_t trust_store_object_count(boost::asio::ssl::context& context);

} // namespace virel
