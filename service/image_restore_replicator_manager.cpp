#include "service/image_restore_replicator_manager.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <stdexcept>

#include <fmt/format.h>
#include <grpc/grpc_security.h>
#include <grpc/support/string_util.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/guid.h"
#include "common/logging.h"
#include "common/service_registry.h"
#include "s3/tls_context.h"
#include "service/client_authenticator.h"
#include "service/grpc_errors.h"
#include "service/replicator_settings.h"
#include "service/uuid_generator.h"

namespace virel {
namespace {

// gRPC's own receive limit.
constexpr uint64_t kLibraryReceiveLimit = 4 * 1024 * 1024;

uint64_t configured_receive_limit() { return setting_size(kReplicatorMaxReceiveSizeSetting); }

// gRPC turns a channel's PEM roots into a new trust store at every
// connection: about 25 ms for the host's bundle, most of what a call costs.
// Only its default roots are parsed once per process. So the bundle of the
// process's first manager becomes gRPC's default roots (given once, before
// any channel asks for them), and a channel that trusts exactly that bundle
// asks for the defaults instead of passing it again. Any other bundle goes
// with its channel, as does every bundle when gRPC would take its defaults
// from its own roots-file setting rather than from here.
//
// The bundle gRPC's defaults hold: set once, never freed (gRPC may ask for
// it until the process ends), read without a lock.
std::atomic<const std::string*> g_default_roots{nullptr};

grpc_ssl_roots_override_result give_default_roots(char** pem_root_certs) {
  // gRPC owns the copy and frees it with gpr_free.
  *pem_root_certs = gpr_strdup(g_default_roots.load(std::memory_order_acquire)->c_str());
  return GRPC_SSL_ROOTS_OVERRIDE_OK;
}

void adopt_as_default_roots(const std::string& root_certificates_pem) {
  static std::once_flag once;
  std::call_once(once, [&] {
    const char* roots_file = std::getenv(GRPC_DEFAULT_SSL_ROOTS_FILE_PATH_ENV_VAR);
    if (root_certificates_pem.empty() || (roots_file != nullptr && *roots_file != '\0')) return;
    g_default_roots.store(new std::string(root_certificates_pem), std::memory_order_release);
    grpc_set_ssl_roots_override_callback(&give_default_roots);
  });
}

bool are_default_roots(const std::string& root_certificates_pem) {
  const std::string* roots = g_default_roots.load(std::memory_order_acquire);
  return roots != nullptr && *roots == root_certificates_pem;
}

} // namespace

std::string firmware_uuid_field(const std::string& machine_id) {
  std::string uuid = normalize_guid(machine_id);
  if (uuid == format_guid(GUID{})) return {};
  return uuid;
}

std::string get_machine_uuid(const std::string& firmware_uuid) {
  if (!firmware_uuid.empty()) return firmware_uuid;
  log_warning("Could not obtain an SMBIOS machine UUID; using a temporary UUID until DXT restarts.");
  return generate_uuid();
}

std::string x509_to_pem(X509* certificate) {
  if (certificate == nullptr) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) {
    log_error("Could not write BIO");
    return {};
  }
  std::string pem;
  if (PEM_write_bio_X509(bio, certificate) != 1) {
    log_error("Could not write BIO");
  } else {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    if (size > 0 && data != nullptr) pem.assign(data, static_cast<size_t>(size));
  }
  BIO_free(bio);
  return pem;
}

std::string collect_trusted_root_pem(platform::IWindowsCertStore& store) {
  std::string bundle;
  size_t count = 0;
  if (platform::CertStoreHandle* handle = store.open()) {
    for (const platform::CertificateContext* context = store.next(handle, nullptr); context != nullptr;
         context = store.next(handle, context)) {
      const unsigned char* der = context->encoded.data();
      X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(context->encoded.size()));
      if (certificate == nullptr) continue;
      std::string pem = x509_to_pem(certificate);
      X509_free(certificate);
      if (pem.empty()) continue;
      bundle += pem;
      ++count;
    }
    store.close(handle);
    // Entries that did not decode leave errors queued; they concern no one else.
    ERR_clear_error();
  }
  log_info("{} certificate(s) found in machine's trusted root certificate store", count);
  // The public authorities the service's chain may need beyond the machine's
  // store come as configuration ("tls.extra_ca_file", part of the store), not
  // built in.
  return bundle;
}

std::string collect_trusted_root_pem() {
  platform::WindowsCertStore store = host_root_store();
  return collect_trusted_root_pem(store);
}

std::shared_ptr<grpc::Channel> create_replication_channel(const std::string& target,
                                                          const std::string& root_certificates_pem) {
  log_info("attempting connection to replication server: {}", target);
  grpc::SslCredentialsOptions options;
  // Empty: gRPC's default roots, which are this very bundle.
  if (!are_default_roots(root_certificates_pem)) options.pem_root_certs = root_certificates_pem;
  grpc::ChannelArguments arguments;
  const uint64_t limit = configured_receive_limit();
  if (limit > kLibraryReceiveLimit) {
    // The library takes an int: 2 GiB and more mean "as much as it can".
    arguments.SetMaxReceiveMessageSize(limit > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(limit));
  }
  return grpc::CreateCustomChannel(target, grpc::SslCredentials(options), arguments);
}

ImageRestoreReplicatorManager::ImageRestoreReplicatorManager(std::string machine_uuid,
                                                             std::string root_certificates_pem)
    : machine_uuid_(std::move(machine_uuid)), root_certificates_pem_(std::move(root_certificates_pem)) {
  adopt_as_default_roots(root_certificates_pem_);
}

std::shared_ptr<grpc::Channel> ImageRestoreReplicatorManager::create_channel() const {
  if (server_host.empty()) throw std::runtime_error("server url not provided");
  if (server_port.empty()) throw std::runtime_error("server port not provided");
  static const std::regex kUrlWithScheme(R"((\S+)?://(\S+)(:(\d+))?)");
  if (std::regex_match(server_host, kUrlWithScheme)) {
    log_error("Invalid url passed [ {} ], expected only hostname", server_host);
    throw std::runtime_error("invalid server url provided");
  }
  return create_replication_channel(fmt::format("{}:{}", server_host, server_port), root_certificates_pem_);
}

std::unique_ptr<vrk::Replicator::Stub> ImageRestoreReplicatorManager::create_stub() const {
  return vrk::Replicator::NewStub(create_channel());
}

void ImageRestoreReplicatorManager::authenticate(const std::string& restore_token,
                                                 std::chrono::system_clock::time_point deadline) {
  vrk::AuthenticateImageRestoreToolRequest request;
  request.set_dxq_token(restore_token);
  request.set_machine_id(machine_uuid_);
  vrk::AuthenticateImageRestoreToolResponse response;

  grpc::ClientContext context;
  context.set_deadline(deadline);
  const grpc::Status status = create_stub()->AuthenticateImageRestoreTool(&context, request, &response);
  if (!status.ok()) throw authentication_error("server authentication failed: " + status.error_message());

  log_info("successfully authenticated with replication server: {}:{}", server_host, server_port);
  session_token_ = response.session_token();
}

std::string ImageRestoreReplicatorManager::session_token(
    const std::string& restore_token, std::optional<std::chrono::system_clock::time_point> sign_in_deadline) {
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!sign_in_deadline) {
    lock.lock();
  } else if (!lock.try_lock_until(*sign_in_deadline)) {
    throw authentication_error("server authentication failed: deadline passed while waiting for another sign-in");
  }
  if (!session_token_) {
    authenticate(restore_token, sign_in_deadline.value_or(std::chrono::system_clock::now() +
                                                          std::chrono::seconds(replicator_deadline_seconds())));
  }
  return *session_token_;
}

std::shared_ptr<grpc::CallCredentials> ImageRestoreReplicatorManager::create_credentials(
    const std::string& restore_token, std::optional<std::chrono::system_clock::time_point> sign_in_deadline) {
  // Privacy and integrity (the default level): the token only travels over TLS.
  return grpc::MetadataCredentialsFromPlugin(
      std::make_unique<ClientAuthenticator>(session_token(restore_token, sign_in_deadline)));
}

std::shared_ptr<grpc::CallCredentials> ImageRestoreReplicatorManager::create_session_credentials(
    const std::string& restore_token) {
  std::string token = session_token(restore_token, std::nullopt);
  if (token.empty()) return nullptr;
  return grpc::MetadataCredentialsFromPlugin(std::make_unique<ClientAuthenticator>(std::move(token)));
}

void ImageRestoreReplicatorManager::reset_session(std::optional<std::chrono::system_clock::time_point> deadline) {
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!deadline) {
    lock.lock();
  } else if (!lock.try_lock_until(*deadline)) {
    return;
  }
  session_token_.reset();
}

void register_replicator_manager(const std::string& machine_id) {
  push_service(
      std::make_unique<Initializer<ImageRestoreReplicatorManager>>(std::make_unique<ImageRestoreReplicatorManager>(
          get_machine_uuid(firmware_uuid_field(machine_id)), collect_trusted_root_pem())));
}

} // namespace virel
