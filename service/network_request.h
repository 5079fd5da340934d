#pragma once
// NetworkRequest: the IInternetAccess of the program, over libcurl. Every
// operation makes its own transfer and ends it before it returns; only the
// status of each calling thread's last exchange stays in the instance (0 for
// a thread that has made none).
//
// Results:
//   download  true when the status is 200 and the whole body is in the file
//   get       true when the status is 200..299 and the whole body was read
//   post      true when the status is 200, 201, 202 or 204
//   patch     true when the status is 204
//
// download: the system's proxy settings; follows redirects to https only;
// writes "<folder>/<file_name>.partial" and renames it over the destination
// once the body is complete, so a failed, aborted or refused download leaves
// an existing destination as it was and no partial file; the destination is
// opened only for a 200 response. abort_downloads stops the downloads that
// are running when it is called (of every instance) and no other.
//
// get: no proxy; follows redirects to https only; a response other than
// 200..299, 400 and 404 (or none) is tried once more, the second attempt
// logging its connection events at debug. The body, of any length up to the
// settings' max_body_size, is returned for 2xx, 400 and 404; a larger body or
// one that could not be read whole gives false and an empty body.
//
// post and patch: no proxy, no redirects; always TLS to port 443 of the URL's
// host, whatever scheme and port the URL names (the settings' connect-to
// list may map that host:443 elsewhere). The response body is not read and
// post leaves its response argument alone.
//
// Threads: operations block the calling thread. Any thread may call any
// operation of one instance, also while others run theirs: nothing but the
// statuses is shared between calls, and get_status_code answers the calling
// thread's own last exchange. abort_downloads may be called from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "service/exchange_status.h"
#include "service/http_client_settings.h"
#include "service/internet_access.h"

namespace virel {

inline constexpr const char* kHttpAgent = "PemvoRMM Agent";

class NetworkRequest : public PemvoRMM::Common::IInternetAccess {
public:
  // Reads current_http_client_settings() at every operation.
  NetworkRequest();
  // Uses these settings for every operation.
  explicit NetworkRequest(HttpClientSettings settings);

  bool download(const std::string& url, const std::string& folder, const std::string& file_name,
                PemvoRMM::Common::DownloadOptions options, PemvoRMM::Common::DownloadProgress progress) override;
  bool download(const std::string& url, const std::string& folder, const std::string& file_name) override;
  bool get(const std::string& url, std::string& body, uint32_t flags, uint32_t attempt) override;
  bool post(const std::string& url, const std::string& body, std::string& response, uint32_t flags) override;
  uint32_t get_status_code() override { return status_.get(); }
  bool patch(const std::string& url) override;
  std::shared_ptr<PemvoRMM::Common::IInternetAccess> new_instance() override;

  // Asks every download running now to stop; it then returns false. Returns
  // true when one of them had already been asked.
  static bool abort_downloads();

private:
  HttpClientSettings settings() const;

  const std::optional<HttpClientSettings> settings_;
  ExchangeStatus status_;
};

std::unique_ptr<NetworkRequest> make_network_request();

} // namespace virel
