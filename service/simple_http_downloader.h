#pragma once
// SimpleHttpDownloader: the second IInternetAccess, over the cpprestsdk HTTP
// client; and check_internet_connection, the connectivity check built on it.
//
// Each operation makes its own client for the URL, sends one request, waits
// for it on the calling thread and drops the client. Certificates are always
// verified (the system CA bundle plus the settings' extra CA file); redirects
// are followed, at most 10 and never from https to http; no proxy.
//
// Results:
//   download  true when the status is 200 and the whole body is in the file
//   get       true when the status is 200 and the whole body was read
//   post      true when the status is 200 and the whole body was read
//   patch     true when the status is 200 or 204
// get and post fill their body out only then, and leave it alone otherwise.
// flags and attempt of get, and DownloadOptions, are ignored; a download
// cannot be aborted.
//
// download removes an existing destination first, writes
// "<destination>.partial" and renames it into place once the whole body is
// written; a failure leaves neither. Progress: Started 0, then InProgress
// with the percentage of the declared length (the byte count when none is
// declared) after every chunk of 131,072 bytes that changes it, no Finished.
//
// get_status_code: the status of the calling thread's last get, post or
// patch through this instance (download leaves it alone; 0 before the
// first). Any thread may call any operation of one instance, also while
// others run theirs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "service/exchange_status.h"
#include "service/http_client_settings.h"
#include "service/internet_access.h"

namespace virel {

inline constexpr const char* kConnectionTestPath = "/Brennick/connection_test/readme.txt";

class SimpleHttpDownloader : public PemvoRMM::Common::IInternetAccess {
public:
  // Reads current_http_client_settings() at every operation.
  SimpleHttpDownloader();
  explicit SimpleHttpDownloader(HttpClientSettings settings);

  bool download(const std::string& url, const std::string& folder, const std::string& file_name,
                PemvoRMM::Common::DownloadOptions options, PemvoRMM::Common::DownloadProgress progress) override;
  bool download(const std::string& url, const std::string& folder, const std::string& file_name) override;
  bool get(const std::string& url, std::string& body, uint32_t flags, uint32_t attempt) override;
  bool post(const std::string& url, const std::string& body, std::string& response, uint32_t flags) override;
  uint32_t get_status_code() override { return status_.get(); }
  bool patch(const std::string& url) override;
  std::shared_ptr<PemvoRMM::Common::IInternetAccess> new_instance() override;

private:
  HttpClientSettings settings() const;

  const std::optional<HttpClientSettings> settings_;
  ExchangeStatus status_;
};

// True when "https://<resources host>/Brennick/connection_test/readme.txt"
// answers 200 with its whole body; logs "verified that agent is connected to
// internet" then. Blocks the calling thread.
bool check_internet_connection();
bool check_internet_connection(const HttpClientSettings& settings);

} // namespace virel
