/*
 * Builds the TLS client context for the storage connections and logs how certificate checks turn
 * out. make_tls_client_context first fixes the protocol and verification rules, then fills the
 * trust store from the library's default paths, the root store handed in and the extra CA file, in
 * that order. Failures of the required library steps throw, while trouble with the added
 * certificates is logged or skipped. OpenSSL queues its errors per thread, so the steps that add
 * certificates also clear out what they leave queued.
 */
#include "s3/tls_context.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "common/logging.h"
#include "s3/tls_key_log.h"

namespace virel {

namespace ssl = boost::asio::ssl;

namespace {

constexpr int kMinimumProtocol = TLS1_2_VERSION;

// X509_NAME_oneline into a 256-byte buffer: at most 255 characters.
std::string one_line(const X509_NAME* name) {
  // OpenSSL writes into this buffer instead of allocating one, so nothing has to be freed. A null
  // name or a failed conversion gives an empty string.
  char buffer[256] = {};
  if (name == nullptr || X509_NAME_oneline(name, buffer, sizeof(buffer)) == nullptr) return {};
  return buffer;
}

void drain_openssl_errors() {
  // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, which ends the
  // loop.
  while (const unsigned long code = ERR_get_error()) {
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof(text));
    log_error("OpenSSL error: {}", text);
  }
}

void load_extra_ca_file(ssl::context& context, const std::filesystem::path& path) {
  const std::string name = path.string();
  log_info("Loading additional certificates into SSL context from: {}", name);
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  if (store == nullptr) {
    log_error("SSL cert store is null");
  } else {
    try {
      // The log shows how much the store grew, not how many certificates the file holds: a file of
      // 3 with 1 already trusted logs 2.
      const size_t before = trust_store_object_count(context);
      context.load_verify_file(name);
      log_info("Certs added: {}", trust_store_object_count(context) - before);
    } catch (const boost::system::system_error& error) {
      log_error("Invalid CA bundle: {}", error.what());
      // The rest of the queue belongs to the same failure.
      ERR_clear_error();
      return;
    }
  }
  drain_openssl_errors();
}

} // namespace

size_t trust_store_object_count(ssl::context& context) {
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  if (store == nullptr) return 0;
  // The object list belongs to the store and can grow while another thread adds to it, so it is
  // counted under the store's lock.
  X509_STORE_lock(store);
  const int count = sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
  X509_STORE_unlock(store);
  // OpenSSL reports -1 for a missing list; cast directly, that would become a huge size.
  return count > 0 ? static_cast<size_t>(count) : 0;
}

platform::WindowsCertStore host_root_store() {
  std::vector<std::filesystem::path> files;
  const char* bundle = std::getenv(X509_get_default_cert_file_env());
  // A variable that is set but empty counts as unset. The bundle is always the first entry, and
  // the extra file follows only when configured.
  files.emplace_back(bundle != nullptr && *bundle != '\0' ? bundle : X509_get_default_cert_file());
  const std::string extra = setting_text(kExtraCaFileSetting);
  if (!extra.empty()) files.emplace_back(extra);
  return platform::WindowsCertStore(std::move(files));
}

void add_windows_root_certificates(ssl::context& context, platform::IWindowsCertStore& store) noexcept {
  platform::CertStoreHandle* handle = store.open();
  if (handle == nullptr) return;
  if (X509_STORE* trust = SSL_CTX_get_cert_store(context.native_handle())) {
    for (const platform::CertificateContext* certificate = store.next(handle, nullptr); certificate != nullptr;
         certificate = store.next(handle, certificate)) {
      // d2i_X509 advances the pointer it is given past the parsed bytes, so it works on this local
      // copy.
      const unsigned char* der = certificate->encoded.data();
      X509* decoded = d2i_X509(nullptr, &der, static_cast<long>(certificate->encoded.size()));
      if (decoded == nullptr) continue;
      X509_STORE_add_cert(trust, decoded); // a duplicate is no error
      // The trust store holds its own reference to a certificate it accepts, so ours is dropped
      // whether or not the add succeeded.
      X509_free(decoded);
    }
    // Duplicates and undecodable entries leave errors queued; they are no
    // failure of anything that follows.
    ERR_clear_error();
  }
  // Also reached when the context has no trust store, so a handle that was opened is closed on
  // each path.
  store.close(handle);
}

ssl::context make_tls_client_context(const std::filesystem::path& extra_ca_path,
                                     platform::IWindowsCertStore& root_store) {
  ssl::context context(ssl::context::tls_client); // throws naming "context"
  if (SSL_CTX_set_min_proto_version(context.native_handle(), kMinimumProtocol) != 1) {
    // The call can fail without queuing an error. Code 0 would read as success in the exception,
    // so invalid_argument is used then.
    const unsigned long code = ERR_get_error();
    const boost::system::error_code error =
        code != 0 ? boost::system::error_code(static_cast<int>(code), boost::asio::error::get_ssl_category())
                  : boost::system::error_code(boost::asio::error::invalid_argument);
    throw boost::system::system_error(error, "context");
  }
  context.set_options(ssl::context::no_compression);

  attach_tls_key_log(context.native_handle());

  context.set_verify_mode(ssl::verify_peer);
  context.set_default_verify_paths(); // throws naming "set_default_verify_paths"
  add_windows_root_certificates(context, root_store);

  if (!extra_ca_path.empty() && std::filesystem::exists(extra_ca_path)) load_extra_ca_file(context, extra_ca_path);
  return context;
}

ssl::context make_tls_client_context(const std::filesystem::path& extra_ca_path) {
  // The store only has to live for this call, because the context keeps decoded certificates and
  // no reference to the store.
  platform::WindowsCertStore store = host_root_store();
  return make_tls_client_context(extra_ca_path, store);
}

bool log_verify_result(bool preverified, ssl::verify_context& context) {
  X509_STORE_CTX* native = context.native_handle();
  // Null when the result belongs to no single certificate; the subject then keeps its placeholder
  // text.
  X509* certificate = X509_STORE_CTX_get_current_cert(native);
  std::string subject = "(no cert specified)";
  if (certificate != nullptr) subject = one_line(X509_get_subject_name(certificate));
  if (preverified) {
    log_debug("verified certificate for `{}`", subject);
    return true;
  }
  const int error = X509_STORE_CTX_get_error(native);
  const int depth = X509_STORE_CTX_get_error_depth(native);
  const char* text = X509_verify_cert_error_string(error);
  if (certificate != nullptr) {
    log_error("failed to verify certificate for `{}` (depth {} in the certificate chain): {} - {}", subject, depth,
              error, text);
    if (error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT || error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY) {
      log_error("certificate issuer: {}", one_line(X509_get_issuer_name(certificate)));
    }
  } else {
    log_error("certificate verification error with no current certificate (depth {}): {} - {}", depth, error, text);
  }
  // Returning true here would override the failed check and let the handshake continue.
  return false;
}

} // namespace virel
