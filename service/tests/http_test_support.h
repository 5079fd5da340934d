#pragma once
// Helpers of the HTTP client tests: client settings that trust the test CA
// and send localhost:443 to the testbed server, the fixture and the server
// certificates both clients are tested with, recorded progress reports;
// temporary folders and fixed-seed bodies come from test_files.h.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "common/tests/test_files.h"
#include "service/http_client_settings.h"
#include "service/internet_access.h"
#include "testbed/backup_service/routed_https_server.h"
#include "testbed/tls/test_pki.h"

namespace virel::testing {

using Report = std::pair<PemvoRMM::Common::DownloadStatus, uint32_t>;

// Trusts the test CA; "localhost:443" goes to the server.
inline HttpClientSettings settings_for(const testbed::RoutedHttpsServer& server) {
  HttpClientSettings settings;
  settings.extra_ca_file = testbed::shared_test_pki().ca();
  settings.connect_to = {"localhost:443:127.0.0.1:" + std::to_string(server.port())};
  settings.resources_host = "127.0.0.1:" + std::to_string(server.port());
  return settings;
}

// A reply of that status with that body and no other header.
inline testbed::RouteReply reply(unsigned status, std::string body = {}) {
  testbed::RouteReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A client of type Client that trusts the test CA, against a fresh server
// (which also listens for plain HTTP), with a temporary folder.
template <typename Client>
class HttpClientTest : public ::testing::Test {
protected:
  HttpClientTest() : server_(testbed::RoutedHttpsServerOptions{{}, {}, true}), client_(settings_for(server_)) {}

  testbed::RoutedHttpsServer server_;
  Client client_;
  TempFolder folder_;
};

// The server certificates a client must refuse, and a client that does not
// trust the test CA (trust_test_ca false), for which the good chain fails too.
struct UnverifiableCertificate {
  const char* name;
  std::filesystem::path chain;
  std::filesystem::path key;
  bool trust_test_ca;
};

inline std::vector<UnverifiableCertificate> unverifiable_certificates() {
  const testbed::TestPki& pki = testbed::shared_test_pki();
  return {
      {"untrusted CA", pki.untrusted_certificate(), pki.untrusted_key(), true},
      {"wrong host", pki.wrong_host_certificate(), pki.wrong_host_key(), true},
      {"expired", pki.expired_certificate(), pki.expired_key(), true},
      {"test CA not trusted", pki.server_chain(), pki.server_key(), false},
  };
}

// The files of a folder, by name.
inline std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

struct ProgressLog {
  std::vector<Report> reports;
  PemvoRMM::Common::DownloadProgress function() {
    return [this](std::string& message, PemvoRMM::Common::DownloadStatus status, uint32_t value) {
      EXPECT_TRUE(message.empty());
      reports.emplace_back(status, value);
    };
  }
};

// Two threads drive one client at once, rounds GETs each: one of found_url
// (answered 200), the other of missing_url (answered 404). Returns what went
// wrong, one line per call: a call whose result or get_status_code was not
// that of its own reply, or a thread whose status was not 0 before its first
// call.
inline std::vector<std::string> shared_client_mix_ups(PemvoRMM::Common::IInternetAccess& client,
                                                      const std::string& found_url, const std::string& missing_url,
                                                      int rounds) {
  std::mutex mutex;
  std::vector<std::string> faults;
  std::latch start(2);
  auto drive = [&](const std::string& url, bool result, uint32_t status) {
    auto fault = [&](std::string line) {
      const std::lock_guard<std::mutex> lock(mutex);
      faults.push_back(url + ": " + std::move(line));
    };
    start.arrive_and_wait();
    if (const uint32_t before = client.get_status_code(); before != 0)
      fault("status " + std::to_string(before) + " before the first call");
    for (int round = 0; round < rounds; ++round) {
      std::string body;
      const bool got = client.get(url, body, PemvoRMM::Common::quiet, 0);
      const uint32_t read = client.get_status_code();
      if (got != result || read != status)
        fault("round " + std::to_string(round) + " gave " + (got ? "true" : "false") + " and status " +
              std::to_string(read));
    }
  };
  std::thread found([&] { drive(found_url, true, 200); });
  std::thread missing([&] { drive(missing_url, false, 404); });
  found.join();
  missing.join();
  return faults;
}

// A loopback port on which nothing listens (bound, then released).
inline uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Sets an environment variable for the helper's life.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

private:
  const char* name_;
  std::optional<std::string> old_;
};

} // namespace virel::testing
