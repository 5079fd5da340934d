#pragma once
// ImageRestoreReplicatorManager: the tool's client end of the backup
// service's gRPC service vrk.Replicator. It knows the machine UUID this
// machine introduces itself with, the root certificates of the TLS channel,
// the service's host and port, and the session token of the last sign-in.
// Every call builds its own channel and stub from it (create_stub) and its
// own call credentials (create_credentials), which sign in first when no
// session is held; only the session token and the certificates outlive a
// call. The first manager of the process gives its certificates to gRPC as
// the process's default roots, parsed once; its channels then ask for those
// instead of handing gRPC the same text to parse at every connection. This
// needs GRPC_DEFAULT_SSL_ROOTS_FILE_PATH unset (the tool's main removes it);
// with it set, every channel carries its own certificates.
//
// One instance is registered for the process (register_replicator_manager)
// and reached with get_service<ImageRestoreReplicatorManager>().
//
// Threads: any thread may call. The mutex guards the session token, and the
// sign-in runs under it, so that concurrent first calls wait for one sign-in
// and share its token. server_host and server_port are written once at
// start-up, before any call, and read without a lock afterwards; so is clock.
//
// Failures: create_channel and create_stub throw std::runtime_error for a
// missing or malformed host or port (and the parse error of a malformed
// receive-size setting); create_credentials throws authentication_error when
// the sign-in fails (or cannot finish by the caller's deadline), leaving no
// session.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <openssl/types.h>

#include "common/clock.h"
#include "platform/root_cert_store.h"
#include "protocol/brennick.grpc.pb.h"

namespace virel {

class ImageRestoreReplicatorManager {
public:
  // The machine UUID that the sign-in sends and the PEM certificates the
  // channel trusts.
  ImageRestoreReplicatorManager(std::string machine_uuid, std::string root_certificates_pem);
  ImageRestoreReplicatorManager(const ImageRestoreReplicatorManager&) = delete;
  ImageRestoreReplicatorManager& operator=(const ImageRestoreReplicatorManager&) = delete;

  // A TLS channel to "<server_host>:<server_port>". Nothing is sent yet.
  std::shared_ptr<grpc::Channel> create_channel() const;
  std::unique_ptr<vrk::Replicator::Stub> create_stub() const;

  // Call credentials that carry the session token; signs in with
  // restore_token first when no session is held (the token matters only
  // then). The credentials attach only to a secure channel.
  //
  // The sign-in's deadline is the configured call deadline from its start,
  // or sign_in_deadline when given. A given deadline also bounds the wait for
  // another thread's sign-in: when that is still running at the deadline,
  // authentication_error "server authentication failed: deadline passed while
  // waiting for another sign-in" is thrown and the other sign-in goes on.
  std::shared_ptr<grpc::CallCredentials> create_credentials(
      const std::string& restore_token,
      std::optional<std::chrono::system_clock::time_point> sign_in_deadline = std::nullopt);
  // The same, but none when the session holds an empty token: the service
  // signs a key in without giving it a session it will accept, which a
  // page takes for a key used up elsewhere.
  std::shared_ptr<grpc::CallCredentials> create_session_credentials(const std::string& restore_token);
  // Drops the session; the next create_credentials signs in again. With a
  // deadline, gives up at it when another thread's sign-in is still running
  // (that sign-in replaces the session anyway).
  void reset_session(std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt);

  const std::string& machine_uuid() const noexcept { return machine_uuid_; }
  const std::string& root_certificates_pem() const noexcept { return root_certificates_pem_; }

  // Host name without scheme or port, and the port as decimal digits.
  std::string server_host;
  std::string server_port;
  // The steady time of the stream reads' time-outs (replicator_call_runner.h);
  // the calls' deadlines are gRPC's own, on the machine's clock. Set like
  // the host, before any call; it outlives every call.
  Clock* clock = &system_clock();

private:
  // The sign-in; the caller holds mutex_.
  void authenticate(const std::string& restore_token, std::chrono::system_clock::time_point deadline);
  // The session's token, signing in first when there is none; takes mutex_.
  std::string session_token(const std::string& restore_token,
                            std::optional<std::chrono::system_clock::time_point> sign_in_deadline);

  const std::string machine_uuid_;
  const std::string root_certificates_pem_;
  std::optional<std::string> session_token_;
  // Timed, so that a caller with a deadline need not wait out another
  // thread's whole sign-in.
  std::timed_mutex mutex_;
};

// Creates the manager and registers it in the top registration level: its
// machine UUID from machine_id (the network layer's machine identifier,
// which start-up builds; a temporary UUID, with its warning, when that has
// none), the certificates of the host's root store (the system CA bundle and
// the file of "tls.extra_ca_file").
void register_replicator_manager(const std::string& machine_id);

// The firmware UUID field of a machine identifier ("V5;<uuid>;..."), braced
// and lower case; "" when the identifier has none or the field is not a GUID
// (the nil GUID included, which no machine may share with all others).
std::string firmware_uuid_field(const std::string& machine_id);

// firmware_uuid when it is not empty; otherwise a temporary random UUID,
// with the warning that says so.
std::string get_machine_uuid(const std::string& firmware_uuid);

// The PEM text of every certificate of the store that decodes ("{} certificate(s)
// found in machine's trusted root certificate store" logs the count); "" when
// the store does not open. Without an argument: the host's root store.
std::string collect_trusted_root_pem(platform::IWindowsCertStore& store);
std::string collect_trusted_root_pem();

// The certificate in PEM form; "" for null, and after logging "Could not
// write BIO" when the conversion fails.
std::string x509_to_pem(X509* certificate);

// A TLS channel to target that trusts the PEM bundle, with the configured
// receive limit (kReplicatorMaxReceiveSizeSetting) when it is above 4 MiB.
std::shared_ptr<grpc::Channel> create_replication_channel(const std::string& target,
                                                          const std::string& root_certificates_pem);

} // namespace virel
