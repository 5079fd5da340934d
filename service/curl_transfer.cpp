#include "service/curl_transfer.h"

#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "common/logging.h"

namespace virel {

namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Runs before each TLS connection, after libcurl loaded the system CA bundle
// into the context: adds the extra CA file. A file that does not load is
// logged and left out; verification itself stays as it is.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  const std::string& path = *static_cast<const std::string*>(user);
  if (path.empty()) return CURLE_OK;
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    log_warning("Extra CA file {} does not exist", path);
    return CURLE_OK;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr || X509_STORE_load_file(store, path.c_str()) != 1) {
    char text[256] = {};
    ERR_error_string_n(ERR_peek_last_error(), text, sizeof(text));
    log_error("Invalid CA bundle: {} {}", path, text);
  }
  // Duplicates of certificates already present leave errors queued.
  ERR_clear_error();
  return CURLE_OK;
}

long whole_seconds(std::chrono::milliseconds duration) {
  const long seconds = static_cast<long>((duration.count() + 999) / 1000);
  return seconds < 1 ? 1 : seconds;
}

} // namespace

CurlTransfer::CurlTransfer(const HttpClientSettings& settings, const char* user_agent)
    : extra_ca_file_(settings.extra_ca_file.string()) {
  init_curl_once();
  curl_ = curl_easy_init();
  if (curl_ == nullptr) return;
  for (const std::string& entry : settings.connect_to) connect_to_ = curl_slist_append(connect_to_, entry.c_str());

  bool good = true;
  auto set = [&](CURLoption option, auto value) { good = good && curl_easy_setopt(curl_, option, value) == CURLE_OK; };
  set(CURLOPT_ERRORBUFFER, error_);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_USERAGENT, user_agent);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&extra_ca_file_));
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, whole_seconds(settings.stall_timeout));
  if (connect_to_ != nullptr) set(CURLOPT_CONNECT_TO, connect_to_);
  ok_ = good;
  if (!ok_) log_error("Cannot set up an HTTP transfer: {}", error_text(CURLE_FAILED_INIT));
}

CurlTransfer::~CurlTransfer() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
  curl_slist_free_all(headers_);
  curl_slist_free_all(connect_to_);
}

void CurlTransfer::use_system_proxy() {
  // An unset CURLOPT_NOPROXY lets no_proxy of the environment decide.
  curl_easy_setopt(curl_, CURLOPT_NOPROXY, static_cast<const char*>(nullptr));
}

void CurlTransfer::follow_https_redirects() {
  curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
}

void CurlTransfer::add_header(const std::string& line) { headers_ = curl_slist_append(headers_, line.c_str()); }

CURLcode CurlTransfer::perform() {
  error_[0] = '\0';
  if (headers_ != nullptr) curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
  return curl_easy_perform(curl_);
}

uint32_t CurlTransfer::status() const noexcept {
  long code = 0;
  if (curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code < 0) return 0;
  return static_cast<uint32_t>(code);
}

std::string CurlTransfer::error_text(CURLcode code) const {
  std::string text = fmt::format("curl error {}: {}", static_cast<int>(code), curl_easy_strerror(code));
  if (error_[0] != '\0') text += fmt::format(" ({})", error_);
  return text;
}

} // namespace virel
