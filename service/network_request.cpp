#include "service/network_request.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>

#include "common/logging.h"
#include "service/curl_transfer.h"
#include "service/internet_status_callback.h"
#include "service/running_downloads.h"

namespace virel {

using PemvoRMM::Common::DownloadOptions;
using PemvoRMM::Common::DownloadProgress;
using PemvoRMM::Common::DownloadStatus;
using PemvoRMM::Common::IInternetAccess;

namespace {

constexpr long kBufferSize = 32'768;
constexpr uint64_t kMebibyte = 1'048'576;

bool is_2xx(uint32_t status) { return status >= 200 && status <= 299; }

// Statuses whose body the caller gets to see.
bool is_accepted(uint32_t status) { return is_2xx(status) || status == 400 || status == 404; }

std::string errno_text(int error) { return std::system_category().message(error); }

bool write_all(int fd, const char* data, size_t size, int& error) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// The URL that post and patch send to: https, port 443, the URL's host and
// path with its query. False when the URL does not parse.
bool secure_url(const std::string& url, std::string& target, std::string& host) {
  CURLU* parts = curl_url();
  if (parts == nullptr) return false;
  bool good = curl_url_set(parts, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  char* text = nullptr;
  if (good && curl_url_get(parts, CURLUPART_HOST, &text, 0) == CURLUE_OK) {
    host = text;
    curl_free(text);
  } else {
    good = false;
  }
  good = good && curl_url_set(parts, CURLUPART_SCHEME, "https", 0) == CURLUE_OK &&
         curl_url_set(parts, CURLUPART_PORT, nullptr, 0) == CURLUE_OK &&
         curl_url_set(parts, CURLUPART_USER, nullptr, 0) == CURLUE_OK &&
         curl_url_set(parts, CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK &&
         curl_url_set(parts, CURLUPART_FRAGMENT, nullptr, 0) == CURLUE_OK;
  if (good && curl_url_get(parts, CURLUPART_URL, &text, 0) == CURLUE_OK) {
    target = text;
    curl_free(text);
  } else {
    good = false;
  }
  curl_url_cleanup(parts);
  return good;
}

// Ends the transfer at the first byte of a body nobody reads.
size_t refuse_body(char*, size_t, size_t, void*) { return 0; }

// --- download ---------------------------------------------------------------

struct DownloadState {
  CURL* curl = nullptr;
  const DownloadProgress* progress = nullptr;
  const RunningDownload* running = nullptr;
  std::filesystem::path partial;
  int fd = -1;
  bool started = false;
  bool aborted = false;
  bool refused = false; // a status other than 200: the body is not wanted
  bool open_failed = false;
  int write_error = 0;
  bool progress_failed = false;
  uint64_t total = 0;
  uint64_t reported_mib = 0;

  bool report(DownloadStatus status, uint32_t value) {
    try {
      std::string message;
      (*progress)(message, status, value);
      return true;
    } catch (const std::exception& error) {
      log_error("Download progress report failed: {}", error.what());
    } catch (...) {
      log_error("Download progress report failed");
    }
    progress_failed = true;
    return false;
  }

  // Opens the partial file once a 200 response is known.
  bool open() {
    fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      open_failed = true;
      log_error("Failed to create file {}: {}", partial.string(), errno_text(errno));
      return false;
    }
    started = true;
    return report(DownloadStatus::Started, 0);
  }
};

size_t write_download(char* data, size_t size, size_t count, void* user) {
  DownloadState& state = *static_cast<DownloadState*>(user);
  const size_t bytes = size * count;
  if (state.running->abort_requested()) {
    state.aborted = true;
    return 0;
  }
  if (state.fd < 0) {
    long status = 0;
    curl_easy_getinfo(state.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      state.refused = true;
      return 0;
    }
    if (!state.open()) return 0;
  }
  if (!write_all(state.fd, data, bytes, state.write_error)) {
    log_error("Failed to write file {}: {}", state.partial.string(), errno_text(state.write_error));
    return 0;
  }
  state.total += bytes;
  const uint64_t mib = state.total / kMebibyte;
  if (mib != state.reported_mib) {
    state.reported_mib = mib;
    if (!state.report(DownloadStatus::InProgress, static_cast<uint32_t>(mib))) return 0;
  }
  return bytes;
}

// Called often even while no byte arrives, so that an abort also ends a
// stalled transfer.
int download_activity(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  DownloadState& state = *static_cast<DownloadState*>(user);
  if (state.running->abort_requested()) {
    state.aborted = true;
    return 1;
  }
  return 0;
}

// --- get ---------------------------------------------------------------------

struct BodyState {
  std::string body;
  uint64_t limit = 0;
  bool too_large = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  BodyState& state = *static_cast<BodyState*>(user);
  const size_t bytes = size * count;
  if (state.body.size() + bytes > state.limit) {
    state.too_large = true;
    return 0;
  }
  state.body.append(data, bytes);
  return bytes;
}

} // namespace

NetworkRequest::NetworkRequest() = default;

NetworkRequest::NetworkRequest(HttpClientSettings settings) : settings_(std::move(settings)) {}

HttpClientSettings NetworkRequest::settings() const { return settings_ ? *settings_ : current_http_client_settings(); }

std::shared_ptr<IInternetAccess> NetworkRequest::new_instance() {
  return settings_ ? std::make_shared<NetworkRequest>(*settings_) : std::make_shared<NetworkRequest>();
}

std::unique_ptr<NetworkRequest> make_network_request() { return std::make_unique<NetworkRequest>(); }

bool NetworkRequest::abort_downloads() { return abort_running_downloads(); }

bool NetworkRequest::download(const std::string& url, const std::string& folder, const std::string& file_name) {
  return download(url, folder, file_name, DownloadOptions{-1, {}}, [](std::string&, DownloadStatus, uint32_t) {});
}

bool NetworkRequest::download(const std::string& url, const std::string& folder, const std::string& file_name,
                              DownloadOptions, DownloadProgress progress) {
  // Registered first, so that an abort made from here on reaches this download.
  const RunningDownload running;
  log_info("Downloading file from : {}", url);

  CurlTransfer transfer(settings(), kHttpAgent);
  if (!transfer.ok()) {
    log_error("Failed to open : {}", url);
    status_.set(0);
    return false;
  }
  const std::filesystem::path destination(folder + "/" + file_name);
  DownloadState state;
  state.curl = transfer.handle();
  state.progress = &progress;
  state.running = &running;
  state.partial = destination.string() + ".partial";

  CURL* curl = transfer.handle();
  transfer.use_system_proxy();
  transfer.follow_https_redirects();
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_download);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&state));
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &download_activity);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, static_cast<void*>(&state));
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());

  const CURLcode code = transfer.perform();
  const uint32_t status = transfer.status();
  status_.set(status);
  log_info("Open result : URL : {} Success : {} Status : {}", url, status != 0, status);

  bool good = code == CURLE_OK && status == 200 && !state.aborted;
  // A 200 response without a body writes no byte: the file is made here.
  if (good && state.fd < 0 && !state.open()) good = false;
  if (state.aborted) {
    log_info("Download of {} aborted", file_name);
  } else if (status != 200) {
    log_error("Failed to contact : {} StatusCode : {}", url, status);
    if (code != CURLE_OK && !state.refused) log_error("Download failed: {}", transfer.error_text(code));
  } else if (code != CURLE_OK && state.write_error == 0 && !state.open_failed && !state.progress_failed) {
    log_error("Download of {} failed: {}", file_name, transfer.error_text(code));
  }
  if (state.started) state.report(DownloadStatus::Finished, 100);
  good = good && !state.progress_failed;

  if (state.fd >= 0 && ::close(state.fd) != 0) {
    log_error("Failed to write file {}: {}", state.partial.string(), errno_text(errno));
    good = false;
  }
  std::error_code error;
  if (good) {
    std::filesystem::rename(state.partial, destination, error);
    if (error) {
      log_error("Failed to move {} into place: {}", destination.string(), error.message());
      good = false;
    }
  }
  if (!good && state.started) std::filesystem::remove(state.partial, error);
  return good;
}

bool NetworkRequest::get(const std::string& url, std::string& body, uint32_t flags, uint32_t attempt) {
  const bool hide = (flags & PemvoRMM::Common::hide_url) != 0;
  const bool silent = (flags & PemvoRMM::Common::silent) != 0;
  const bool plain = !silent && (flags & (PemvoRMM::Common::quiet | PemvoRMM::Common::hide_url)) == 0;
  if (plain) log_info("Performing GET on : {}", url);

  const HttpClientSettings config = settings();
  CurlTransfer transfer(config, kHttpAgent);
  if (!transfer.ok()) {
    if (hide && !silent) {
      log_error("Failed to open the URL");
    } else if (plain) {
      log_error("Failed to open : {}", url);
    }
    status_.set(0);
    body.clear();
    return false;
  }
  CURL* curl = transfer.handle();
  BodyState state;
  state.limit = config.max_body_size;
  transfer.follow_https_redirects();
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(config.max_body_size));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&state));
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  const bool status_events = attempt > 0 && !silent;
  if (status_events) install_internet_status_events(curl);

  const CURLcode code = transfer.perform();
  if (status_events) internet_status_callback(internet_status::request_complete);
  const uint32_t status = transfer.status();
  status_.set(status);
  const bool accepted = is_accepted(status);
  if (code != CURLE_OK && !accepted && !silent)
    log_error("GET Failed to open resource with error {}", transfer.error_text(code));

  if (plain) {
    log_info("Open result : URL : {} Success : {} Status : {}", url, status != 0, status);
  } else if (hide && !silent) {
    log_info("Open result : URL Status : {}", status);
  }

  if (!accepted) {
    if (plain) {
      log_error("Failed to contact : {} StatusCode : {}", url, status);
    } else if (hide && !silent) {
      log_error("Failed to contact : URL, StatusCode : {}", status);
    }
    if (attempt < 1) return get(url, body, flags, 1);
    body.clear();
    return false;
  }
  if (state.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    if (!silent) log_error("GET reply body is larger than {} bytes", config.max_body_size);
    body.clear();
    return false;
  }
  if (code != CURLE_OK) {
    if (!silent) log_error("GET reply body could not be read: {}", transfer.error_text(code));
    body.clear();
    return false;
  }
  body = std::move(state.body);
  return is_2xx(status);
}

bool NetworkRequest::post(const std::string& url, const std::string& body, std::string&, uint32_t flags) {
  status_.set(0);
  const bool hide = (flags & PemvoRMM::Common::hide_url) != 0;
  const bool quiet = (flags & PemvoRMM::Common::quiet) != 0;
  if (!hide && !quiet) log_info("Performing POST on: {}", url);

  CurlTransfer transfer(settings(), kHttpAgent);
  if (!transfer.ok()) {
    if (hide) {
      log_error("failed to InternetOpen the url {}", transfer.error_text(CURLE_FAILED_INIT));
    } else if (!quiet) {
      log_error("failed to InternetOpen : {} {}", url, transfer.error_text(CURLE_FAILED_INIT));
    }
    return false;
  }
  std::string target;
  std::string host;
  if (!secure_url(url, target, host)) {
    if (!quiet) log_error("failed to InternetConnect {} {}", host, "the URL does not parse");
    return false;
  }
  CURL* curl = transfer.handle();
  transfer.add_header("Content-Type: application/json");
  transfer.add_header("Accept: */*");
  transfer.add_header("Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &refuse_body);

  const CURLcode code = transfer.perform();
  const uint32_t status = transfer.status();
  if (status == 0) {
    if (!quiet) log_error("failed to HttpSendRequest {}", transfer.error_text(code));
    return false;
  }
  status_.set(status);
  log_info("status: {}", status);
  return status == 200 || status == 201 || status == 202 || status == 204;
}

bool NetworkRequest::patch(const std::string& url) {
  status_.set(0);
  std::string target;
  std::string host;
  const bool parsed = secure_url(url, target, host);
  log_info("Performing PATCH on: {}", host);

  CurlTransfer transfer(settings(), kHttpAgent);
  if (!transfer.ok()) {
    log_error("failed to InternetOpen : {} {}", host, transfer.error_text(CURLE_FAILED_INIT));
    return false;
  }
  if (!parsed) {
    log_error("failed to InternetConnect {} {}", host, "the URL does not parse");
    return false;
  }
  CURL* curl = transfer.handle();
  transfer.add_header("Accept:");
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PATCH");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &refuse_body);

  const CURLcode code = transfer.perform();
  const uint32_t status = transfer.status();
  if (status == 0) {
    log_error("failed to HttpSendRequest {}", transfer.error_text(code));
    return false;
  }
  status_.set(status);
  log_info("status: {}", status);
  return status == 204;
}

} // namespace virel
