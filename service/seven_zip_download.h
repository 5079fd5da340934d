#pragma once
// ResourcesHostSevenZipSource: the 7-Zip tool set fetched from
// "https://<resources host>/tools/<name>" (common/seven_zip_tools.h) with
// libcurl, on the HTTP clients' settings: the system CA bundle plus the
// extra CA file, the connect-to overrides, the connect and stall time-outs,
// and a limit on the whole transfer. No redirect is followed and only a 200
// reply counts: the body of any other status is never written, so an error
// page cannot stand in for a tool file. The body goes to "<file>.partial"
// and is renamed into place once whole.
//
// Any thread; each fetch blocks the calling thread and makes its own handle.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/seven_zip_tools.h"
#include "service/http_client_settings.h"

namespace virel {

class ResourcesHostSevenZipSource final : public SevenZipToolSource {
public:
  static constexpr std::chrono::minutes kDefaultTransferTimeout{10};

  // Reads current_http_client_settings() at every fetch.
  ResourcesHostSevenZipSource() = default;
  explicit ResourcesHostSevenZipSource(HttpClientSettings settings,
                                       std::chrono::milliseconds transfer_timeout = kDefaultTransferTimeout)
      : settings_(std::move(settings)), transfer_timeout_(transfer_timeout) {}

  bool fetch(const std::string& name, const std::filesystem::path& file) override;

private:
  std::optional<HttpClientSettings> settings_;
  std::chrono::milliseconds transfer_timeout_ = kDefaultTransferTimeout;
};

} // namespace virel
