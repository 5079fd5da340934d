#pragma once
// IInternetAccess: the program's HTTP client for the backup service's REST
// interface, the connection test and file downloads. Two implementations:
// NetworkRequest (service/network_request.h), which the program uses, and
// SimpleHttpDownloader (service/simple_http_downloader.h).
//
// No operation throws for a network or reply failure: each returns false and
// leaves the status of the exchange for get_status_code.
//
// Threads: any thread may call any operation of one instance, also while
// other threads run theirs. An instance keeps nothing between calls but, for
// each calling thread, the status of that thread's last exchange:
// get_status_code called after an operation returns the status of that
// operation, whatever other threads did through the same instance meanwhile.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace PemvoRMM::Common {

// The kind of a download progress report.
enum class DownloadStatus : uint8_t {
  Started = 0,    // the response was accepted and the destination file is open
  InProgress = 1, // more has been received; the value says how much
  Finished = 2,   // the transfer has ended; the value is 100
};

// Called on the downloading thread. The message is always empty. The
// function must not be empty.
using DownloadProgress = std::function<void(std::string& message, DownloadStatus status, uint32_t value)>;

// Carried for the callers; neither implementation reads it.
struct DownloadOptions {
  int32_t kind = -1;
  std::map<std::string, std::string> values;
};

// Bits of the flags word of get and post.
inline constexpr uint32_t quiet = 1;    // leave out the informational and most error lines
inline constexpr uint32_t hide_url = 2; // never show the URL (it carries a credential)
inline constexpr uint32_t silent = 4;   // write no line at all: the caller reports the outcome

class IInternetAccess {
public:
  virtual ~IInternetAccess() = default;

  // Downloads the URL into folder/file_name. True when the whole body of a
  // 200 response is in the file.
  virtual bool download(const std::string& url, const std::string& folder, const std::string& file_name,
                        DownloadOptions options, DownloadProgress progress) = 0;
  virtual bool download(const std::string& url, const std::string& folder, const std::string& file_name) = 0;
  // GET; body receives the response body (see the implementation for which
  // statuses count and what body holds on failure).
  virtual bool get(const std::string& url, std::string& body, uint32_t flags, uint32_t attempt) = 0;
  // POST of a JSON text.
  virtual bool post(const std::string& url, const std::string& body, std::string& response, uint32_t flags) = 0;
  // The calling thread's last status through this instance; 0 before its
  // first exchange.
  virtual uint32_t get_status_code() = 0;
  // PATCH without a body.
  virtual bool patch(const std::string& url) = 0;
  // A fresh client of the same class and settings, status 0.
  virtual std::shared_ptr<IInternetAccess> new_instance() = 0;
};

} // namespace PemvoRMM::Common
