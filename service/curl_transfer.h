#pragma once
// CurlTransfer: one libcurl easy handle set up the way every request of
// NetworkRequest needs it, owned for one exchange.
//
// What every transfer gets: the agent string, HTTP/1.1, the http and https
// schemes only, TLS with peer and host verification always on (the system CA
// bundle plus the extra CA file of the settings, read once into a store
// that every transfer with the same extra file shares and read again when
// a file changes; there is no way to turn verification off), the settings'
// connect-to overrides, the connect and stall time-outs, no proxy unless
// use_system_proxy is called, no signals.
// Redirects are off until follow_https_redirects.
//
// A transfer belongs to the thread that made it.

#include <curl/curl.h>

#include <memory>
#include <string>

#include "service/http_client_settings.h"

namespace virel {

struct CurlTrustStore;

class CurlTransfer {
public:
  CurlTransfer(const HttpClientSettings& settings, const char* user_agent);
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // False when libcurl could not make a handle or apply the common set-up;
  // nothing else may be called then.
  bool ok() const noexcept { return ok_; }
  CURL* handle() const noexcept { return curl_; }

  // Proxies as the environment names them (http_proxy, https_proxy,
  // no_proxy), in place of none.
  void use_system_proxy();
  // Follows up to 10 redirects, each only to an https URL; a redirect to
  // another scheme ends the transfer with an error.
  void follow_https_redirects();
  // A request header line; "Name:" removes one libcurl would send.
  void add_header(const std::string& line);

  CURLcode perform();
  // The status of the last response received; 0 when none arrived.
  uint32_t status() const noexcept;
  // "curl error <n>: <libcurl's text>" with the handle's detail when it has one.
  std::string error_text(CURLcode code) const;

private:
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  // The CAs this transfer's connections trust (curl_transfer.cpp).
  std::shared_ptr<const CurlTrustStore> trust_;
  curl_slist* connect_to_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
  bool ok_ = false;
};

} // namespace virel
