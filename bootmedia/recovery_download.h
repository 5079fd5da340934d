#pragma once
// The recovery environment a boot medium is made from: the backend's
// component endpoint names the archive and its SHA-256 per Windows
// generation; a reply that names neither falls back to the archive on the
// resources host with the configured digest. A local archive with the right
// digest is reused; any other is downloaded again; the archive is checked
// and unpacked into the work folder.
//
// Failures end in an empty result with a status line: 9 for a failed
// download, digest, extraction or a missing digest, 6 when the user
// cancelled the download (the media cancel request, left for the builder's
// checkpoints). An empty backend host reports only 7. Runs on the media
// job's worker thread; the page aborts a running download with
// NetworkRequest::abort_downloads.

#include <memory>
#include <string>

#include "bootmedia/media_status.h"
#include "common/settings.h"
#include "service/internet_access.h"

namespace virel {
class Config;
}

namespace bootmedia {

// The digests of the resources host's archives, by version index; empty by
// default, so that without a configured digest only the backend's reply
// can name an archive.
inline constexpr const virel::Setting& kRecovery10DigestSetting = virel::setting("bootmedia.recovery_10_sha256");
inline constexpr const virel::Setting& kRecovery11DigestSetting = virel::setting("bootmedia.recovery_11_sha256");

inline constexpr const char* kRecoveryArchiveFile = "Pemvo_WinRE.zip";
inline constexpr const char* kRecoveryMediaFolder = "Pemvo_WinRE_amd64";

struct RecoveryFallback {
  std::string resources_host; // host[:port], the resources.host setting
  std::string sha256[2];      // ZuvirER-10, ZuvirER-11
};

RecoveryFallback load_recovery_fallback(virel::Config& config);
// The same from the registered Config (else the process's settings).
RecoveryFallback current_recovery_fallback();

struct RecoveryDownload {
  std::shared_ptr<PemvoRMM::Common::IInternetAccess> http_client;
  PemvoRMM::Common::DownloadProgress progress; // may be empty
  std::string server_host;                     // the backend host, with or without "https://"
  int version_index = 0;                       // 0: ZuvirER-10, 1: ZuvirER-11
  std::string work_folder;                     // "" for the temporary folder
  RecoveryFallback fallback;
};

// The component endpoint of a version index at a host with its scheme.
std::string recovery_component_url(const std::string& host, int version_index);

// The unpacked media folder ("<work>/Pemvo_WinRE_amd64"), or "" on any
// failure.
std::string download_winre(const MediaReporter& status, const RecoveryDownload& download);

} // namespace bootmedia
