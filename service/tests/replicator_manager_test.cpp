/*
 * Checks how the replicator manager gets its machine UUID, its trusted root certificates and its
 * gRPC channel. The UUID and root tests call free functions on literal input or on a fake
 * certificate store, and read the captured log for the message that goes with the result. The
 * channel tests set the manager's host and port first, then ask for a channel or stub. The trust
 * tests sign in to a live test server with managers that hold different certificates; since gRPC's
 * default roots belong to the process, the order in which managers are made is part of each test.
 */
#include "service/image_restore_replicator_manager.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "common/tests/log_capture.h"
#include "platform/root_cert_store.h"
#include "service/tests/replicator_test_support.h"
#include "testbed/backup_service/replicator_service.h"
#include "testbed/tls/test_pki.h"

namespace virel {
namespace {

// Binary mode keeps the line ends as they are, so PEM text can be compared byte for byte. A file
// that does not open gives an empty string, not an exception.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Matches the whole text, in lower case and without braces, so a braced firmware UUID can't pass
// for a temporary one.
bool is_temporary_uuid(const std::string& text) {
  static const std::regex kVersion4(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  return std::regex_match(text, kVersion4);
}

TEST(MachineUuid, FirmwareFieldIsBracedLowerCaseOrTemporary) {
  struct Case {
    const char* machine_id;
    const char* uuid; // nullptr: a temporary one
  };
  // The UUID is the second field between semicolons. Braces are added where absent and hex digits
  // are lowered; an empty field, text that is no UUID, the all-zero UUID and a missing field all
  // lead to the temporary UUID and its warning.
  const Case cases[] = {
      {"V5;0A1B2C3D-0000-4E5F-8A9B-00C0FFEE0102;00:11:22:33:44:55", "{0a1b2c3d-0000-4e5f-8a9b-00c0ffee0102}"},
      {"V5;{0a1b2c3d-0000-4e5f-8a9b-00c0ffee0102};", "{0a1b2c3d-0000-4e5f-8a9b-00c0ffee0102}"},
      {"V5;{0A1B2C3D-0000-4E5F-8A9B-00C0FFEE0102};", "{0a1b2c3d-0000-4e5f-8a9b-00c0ffee0102}"},
      {"V5;;00:11:22:33:44:55", nullptr}, // the firmware has none
      {"V5;To be filled by O.E.M.;", nullptr},
      {"V5;00000000-0000-0000-0000-000000000000;", nullptr}, // shared by every such machine
      {"V5", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine_id);
    testing::LogCapture log;
    const std::string uuid = get_machine_uuid(firmware_uuid_field(c.machine_id));
    const bool warned = log.text().find(
                            "Could not obtain an SMBIOS machine UUID; using a temporary UUID until "
                            "DXT restarts.") != std::string::npos;
    if (c.uuid != nullptr) {
      EXPECT_EQ(uuid, c.uuid);
      EXPECT_FALSE(warned);
    } else {
      EXPECT_TRUE(is_temporary_uuid(uuid)) << uuid;
      EXPECT_TRUE(warned);
    }
  }
  // A new start draws a new one.
  EXPECT_NE(get_machine_uuid(""), get_machine_uuid(""));
}

// A store that hands out the given DER blobs.
class ListedStore final : public platform::IWindowsCertStore {
public:
  explicit ListedStore(std::vector<std::vector<uint8_t>> blobs, bool opens = true) : opens_(opens) {
    for (auto& blob : blobs) contexts_.push_back(platform::CertificateContext{std::move(blob)});
  }
  // The handle is only a non-null token made from the store's own address; next and close ignore
  // it.
  platform::CertStoreHandle* open() override {
    return opens_ ? reinterpret_cast<platform::CertStoreHandle*>(this) : nullptr;
  }
  const platform::CertificateContext* next(platform::CertStoreHandle*,
                                           const platform::CertificateContext* previous) override {
    // The index comes from pointer distance, so previous must be a pointer that next returned.
    // That holds because contexts_ does not change after construction. With three blobs, previous
    // at element 1 gives index 2, and previous at element 2 gives index 3, which ends the walk
    // with null.
    size_t index = previous == nullptr ? 0 : static_cast<size_t>(previous - contexts_.data()) + 1;
    return index < contexts_.size() ? &contexts_[index] : nullptr;
  }
  void close(platform::CertStoreHandle*) override { ++closed; }

  // Lets the tests check that an opened store is closed once and that one which failed to open is
  // not closed.
  int closed = 0;

private:
  bool opens_;
  std::vector<platform::CertificateContext> contexts_;
};

std::vector<uint8_t> der_of(const std::filesystem::path& pem_file) {
  auto blobs = platform::pem_certificates(read_text(pem_file));
  // The expected bundle is built from whole files, so a file with several certificates would make
  // the comparison meaningless; it stops the test here.
  if (blobs.size() != 1) throw std::runtime_error("expected one certificate in " + pem_file.string());
  return blobs.front();
}

TEST(TrustedRoots, BundleHoldsEveryDecodableCertificateAsOpensslWritesIt) {
  const testbed::TestPki& pki = testbed::shared_test_pki();
  // The middle blob is no certificate. It has to be skipped without ending the walk: the authority
  // after it still appears, and the log counts 2 of the 3 blobs.
  ListedStore store({der_of(pki.ca()), {0x30, 0x03, 0x01, 0x02, 0x03}, der_of(pki.untrusted_ca())});
  testing::LogCapture log;
  // openssl req wrote both files: the same PEM text as ours.
  EXPECT_EQ(collect_trusted_root_pem(store), read_text(pki.ca()) + read_text(pki.untrusted_ca()));
  EXPECT_EQ(store.closed, 1);
  EXPECT_NE(log.text().find("2 certificate(s) found in machine's trusted root certificate store"), std::string::npos);
}

TEST(TrustedRoots, StoreThatDoesNotOpenGivesNothing) {
  ListedStore store({der_of(testbed::shared_test_pki().ca())}, /*opens=*/false);
  testing::LogCapture log;
  EXPECT_EQ(collect_trusted_root_pem(store), "");
  EXPECT_EQ(store.closed, 0);
  EXPECT_NE(log.text().find("0 certificate(s) found in machine's trusted root certificate store"), std::string::npos);
}

TEST(TrustedRoots, AbsentCertificateHasNoPem) { EXPECT_EQ(x509_to_pem(nullptr), ""); }

TEST(ReplicatorChannel, HostAndPortAreCheckedBeforeAnyTraffic) {
  struct Case {
    const char* host;
    const char* port;
    const char* error; // nullptr: a channel
  };
  // The host is checked before the port, which is why the case with both empty reports the server
  // url.
  const Case cases[] = {
      {"", "443", "server url not provided"},
      {"", "", "server url not provided"},
      {"backup.example", "", "server port not provided"},
      {"https://backup.example", "443", "invalid server url provided"},
      {"://backup.example", "443", "invalid server url provided"},
      {"backup.example", "443", nullptr},
      {"backup.example:8443", "443", nullptr}, // not refused: the target gets two ports
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.port);
    ImageRestoreReplicatorManager manager("{uuid}", "");
    manager.server_host = c.host;
    manager.server_port = c.port;
    testing::LogCapture log;
    if (c.error == nullptr) {
      // Nothing has to listen at the host: a gRPC channel connects lazily, so making one succeeds
      // without a server.
      EXPECT_NE(manager.create_channel(), nullptr);
      EXPECT_NE(log.text().find(std::string("attempting connection to replication server: ") + c.host + ":" + c.port),
                std::string::npos);
      continue;
    }
    try {
      // The refused cases go through create_stub, so the exception must also pass out of the call
      // that builds on the channel.
      manager.create_stub();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.error);
    }
    const bool logged_url = log.text().find(std::string("Invalid url passed [ ") + c.host +
                                            " ], expected only hostname") != std::string::npos;
    // Works in both directions: the hostname hint must be logged for an invalid url and must be
    // absent when the host or port is merely empty.
    EXPECT_EQ(logged_url, std::string(c.error) == "invalid server url provided");
  }
}

// The first manager of a process lends its certificates to gRPC as the
// defaults; every manager's channels must still trust exactly its own. Each
// case below matters as the first in its process (CTest runs every case in a
// process of its own).
class ReplicatorChannelTrust : public ::testing::Test {
protected:
  // The server accepts the token from the start, so a failed sign-in in these tests points to the
  // connection and not to the key.
  ReplicatorChannelTrust() { server.accept_restore_token(testing::kRestoreToken); }

  // The sign-in's status over a channel of the manager.
  grpc::StatusCode sign_in(ImageRestoreReplicatorManager& manager) {
    manager.server_host = "127.0.0.1";
    manager.server_port = std::to_string(server.port());
    vrk::AuthenticateImageRestoreToolRequest request;
    request.set_dxq_token(testing::kRestoreToken);
    vrk::AuthenticateImageRestoreToolResponse response;
    grpc::ClientContext context;
    // Bounds a call that hangs. Running out of time would give DEADLINE_EXCEEDED, which is neither
    // of the codes the tests expect, so it can't be mistaken for a refused certificate.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return manager.create_stub()->AuthenticateImageRestoreTool(&context, request, &response).error_code();
  }

  // A manager that trusts only the authority that did not sign the server.
  static std::unique_ptr<ImageRestoreReplicatorManager> untrusting_manager() {
    return std::make_unique<ImageRestoreReplicatorManager>("{uuid}",
                                                           read_text(testbed::shared_test_pki().untrusted_ca()));
  }

  testbed::ReplicatorTestServer server;
};

TEST_F(ReplicatorChannelTrust, ALaterManagerDoesNotTrustTheFirstOnesCertificates) {
  testing::ReplicatorClient client(server);
  EXPECT_EQ(sign_in(client.manager()), grpc::StatusCode::OK);
  EXPECT_EQ(sign_in(*untrusting_manager()), grpc::StatusCode::UNAVAILABLE);
  // Signing in again with the first manager shows that making the second one did not change what
  // the first trusts.
  EXPECT_EQ(sign_in(client.manager()), grpc::StatusCode::OK);
}

TEST_F(ReplicatorChannelTrust, ALaterManagerTrustsItsOwnCertificates) {
  // The reverse order of the test above: here the certificates that do not fit the server come
  // first in the process, and must neither spread to the later manager nor be replaced by its own.
  const auto first = untrusting_manager();
  EXPECT_EQ(sign_in(*first), grpc::StatusCode::UNAVAILABLE);
  testing::ReplicatorClient client(server);
  EXPECT_EQ(sign_in(client.manager()), grpc::StatusCode::OK);
  EXPECT_EQ(sign_in(*first), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(ReplicatorChannelTrust, GrpcsRootsFileSettingDoesNotReplaceTheCertificates) {
  // Would gRPC's defaults come from this file, the manager's channels
  // would not trust the server.
  ::setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", testbed::shared_test_pki().untrusted_ca().c_str(), 1);
  // The variable has to be set before the manager and its channel exist, or the test would not
  // show that they ignore it.
  testing::ReplicatorClient client(server);
  const grpc::StatusCode code = sign_in(client.manager());
  ::unsetenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH");
  EXPECT_EQ(code, grpc::StatusCode::OK);
}

} // namespace
} // namespace virel
