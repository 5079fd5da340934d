/*
 * Runs TLS handshakes against a local test server and checks which ones the client context
 * accepts. A fake root store hands out chosen DER blobs, so a test decides which authorities count
 * besides the default locations, and the handshake helper turns the outcome into an error code.
 * Other checks read settings back from OpenSSL, count the objects in the trust store, or search
 * the captured log. Settings from YAML reach the context through a registered Config service,
 * which must be in place before the context is made. The key-log tests also reset the key log
 * before they build a context.
 */
#include "s3/tls_context.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "common/config.h"
#include "common/service_registry.h"
#include "common/tests/log_capture.h"
#include "s3/tls_key_log.h"
#include "testbed/tls/test_pki.h"
#include "testbed/tls/tls_test_server.h"

namespace virel {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using testbed::shared_test_pki;
using testbed::TlsTestServer;
using testbed::TlsTestServerOptions;

// The name most handshakes ask for. The good server certificate covers it by a wildcard that
// stands for the single label `bucket`.
constexpr const char* kBucketHost = "bucket.s3.us-east-1.amazonaws.com";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, not as an error.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Searching resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// A root store holding exactly the given DER blobs.
class ListedCertStore final : public platform::IWindowsCertStore {
public:
  // The blobs are stored without being decoded, so a test can list bytes that are no certificate.
  // With `opens` false the store acts like one that cannot be opened.
  explicit ListedCertStore(std::vector<std::vector<uint8_t>> certificates, bool opens = true) : opens_(opens) {
    for (auto& der : certificates) store_.certificates.push_back({std::move(der)});
  }
  // The handle is just the address of `store_`; the other methods ignore it and use the member
  // directly. Null reports that opening failed.
  platform::CertStoreHandle* open() override {
    return opens_ ? reinterpret_cast<platform::CertStoreHandle*>(&store_) : nullptr;
  }
  // Continues from the entry returned last, so `previous` must be null or a pointer this store
  // gave out. With two entries, null yields entry 0, entry 0 yields entry 1, and entry 1 gives
  // index 2, which is past the end and returns null.
  const platform::CertificateContext* next(platform::CertStoreHandle*,
                                           const platform::CertificateContext* previous) override {
    const size_t index = previous == nullptr ? 0 : static_cast<size_t>(previous - store_.certificates.data()) + 1;
    return index < store_.certificates.size() ? &store_.certificates[index] : nullptr;
  }
  void close(platform::CertStoreHandle*) override { ++closes; }

  // Lets a test check that an opened store is closed exactly once and that one which failed to
  // open is not closed at all.
  int closes = 0;

private:
  // The vector does not change after construction. That keeps the pointers from next() valid and
  // lets pointer subtraction give an index.
  struct {
    std::vector<platform::CertificateContext> certificates;
  } store_;
  bool opens_;
};

// at(0) throws if the PEM file yields no certificate, so a broken fixture stops the test instead
// of passing an empty blob on.
std::vector<uint8_t> test_ca_der() { return platform::pem_certificates(read_text(shared_test_pki().ca())).at(0); }

// A context trusting only the default locations, plus the test CA when asked.
ssl::context context_trusting_test_ca(bool trust_test_ca) {
  // The store lists nothing, so the test CA can only come in through the extra file.
  ListedCertStore none({});
  return make_tls_client_context(trust_test_ca ? shared_test_pki().ca() : std::filesystem::path(), none);
}

// One client handshake with the server as host; the error is the outcome.
boost::system::error_code handshake(ssl::context& context, uint16_t port, const std::string& host,
                                    bool log_chain = false) {
  asio::io_context io;
  ssl::stream<asio::ip::tcp::socket> stream(io, context);
  // This overload of connect throws, so a failed TCP connection cannot be mistaken for a refused
  // TLS handshake.
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  // The two calls do different jobs. This one only tells the server which name is wanted;
  // SSL_set1_host makes OpenSSL compare the certificate with that name. Without the second, a
  // trusted certificate for another host would pass. Both must come before the handshake.
  SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
  SSL_set1_host(stream.native_handle(), host.c_str());
  if (log_chain) stream.set_verify_callback(&log_verify_result);
  boost::system::error_code error;
  stream.handshake(ssl::stream_base::client, error);
  if (!error) {
    // The result is already settled by now, so an error while closing, such as the peer hanging up
    // first, must not replace it.
    boost::system::error_code ignored;
    stream.shutdown(ignored);
  }
  return error;
}

// The key must belong to the first certificate of `chain`. The other options keep their defaults.
TlsTestServerOptions serving(const std::filesystem::path& chain, const std::filesystem::path& key) {
  TlsTestServerOptions options;
  options.certificate_chain = chain;
  options.private_key = key;
  return options;
}

TlsTestServerOptions good_server() { return serving(shared_test_pki().server_chain(), shared_test_pki().server_key()); }

// Registers a Config service holding yaml for the test's life.
class ScopedConfig {
public:
  // The new stack level comes first, so that destroy_stack() in the destructor takes this service
  // down again. The YAML is loaded before the Config is handed over, because the move leaves
  // `config` empty.
  explicit ScopedConfig(const std::string& yaml) {
    push_stack();
    auto config = std::make_unique<Config>(false);
    config->load_yaml(yaml);
    push_service(std::make_unique<Initializer<Config>>(std::move(config)));
  }
  ~ScopedConfig() { destroy_stack(); }
};

TEST(TlsClientContext, RequiresTls12AndAlwaysVerifiesThePeer) {
  ssl::context context = context_trusting_test_ca(true);
  SSL_CTX* native = context.native_handle();
  // These getters show what the context holds; the handshakes below show that the version limit
  // takes effect.
  EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION);
  EXPECT_NE(SSL_CTX_get_options(native) & SSL_OP_NO_COMPRESSION, 0u);
  EXPECT_EQ(SSL_CTX_get_verify_mode(native), SSL_VERIFY_PEER);

  // A server that offers at most TLS 1.1 is refused; one that stops at 1.2 is
  // fine.
  TlsTestServerOptions old_server = good_server();
  // Only the version differs from the good server, so a refusal cannot be blamed on the
  // certificate.
  old_server.max_protocol_version = TLS1_1_VERSION;
  TlsTestServer tls11(old_server);
  // handshake() returns an error code, so EXPECT_TRUE means refused and EXPECT_FALSE means
  // accepted, here and in the tests below.
  EXPECT_TRUE(handshake(context, tls11.port(), kBucketHost));

  TlsTestServerOptions tls12_server = good_server();
  tls12_server.max_protocol_version = TLS1_2_VERSION;
  TlsTestServer tls12(tls12_server);
  EXPECT_FALSE(handshake(context, tls12.port(), kBucketHost));
}

TEST(TlsClientContext, HandshakeSucceedsOnlyForATrustedValidCertificateOfTheHost) {
  const testbed::TestPki& pki = shared_test_pki();
  struct Case {
    const char* name;
    std::filesystem::path chain;
    std::filesystem::path key;
    std::string host;
    bool succeeds;
  };
  // The localhost case sends the leaf alone, which is enough because the client already holds the
  // CA that issued it. `a.b.s3.us-east-1.amazonaws.com` fails because a wildcard matches `bucket`
  // but not the two labels `a.b`.
  const std::vector<Case> cases = {
      {"good, virtual host", pki.server_chain(), pki.server_key(), kBucketHost, true},
      {"good, Wasabi host", pki.server_chain(), pki.server_key(), "b.s3.eu-central-1.wasabisys.com", true},
      {"good, localhost", pki.server_certificate(), pki.server_key(), "localhost", true},
      {"good, name not in the certificate", pki.server_chain(), pki.server_key(), "bucket.example.org", false},
      {"good, wildcard spans one label only", pki.server_chain(), pki.server_key(), "a.b.s3.us-east-1.amazonaws.com",
       false},
      {"untrusted CA, leaf only", pki.untrusted_certificate(), pki.untrusted_key(), kBucketHost, false},
      {"wrong host", pki.wrong_host_certificate(), pki.wrong_host_key(), kBucketHost, false},
      {"expired", pki.expired_certificate(), pki.expired_key(), kBucketHost, false},
  };
  ssl::context context = context_trusting_test_ca(true);
  for (const Case& c : cases) {
    TlsTestServer server(serving(c.chain, c.key));
    const boost::system::error_code error = handshake(context, server.port(), c.host);
    EXPECT_EQ(!error, c.succeeds) << c.name << ": " << error.message();
    if (error) {
      // A refusal has to come from the TLS layer. A dropped connection would carry another
      // category and say nothing about the certificate.
      EXPECT_EQ(&error.category(), &asio::error::get_ssl_category()) << c.name;
    }
  }
}

TEST(TlsClientContext, TrustComesFromTheRootStoreOrTheExtraFile) {
  TlsTestServer server(good_server());
  {
    // The baseline: with neither source the handshake fails, so the successes below are due to the
    // source each block adds.
    ListedCertStore none({});
    ssl::context context = make_tls_client_context({}, none);
    EXPECT_TRUE(handshake(context, server.port(), kBucketHost)) << "the system bundle does not know the test CA";
  }
  {
    ListedCertStore root({test_ca_der()});
    ssl::context context = make_tls_client_context({}, root);
    EXPECT_FALSE(handshake(context, server.port(), kBucketHost));
    // The store is already closed once when the context is returned.
    EXPECT_EQ(root.closes, 1);
  }
  {
    // The host's store: the system bundle plus the file of tls.extra_ca_file.
    ScopedConfig config(std::string("tls:\n  extra_ca_file: ") + shared_test_pki().ca().string() + "\n");
    // This overload takes no path, so the Config service has to be registered when it runs.
    ssl::context context = make_tls_client_context({});
    EXPECT_FALSE(handshake(context, server.port(), kBucketHost));
  }
  {
    ListedCertStore none({});
    ssl::context context = make_tls_client_context(shared_test_pki().ca(), none);
    EXPECT_FALSE(handshake(context, server.port(), kBucketHost));
  }
}

TEST(TlsClientContext, RootCertificatesSkipWhatDoesNotDecodeAndIgnoreDuplicates) {
  ListedCertStore none({});
  ssl::context context = make_tls_client_context({}, none);
  // The default locations differ between machines, so the test compares against this count and not
  // a fixed number.
  const size_t base = trust_store_object_count(context);
  ASSERT_GT(base, 0u) << "the default locations hold the system bundle";

  // One blob that does not decode and the same CA twice: the first is skipped and the repeat adds
  // nothing, so the count grows by 1, not 3. The bad blob comes first to show that the walk goes
  // on after it.
  ListedCertStore root({{0x30, 0x03, 0x02, 0x01}, test_ca_der(), test_ca_der()});
  add_windows_root_certificates(context, root);
  EXPECT_EQ(trust_store_object_count(context), base + 1);
  EXPECT_EQ(root.closes, 1);

  // No handle was obtained, so nothing is added and close() must not be called.
  ListedCertStore closed({test_ca_der()}, /*opens=*/false);
  ssl::context other = make_tls_client_context({}, none);
  add_windows_root_certificates(other, closed);
  EXPECT_EQ(trust_store_object_count(other), base);
  EXPECT_EQ(closed.closes, 0);
}

TEST(TlsClientContext, ExtraCaFile) {
  const testbed::TestPki& pki = shared_test_pki();
  const std::filesystem::path not_pem = pki.folder / "not-a-bundle.pem";
  // The temporary stream closes at the end of this statement, so the whole text is on disk before
  // a context loads it. The markers are right but the body is not, which gives a file that opens
  // and then fails to parse.
  std::ofstream(not_pem) << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  // Each text in `logged` must appear in the log and none in `not_logged` may.
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::vector<std::string> logged;
    std::vector<std::string> not_logged;
    bool root_has_test_ca = false;
  };
  // A missing file is passed over silently, while one that does not parse is reported. In the last
  // case the root store has already supplied the CA, so the file adds 0 certificates.
  const std::vector<Case> cases = {
      {"missing", pki.folder / "missing.pem", {}, {"Loading additional certificates", "Invalid CA bundle"}},
      {"not PEM",
       not_pem,
       {"Loading additional certificates into SSL context from: " + not_pem.string(), "Invalid CA bundle: "},
       {"Certs added"}},
      {"two new certificates", pki.both_cas(), {"Certs added: 2"}, {"Invalid CA bundle"}},
      {"one already trusted", pki.ca(), {"Certs added: 0"}, {"Invalid CA bundle"}, true},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps one case's lines from satisfying the next.
    testing::LogCapture log;
    ListedCertStore root(c.root_has_test_ca ? std::vector<std::vector<uint8_t>>{test_ca_der()}
                                            : std::vector<std::vector<uint8_t>>{});
    ssl::context context = make_tls_client_context(c.path, root);
    const std::string text = log.text();
    for (const std::string& line : c.logged) EXPECT_NE(text.find(line), std::string::npos) << c.name << ": " << line;
    for (const std::string& line : c.not_logged)
      EXPECT_EQ(text.find(line), std::string::npos) << c.name << ": " << line;
  }
}

TEST(TlsClientContext, VerificationLogNamesEachCertificateAndTheMissingIssuer) {
  const testbed::TestPki& pki = shared_test_pki();
  ssl::context context = context_trusting_test_ca(true);
  {
    testing::LogCapture log;
    TlsTestServer server(good_server());
    ASSERT_FALSE(handshake(context, server.port(), kBucketHost, /*log_chain=*/true));
    const std::string text = log.text();
    // One line for the root and one for the leaf. The exact count also rules out a certificate
    // being reported twice.
    EXPECT_EQ(count_of(text, "verified certificate for `"), 2u) << text;
    EXPECT_NE(text.find("verified certificate for `/O=DXQ Test/CN=DXQ Test Root CA`"), std::string::npos) << text;
    EXPECT_NE(text.find("verified certificate for `/O=DXQ Test/CN=localhost`"), std::string::npos) << text;
  }
  {
    testing::LogCapture log;
    TlsTestServer server(serving(pki.untrusted_certificate(), pki.untrusted_key()));
    ASSERT_TRUE(handshake(context, server.port(), kBucketHost, true));
    const std::string text = log.text();
    // Depth 0 is the server's own certificate. Its issuer is neither sent nor trusted, so OpenSSL
    // reports error 20, and the log then names the issuer that was needed.
    EXPECT_NE(text.find("failed to verify certificate for `/O=DXQ Test/CN=localhost` (depth 0 in the certificate "
                        "chain): 20 - unable to get local issuer certificate"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("certificate issuer: /O=DXQ Test/CN=DXQ Untrusted CA"), std::string::npos) << text;
  }
  {
    testing::LogCapture log;
    TlsTestServer server(serving(pki.wrong_host_certificate(), pki.wrong_host_key()));
    ASSERT_TRUE(handshake(context, server.port(), kBucketHost, true));
    const std::string text = log.text();
    EXPECT_NE(text.find("failed to verify certificate for `/O=DXQ Test/CN=wrong-host.invalid` (depth 0 in the "
                        "certificate chain): 62 - hostname mismatch"),
              std::string::npos)
        << text;
    // The chain itself is fine here and only the name is wrong, so an issuer line would mislead.
    EXPECT_EQ(text.find("certificate issuer:"), std::string::npos) << text;
  }
  {
    // Without the callback the same failure is silent.
    testing::LogCapture log;
    TlsTestServer server(serving(pki.untrusted_certificate(), pki.untrusted_key()));
    ASSERT_TRUE(handshake(context, server.port(), kBucketHost, false));
    // The word occurs in each of the messages checked above, so its absence covers them together.
    EXPECT_EQ(log.text().find("certificate"), std::string::npos) << log.text();
  }
}

// The key log writes secrets in clear: only debug builds (or builds with
// DXQ_TLS_KEY_LOG) have it, and it warns whenever it is attached.
TEST(TlsKeyLog, WritesSecretsOnlyWhereTheBuildHasItAndWarns) {
  const std::filesystem::path file = shared_test_pki().folder / "keys.log";
  // A file left from an earlier run would spoil both the content check and the check that no file
  // exists.
  std::filesystem::remove(file);
  ScopedConfig config(std::string("logs:\n  tlskeys:\n    path: ") + file.string() + "\n");
  reset_tls_key_log_for_testing();
  testing::LogCapture log;
  ssl::context context = context_trusting_test_ca(true);
  {
    // The server is gone at the end of this block, before the key file is read.
    TlsTestServer server(good_server());
    ASSERT_FALSE(handshake(context, server.port(), kBucketHost));
  }
  if (tls_key_log_available()) {
    EXPECT_NE(log.text().find("TLS key log active"), std::string::npos) << log.text();
    const std::string keys = read_text(file);
    // A TLS 1.3 handshake reports its secrets in NSS key-log lines.
    EXPECT_NE(keys.find("CLIENT_HANDSHAKE_TRAFFIC_SECRET "), std::string::npos) << keys;
    EXPECT_NE(keys.find("CLIENT_TRAFFIC_SECRET_0 "), std::string::npos) << keys;
    // The last line must be ended too, or the next one written would run into it.
    EXPECT_EQ(keys.back(), '\n');
    // The mask keeps the nine read, write and execute bits. Equality then demands mode 0600, so
    // group and others get nothing.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // An unwritable path loses the lines with a debug message each.
    reset_tls_key_log_for_testing();
    // Registered on top of the outer configuration, so the context below sees the path whose
    // folder does not exist.
    ScopedConfig bad(std::string("logs:\n  tlskeys:\n    path: ") +
                     (shared_test_pki().folder / "no/such/dir/k").string() + "\n");
    ssl::context second = context_trusting_test_ca(true);
    TlsTestServer server(good_server());
    // Losing key lines must not fail the connection itself.
    EXPECT_FALSE(handshake(second, server.port(), kBucketHost));
    EXPECT_NE(log.text().find("failed logging TLS key data: "), std::string::npos) << log.text();
  } else {
    // Although a path is configured, such a build creates no file and says why in the log.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_NE(log.text().find("this build has no TLS key log"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("TLS key log active"), std::string::npos);
  }
  // Leaves no key-log state behind for tests that run later.
  reset_tls_key_log_for_testing();
}

TEST(TlsKeyLog, IsOffWithoutAPath) {
  reset_tls_key_log_for_testing();
  testing::LogCapture log;
  ssl::context context = context_trusting_test_ca(true);
  // With no callback set, OpenSSL has nowhere to deliver secrets, so none are written.
  EXPECT_EQ(SSL_CTX_get_keylog_callback(context.native_handle()), nullptr);
  // Both the active and the unavailable message contain these words, so neither may appear when no
  // path is set.
  EXPECT_EQ(log.text().find("key log"), std::string::npos);
}

} // namespace
} // namespace virel
