#include "bootmedia/recovery_download.h"

#include <filesystem>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/config.h"
#include "common/digest.h"
#include "common/hex_text.h"
#include "common/logging.h"
#include "common/service_registry.h"
#include "common/zip_utils.h"
#include "service/http_client_settings.h"
#include "platform/ascii.h"

namespace bootmedia {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Lower-case hexadecimal; "" when the file cannot be read.
std::string file_digest(const fs::path& file) {
  const std::string digest = virel::calc_sha256_file(file);
  return digest.empty() ? std::string() : virel::to_hex(digest);
}

std::string fallback_url(const std::string& resources_host, int version_index) {
  return fmt::format("https://{}/Brennick/PemvoBoot_WinRE/WinRE-{}/20230804/Pemvo_WinRE_amd64.zip", resources_host,
                     version_index == 0 ? 10 : 11);
}

std::string failed(const MediaReporter& status) {
  status.report(kDownloadFailed);
  return {};
}

} // namespace

RecoveryFallback load_recovery_fallback(virel::Config& config) {
  RecoveryFallback fallback;
  fallback.resources_host = virel::load_http_client_settings(config).resources_host;
  fallback.sha256[0] = virel::setting_text(config, kRecovery10DigestSetting);
  fallback.sha256[1] = virel::setting_text(config, kRecovery11DigestSetting);
  return fallback;
}

RecoveryFallback current_recovery_fallback() {
  if (virel::has_service<virel::Config>()) {
    if (auto* config = virel::get_service<virel::Config>()) return load_recovery_fallback(*config);
  }
  virel::Config config(/*env_override=*/false);
  return load_recovery_fallback(config);
}

std::string recovery_component_url(const std::string& host, int version_index) {
  return fmt::format("{}/ws/infrastructure/component/BRENNICK_WINRE_{}/default-version", host,
                     version_index == 0 ? 10 : 11);
}

std::string download_winre(const MediaReporter& status, const RecoveryDownload& download) {
  std::error_code error;
  const fs::path work = download.work_folder.empty() ? fs::temp_directory_path(error) : fs::path(download.work_folder);
  const fs::path archive = work / kRecoveryArchiveFile;
  const fs::path media = work / kRecoveryMediaFolder;
  status.report(kDownloadingRecovery, work.string());

  if (download.server_host.empty()) {
    virel::log_error("Unable to find Pemvo Server. Download failed");
    return {};
  }
  std::string host = download.server_host;
  if (!std::regex_match(host, std::regex("^https://(.*)"))) host = "https://" + host;
  virel::log_info("Retrieving ZuvirER version from URL : {}", host);
  const std::string component_url = recovery_component_url(host, download.version_index);
  virel::log_debug("Requesting ZuvirER component config from, {}", component_url);

  std::string url;
  std::string digest;
  std::string body;
  try {
    if (!download.http_client->get(component_url, body, 0, 0)) {
      virel::log_error("Failed to get component config from server");
    } else {
      const json document = json::parse(body);
      if (document.is_null() || document.empty()) {
        virel::log_error("Unable to get ZuvirER version from {}", host);
      } else {
        url = document.value("url_64", "");
        digest = document.value("url_64_sha256", "");
      }
    }
  } catch (const std::exception&) {
    virel::log_error("Failed to parse ZuvirER Component config, {}", body);
    url.clear();
    digest.clear();
  }
  bool fallback = false;
  if (url.empty() || digest.empty()) {
    fallback = true;
    int index = download.version_index;
    if (index != 0 && index != 1) {
      virel::log_warning("re_version was invalid: [ {} ], defaulting to WinRE-10", index);
      index = 0;
    }
    url = fallback_url(download.fallback.resources_host, index);
    digest = download.fallback.sha256[index];
  }
  // Without a digest nothing downloaded could be trusted.
  if (digest.empty() || (fallback && download.fallback.resources_host.empty())) {
    virel::log_error("No digest or host is known for the ZuvirER archive at {}", url);
    return failed(status);
  }

  // file_digest is lower-case already; the expected digest may come in either case.
  const std::string expected = platform::ascii_lower(digest);
  bool skip_download = false;
  if (fs::exists(archive, error)) {
    if (file_digest(archive) == expected) {
      virel::log_info("Hash for local ZuvirER archive matched expected, skipping download");
      skip_download = true;
    } else if (!fs::remove(archive, error)) {
      virel::log_error("Unable to remove previous ZuvirER archive. ERROR: [{}, {}]", error.value(), error.message());
      return failed(status);
    }
  }
  if (fs::exists(media, error)) {
    if (fs::remove_all(media, error) == 0 || error) {
      virel::log_error("Unable to remove previous ZuvirER artifacts. ERROR: [{}, {}]", error.value(), error.message());
      return failed(status);
    }
  }

  try {
    if (!skip_download) {
      PemvoRMM::Common::DownloadProgress progress = download.progress;
      if (!progress) progress = [](std::string&, PemvoRMM::Common::DownloadStatus, uint32_t) {};
      if (!download.http_client->download(url, work.string(), kRecoveryArchiveFile, PemvoRMM::Common::DownloadOptions{},
                                          progress)) {
        if (media_cancel_requested()) {
          virel::log_info("The ZuvirER download was cancelled");
          status.report(kCancelled);
          return {};
        }
        virel::log_error("Failed to download ZuvirER from {}", url);
        return failed(status);
      }
      if (!fs::exists(archive, error)) {
        virel::log_error("Failed to download ZuvirER, no {} found ISO, {}", archive.string(), error.message());
        return failed(status);
      }
      const std::string computed = file_digest(archive);
      if (computed.empty() || computed != expected) {
        virel::log_error("SHA256 of ZuvirER ISO does not match, expected [ {} ], computed [ {} ]", digest, computed);
        return failed(status);
      }
      virel::log_info("SHA256 of ZuvirER ISO is valid");
    }
    if (!virel::ZipUtils::extract(archive, work) || !fs::is_directory(media, error)) {
      virel::log_error("Failed to extract the ZuvirER archive {} into {}", archive.string(), work.string());
      return failed(status);
    }
  } catch (const std::exception& e) {
    virel::log_error("Failed to download ZuvirER ISO: {}", e.what());
    return failed(status);
  }
  status.report(kDownloadComplete);
  return media.string();
}

} // namespace bootmedia
