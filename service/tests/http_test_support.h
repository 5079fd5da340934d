#pragma once
// Helpers of the HTTP client tests: a private temporary folder, client
// settings that trust the test CA and send localhost:443 to the testbed
// server, recorded progress reports, fixed-seed bodies.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "common/private_folder.h"
#include "service/http_client_settings.h"
#include "service/internet_access.h"
#include "testbed/backup_service/routed_https_server.h"
#include "testbed/tls/test_pki.h"

namespace virel::testing {

using Report = std::pair<PemvoRMM::Common::DownloadStatus, uint32_t>;

class TempFolder {
public:
  TempFolder() {
    std::error_code error;
    folder_ = PrivateFolder::create("dxq-http-", error);
    if (!folder_) throw std::runtime_error("no temporary folder: " + error.message());
  }
  const std::filesystem::path& path() const { return folder_->path(); }
  std::string string() const { return folder_->path().string(); }

private:
  std::optional<PrivateFolder> folder_;
};

// Trusts the test CA; "localhost:443" goes to the server.
inline HttpClientSettings settings_for(const testbed::RoutedHttpsServer& server) {
  HttpClientSettings settings;
  settings.extra_ca_file = testbed::shared_test_pki().ca();
  settings.connect_to = {"localhost:443:127.0.0.1:" + std::to_string(server.port())};
  settings.resources_host = "127.0.0.1:" + std::to_string(server.port());
  return settings;
}

inline std::string random_bytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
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
