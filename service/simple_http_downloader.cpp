#include "service/simple_http_downloader.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>
// The library's U() macro would break other headers' templates.
#define _TURN_OFF_PLATFORM_STRING
#include <cpprest/http_client.h>
#include <fmt/format.h>

#include "common/logging.h"

namespace virel {

using PemvoRMM::Common::DownloadOptions;
using PemvoRMM::Common::DownloadProgress;
using PemvoRMM::Common::DownloadStatus;
using PemvoRMM::Common::IInternetAccess;
namespace http = web::http;
namespace client = web::http::client;

namespace {

constexpr size_t kChunkSize = 131'072;

client::http_client_config make_config(const HttpClientSettings& settings, std::chrono::seconds timeout) {
  client::http_client_config config;
  config.set_timeout(timeout);
  config.set_validate_certificates(true);
  config.set_https_to_http_redirects(false);
  config.set_max_redirects(10);
  const std::string extra_ca = settings.extra_ca_file.string();
  config.set_ssl_context_callback([extra_ca](boost::asio::ssl::context& context) {
    // The library has loaded the system CA bundle already.
    std::error_code error;
    if (extra_ca.empty() || !std::filesystem::exists(extra_ca, error)) return;
    boost::system::error_code load_error;
    context.load_verify_file(extra_ca, load_error);
    if (load_error) log_error("Invalid CA bundle: {} {}", extra_ca, load_error.message());
  });
  return config;
}

client::http_client_config default_config(const HttpClientSettings& settings) {
  return make_config(settings, std::chrono::seconds(30));
}

client::http_client_config download_config(const HttpClientSettings& settings) {
  return make_config(settings, std::chrono::seconds(300));
}

// Fills buffer from the body until it is full or the body has ended; the
// number of bytes read (less than the buffer only at the end).
size_t read_chunk(concurrency::streams::streambuf<uint8_t>& body, std::vector<uint8_t>& buffer) {
  size_t filled = 0;
  while (filled < buffer.size()) {
    const size_t got = body.getn(buffer.data() + filled, buffer.size() - filled).get();
    if (got == 0) break;
    filled += got;
  }
  return filled;
}

void report(const DownloadProgress& progress, DownloadStatus status, uint32_t value) {
  std::string message;
  progress(message, status, value);
}

// Copies a 200 response's body into "<path>.partial" and moves it to path;
// sets result only then. Throws std::exception on every failure (the partial
// file is removed first).
void write_response_to_file(http::http_response& response, const DownloadProgress& progress,
                            const std::filesystem::path& path, bool& result) {
  if (response.status_code() != http::status_codes::OK) return;
  const uint64_t length = response.headers().content_length();
  log_info("content length: {}", length);
  report(progress, DownloadStatus::Started, 0);

  const std::filesystem::path partial = path.string() + ".partial";
  std::ofstream file(partial, std::ios::binary | std::ios::out | std::ios::trunc);
  log_info("creating file <{}> ...", path.string());
  if (!file.is_open()) throw std::runtime_error(fmt::format("failed to create file {}", path.string()));
  try {
    concurrency::streams::streambuf<uint8_t> body = response.body().streambuf();
    std::vector<uint8_t> buffer(kChunkSize);
    uint64_t total = 0;
    uint64_t reported = 0;
    for (size_t got = read_chunk(body, buffer); got > 0; got = read_chunk(body, buffer)) {
      file.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(got));
      if (!file) throw std::runtime_error(fmt::format("failed to write file {}", partial.string()));
      total += got;
      const uint64_t value = length > 0 ? total * 100 / length : total;
      if (value != reported) {
        report(progress, DownloadStatus::InProgress, static_cast<uint32_t>(value));
        reported = value;
      }
    }
    // Throws when the body did not arrive whole.
    response.content_ready().get();
    if (length > 0 && total != length) {
      throw std::runtime_error(fmt::format("body ended after {} of {} bytes", total, length));
    }
    file.close();
    if (!file) throw std::runtime_error(fmt::format("failed to write file {}", partial.string()));
    std::filesystem::rename(partial, path);
  } catch (...) {
    file.close();
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    throw;
  }
  result = true;
}

} // namespace

SimpleHttpDownloader::SimpleHttpDownloader() = default;

SimpleHttpDownloader::SimpleHttpDownloader(HttpClientSettings settings) : settings_(std::move(settings)) {}

HttpClientSettings SimpleHttpDownloader::settings() const {
  return settings_ ? *settings_ : current_http_client_settings();
}

std::shared_ptr<IInternetAccess> SimpleHttpDownloader::new_instance() {
  return settings_ ? std::make_shared<SimpleHttpDownloader>(*settings_) : std::make_shared<SimpleHttpDownloader>();
}

bool SimpleHttpDownloader::download(const std::string& url, const std::string& folder, const std::string& file_name) {
  return download(url, folder, file_name, DownloadOptions{-1, {}}, [](std::string&, DownloadStatus, uint32_t) {});
}

bool SimpleHttpDownloader::download(const std::string& url, const std::string& folder, const std::string& file_name,
                                    DownloadOptions, DownloadProgress progress) {
  bool result = false;
  try {
    log_info("Downloading file from : {}", url);
    const std::filesystem::path path = std::filesystem::path(folder) / std::filesystem::path(file_name);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);

    client::http_client http_client(web::uri(url), download_config(settings()));
    http::http_response response = http_client.request(http::methods::GET).get();
    write_response_to_file(response, progress, path, result);

    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    if (error) {
      // There is no file to give the size of: the line cannot be written.
      log_detail::print_fallback(log_detail::fallback_prefix(SeverityLevel::error), "Downloaded {} - size {}");
    } else {
      log_error("Downloaded {} - size {}", file_name, size);
    }
  } catch (const std::exception& error) {
    log_error("failed to perform get request. {}", error.what());
  }
  return result;
}

bool SimpleHttpDownloader::get(const std::string& url, std::string& body, uint32_t, uint32_t) {
  bool result = false;
  try {
    client::http_client http_client(web::uri(url), default_config(settings()));
    http::http_response response = http_client.request(http::methods::GET, "", std::string()).get();
    const uint32_t status = response.status_code();
    status_.set(status);
    if (status == http::status_codes::OK) {
      std::string text = response.extract_utf8string(true).get();
      body = std::move(text);
      result = true;
    }
  } catch (const std::exception& error) {
    log_error("failed to perform get request. {}", error.what());
  }
  return result;
}

bool SimpleHttpDownloader::post(const std::string& url, const std::string& body, std::string& response_out, uint32_t) {
  bool result = false;
  try {
    client::http_client http_client(web::uri(url), default_config(settings()));
    http::http_request request(http::methods::POST);
    request.set_body(body, "text/plain; charset=utf-8");
    http::http_response response = http_client.request(request).get();
    const uint32_t status = response.status_code();
    status_.set(status);
    if (status == http::status_codes::OK) {
      std::string text = response.extract_utf8string(true).get();
      response_out = std::move(text);
      result = true;
    }
  } catch (const std::exception&) {
    log_error("failed to perform post get request.");
  }
  return result;
}

bool SimpleHttpDownloader::patch(const std::string& url) {
  bool result = false;
  try {
    client::http_client http_client(web::uri(url), default_config(settings()));
    http::http_response response = http_client.request(http::methods::PATCH, "", std::string()).get();
    const uint32_t status = response.status_code();
    status_.set(status);
    result = status == http::status_codes::OK || status == http::status_codes::NoContent;
    log_info("status: {}", status);
  } catch (const std::exception& error) {
    log_error("failed to perform get request. {}", error.what());
  }
  return result;
}

bool check_internet_connection(const HttpClientSettings& settings) {
  SimpleHttpDownloader downloader(settings);
  std::string body;
  const bool connected = downloader.get("https://" + settings.resources_host + kConnectionTestPath, body, 0, 0);
  if (connected) log_info("verified that agent is connected to internet");
  return connected;
}

bool check_internet_connection() { return check_internet_connection(current_http_client_settings()); }

} // namespace virel
