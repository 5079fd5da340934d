#include "service/seven_zip_download.h"

#include <cstdio>
#include <system_error>

#include "common/logging.h"
#include "service/curl_transfer.h"
#include "service/network_request.h"

namespace virel {

namespace {

struct Body {
  CURL* curl = nullptr;
  std::FILE* file = nullptr;
  bool refused = false; // a reply other than 200 arrived
  bool failed = false;  // the file could not be written
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  Body& body = *static_cast<Body*>(user);
  long status = 0;
  curl_easy_getinfo(body.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    body.refused = true;
    return 0;
  }
  const size_t bytes = size * count;
  if (bytes != 0 && std::fwrite(data, 1, bytes, body.file) != bytes) {
    body.failed = true;
    return 0;
  }
  return bytes;
}

} // namespace

bool ResourcesHostSevenZipSource::fetch(const std::string& name, const std::filesystem::path& file) {
  const HttpClientSettings settings = settings_ ? *settings_ : current_http_client_settings();
  const std::string url = "https://" + settings.resources_host + "/tools/" + name;
  std::filesystem::path partial = file;
  partial += ".partial";
  std::error_code error;
  std::filesystem::remove(file, error);
  std::filesystem::remove(partial, error);

  CurlTransfer transfer(settings, kHttpAgent);
  if (!transfer.ok()) return false;
  Body body;
  body.curl = transfer.handle();
  body.file = std::fopen(partial.c_str(), "wb");
  if (body.file == nullptr) {
    log_error("Failed to open file for writing: {}", name);
    return false;
  }
  curl_easy_setopt(body.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(body.curl, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(body.curl, CURLOPT_WRITEDATA, static_cast<void*>(&body));
  curl_easy_setopt(body.curl, CURLOPT_TIMEOUT_MS, static_cast<long>(transfer_timeout_.count()));
  curl_easy_setopt(body.curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.max_body_size));
  const CURLcode code = transfer.perform();
  const uint32_t status = transfer.status();
  const bool closed = std::fclose(body.file) == 0;

  bool good = code == CURLE_OK && status == 200 && closed && !body.failed;
  if (body.refused || (code == CURLE_OK && status != 200)) {
    log_error("{} answered {}", url, status);
  } else if (code != CURLE_OK) {
    log_error("curl_easy_perform() failed: {}", transfer.error_text(code));
  } else if (!closed || body.failed) {
    log_error("Failed to write file: {}", name);
  }
  if (good) {
    std::filesystem::rename(partial, file, error);
    if (error) {
      log_error("Failed to write file: {}", name);
      good = false;
    }
  }
  if (!good) std::filesystem::remove(partial, error);
  return good;
}

} // namespace virel
