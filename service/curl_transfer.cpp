#include "service/curl_transfer.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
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

// What a file was when it was read: a store built from it is made again
// once it changes.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, changed{};

  static FileStamp of(const std::string& path) {
    FileStamp stamp;
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return stamp;
    stamp.exists = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modified = st.st_mtim;
    stamp.changed = st.st_ctim;
    return stamp;
  }
  bool operator==(const FileStamp& other) const {
    return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

} // namespace

// The CAs a transfer trusts: libcurl's own CA bundle and folder (the
// system's) and the extra CA file, read into one OpenSSL store that every
// connection with the same extra file shares. libcurl would read the whole
// bundle into a new store for each connection: 25 ms and more of every
// request on this machine.
struct CurlTrustStore {
  CurlTrustStore() = default;
  CurlTrustStore(const CurlTrustStore&) = delete;
  CurlTrustStore& operator=(const CurlTrustStore&) = delete;
  ~CurlTrustStore() {
    if (store != nullptr) X509_STORE_free(store);
  }

  // Null when the system bundle or folder did not load: transfers then let
  // libcurl load them, and fail as it fails.
  X509_STORE* store = nullptr;
  std::string extra_ca_file;
  bool extra_missing = false;
  std::string extra_error; // OpenSSL's reason the extra file did not load
  std::string system_ca_file, system_ca_path;
  FileStamp system_stamp, extra_stamp;
};

namespace {

std::shared_ptr<const CurlTrustStore> build_trust_store(const std::string& system_ca_file,
                                                        const std::string& system_ca_path, const std::string& extra) {
  auto trust = std::make_shared<CurlTrustStore>();
  trust->system_ca_file = system_ca_file;
  trust->system_ca_path = system_ca_path;
  trust->extra_ca_file = extra;
  trust->system_stamp = FileStamp::of(system_ca_file);
  trust->extra_stamp = FileStamp::of(extra);
  X509_STORE* store = X509_STORE_new();
  // As libcurl sets up its own: intermediates of the store may end a chain.
  bool good = store != nullptr && X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN) == 1;
  if (good && !system_ca_file.empty()) good = X509_STORE_load_file(store, system_ca_file.c_str()) == 1;
  if (good && !system_ca_path.empty()) good = X509_STORE_load_path(store, system_ca_path.c_str()) == 1;
  if (!extra.empty()) {
    std::error_code error;
    if (!std::filesystem::exists(extra, error)) {
      trust->extra_missing = true;
    } else if (good && X509_STORE_load_file(store, extra.c_str()) != 1) {
      char text[256] = {};
      ERR_error_string_n(ERR_peek_last_error(), text, sizeof(text));
      trust->extra_error = text;
    }
  }
  // Duplicates of certificates already present leave errors queued.
  ERR_clear_error();
  if (good) {
    trust->store = store;
  } else if (store != nullptr) {
    X509_STORE_free(store);
  }
  return trust;
}

// The store for an extra CA file, made again when a file changed since.
// Transfers keep the store they started with.
std::shared_ptr<const CurlTrustStore> trust_store_for(const std::string& system_ca_file,
                                                      const std::string& system_ca_path, const std::string& extra) {
  static std::mutex mutex;
  // Never freed: a transfer may still run while the process exits.
  static auto* stores = new std::map<std::string, std::shared_ptr<const CurlTrustStore>>;
  const FileStamp system_now = FileStamp::of(system_ca_file), extra_now = FileStamp::of(extra);
  std::lock_guard lock(mutex);
  std::shared_ptr<const CurlTrustStore>& kept = (*stores)[extra];
  if (!kept || kept->system_ca_file != system_ca_file || kept->system_ca_path != system_ca_path ||
      !(kept->system_stamp == system_now) || !(kept->extra_stamp == extra_now)) {
    kept = build_trust_store(system_ca_file, system_ca_path, extra);
  }
  return kept;
}

// Runs before each TLS connection: gives it the shared store, and logs an
// extra CA file that is missing or did not load (that file is then left
// out; verification itself stays as it is).
CURLcode use_trust_store(CURL*, void* ssl_ctx, void* user) {
  const CurlTrustStore& trust = *static_cast<const CurlTrustStore*>(user);
  if (trust.store != nullptr) SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), trust.store);
  if (trust.extra_missing) log_warning("Extra CA file {} does not exist", trust.extra_ca_file);
  if (!trust.extra_error.empty()) log_error("Invalid CA bundle: {} {}", trust.extra_ca_file, trust.extra_error);
  return CURLE_OK;
}

// libcurl's own CA bundle or folder for the handle ("" for none).
std::string default_ca_location(CURL* curl, CURLINFO what) {
  char* location = nullptr;
  if (curl_easy_getinfo(curl, what, &location) != CURLE_OK || location == nullptr) return {};
  return location;
}

long whole_seconds(std::chrono::milliseconds duration) {
  const long seconds = static_cast<long>((duration.count() + 999) / 1000);
  return seconds < 1 ? 1 : seconds;
}

} // namespace

CurlTransfer::CurlTransfer(const HttpClientSettings& settings, const char* user_agent) {
  init_curl_once();
  curl_ = curl_easy_init();
  if (curl_ == nullptr) return;
  trust_ = trust_store_for(default_ca_location(curl_, CURLINFO_CAINFO), default_ca_location(curl_, CURLINFO_CAPATH),
                           settings.extra_ca_file.string());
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
  if (trust_->store != nullptr) {
    // The shared store holds them; libcurl reads no CA file of its own.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_SSL_CTX_FUNCTION, &use_trust_store);
  set(CURLOPT_SSL_CTX_DATA, const_cast<void*>(static_cast<const void*>(trust_.get())));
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
