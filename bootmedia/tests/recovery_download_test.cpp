// The recovery environment's download through the real HTTP client against
// the testbed's backup service: its component endpoint on the backend host
// and its resources host, serving archives of the testbed's generator. The
// unpacked media are read back with unzip, wimverify and, built into an ISO
// image, with xorriso.

#include "bootmedia/recovery_download.h"

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bootmedia/media_builder.h"
#include "bootmedia/media_status_queue.h"
#include "bootmedia/tests/media_fixture.h"
#include "service/network_request.h"
#include "testbed/backup_service/backup_service.h"
#include "testbed/recovery_media/recovery_archive.h"

namespace bootmedia {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::quoted;
using testing::read_file;
using testing::run;
using testing::write_file;

constexpr const char* kComponent10 = "BRENNICK_WINRE_10";
constexpr const char* kComponent11 = "BRENNICK_WINRE_11";

std::string published_url(int index) {
  return "https://" + std::string(testbed::kResourcesHost) + testbed::recovery_archive_path(index);
}

class RecoveryDownloadTest : public ::testing::Test {
protected:
  void SetUp() override {
    clear_media_cancel();
    settings_.extra_ca_file = testbed::backup_service_test_pki().ca();
    settings_.connect_to = service_.connect_to();
    fs::create_directories(work_);
    service_.set_resources_folder(resources_);
    digest_[0] = testbed::publish_recovery_archive(resources_, 0);
    digest_[1] = testbed::publish_recovery_archive(resources_, 1);
  }
  void TearDown() override { clear_media_cancel(); }

  void component(const std::string& id, std::optional<testbed::RouteReply> reply) {
    service_.set_component_reply(testbed::kRestBackendHost, id, std::move(reply));
  }
  static testbed::RouteReply json_reply(const json& body) {
    testbed::RouteReply reply = testbed::RouteReply::text(200, body.dump());
    reply.headers.emplace_back("Content-Type", "application/json");
    return reply;
  }
  RecoveryDownload request(int index = 0) {
    RecoveryDownload d;
    d.http_client = std::make_shared<virel::NetworkRequest>(settings_);
    d.progress = [this](std::string& message, PemvoRMM::Common::DownloadStatus status, uint32_t value) {
      queue_.on_download_progress(message, status, value);
    };
    d.server_host = testbed::kRestBackendHost;
    d.version_index = index;
    d.work_folder = work_.string();
    d.fallback.resources_host = testbed::kResourcesHost;
    return d;
  }
  std::string download(const RecoveryDownload& d) {
    MediaReporter reporter([this](const std::string& line) { queue_.on_status(line); }, {});
    return download_winre(reporter, d);
  }
  size_t requests(const std::string& name) const {
    size_t n = 0;
    for (const auto& event : service_.record())
      if (event.name() == name) ++n;
    return n;
  }
  std::vector<std::string> lines() const { return queue_.lines(); }
  std::string downloading_line() const { return "Downloading Windows RE zip file to " + work_.string(); }

  testbed::BackupService service_;
  virel::HttpClientSettings settings_;
  virel::testing::TempFolder temp_;
  fs::path work_ = temp_ / "work";
  fs::path resources_ = temp_ / "resources";
  std::string digest_[2];
  MediaStatusQueue queue_{MediaQueueTexts{}, {}};
};

TEST_F(RecoveryDownloadTest, TheNamedArchiveIsDownloadedCheckedAndUnpacked) {
  // The digest in upper case: compared letter case aside.
  std::string upper = digest_[1];
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  component(kComponent11, json_reply({{"url_64", published_url(1)}, {"url_64_sha256", upper}}));
  const std::string media = download(request(1));
  ASSERT_EQ(media, (work_ / "Pemvo_WinRE_amd64").string());
  EXPECT_EQ(lines(),
            (std::vector<std::string>{downloading_line(), "Download completed", "Download and extracting complete."}));
  EXPECT_EQ(requests("GET resource"), 1u);

  // What the generator published, as unzip lists it, and the unpacked
  // image as wimlib checks it.
  const std::string listing = run("unzip -l " + quoted(work_ / "Pemvo_WinRE.zip"));
  for (const char* entry :
       {"Pemvo_WinRE_amd64/MakeWinPEMedia.cmd", "Pemvo_WinRE_amd64/WinRE_AMD64_Pemvo/media/sources/boot.wim",
        "Pemvo_WinRE_amd64/WinRE_AMD64_Pemvo/media/boot/etfsboot.com",
        "Pemvo_WinRE_amd64/WinRE_AMD64_Pemvo/media/efi/microsoft/boot/efisys.bin",
        "Pemvo_WinRE_amd64/WinRE_AMD64_Pemvo/mount/"})
    EXPECT_NE(listing.find(entry), std::string::npos) << entry << "\n" << listing;
  const fs::path wim = fs::path(media) / "WinRE_AMD64_Pemvo" / "media" / "sources" / "boot.wim";
  int status = -1;
  const std::string verify = run("wimverify " + quoted(wim), &status);
  EXPECT_EQ(status, 0) << verify;
  EXPECT_EQ(run("wimextract " + quoted(wim) + " 1 /Windows/System32/zuvirer_version.txt --to-stdout"), "ZuvirER-11\n");
  EXPECT_TRUE(fs::is_empty(fs::path(media) / "WinRE_AMD64_Pemvo" / "mount"));
}

TEST_F(RecoveryDownloadTest, RepliesThatNameNoArchiveUseTheConfiguredFallback) {
  struct Case {
    const char* name;
    std::optional<testbed::RouteReply> reply;
  };
  testbed::RouteReply reset = testbed::RouteReply::text(200, "");
  reset.reset = true;
  const std::vector<Case> cases = {
      {"no answer", reset},
      {"not found", std::nullopt},
      {"{}", json_reply(json::object())},
      {"[]", json_reply(json::array())},
      {"null", json_reply(nullptr)},
      {"no digest", json_reply({{"url_64", "https://elsewhere.invalid/x.zip"}})},
      {"no url", json_reply({{"url_64_sha256", digest_[0]}})},
      {"no JSON", testbed::RouteReply::text(200, "<html>")},
      {"digest no text", json_reply({{"url_64", published_url(0)}, {"url_64_sha256", 7}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queue_.clear();
    service_.clear_record();
    fs::remove_all(work_);
    fs::create_directories(work_);
    component(kComponent10, c.reply);
    RecoveryDownload d = request(0);
    d.fallback.sha256[0] = digest_[0];
    EXPECT_EQ(download(d), (work_ / "Pemvo_WinRE_amd64").string());
    EXPECT_EQ(lines(), (std::vector<std::string>{downloading_line(), "Download completed",
                                                 "Download and extracting complete."}));
    ASSERT_EQ(requests("GET resource"), 1u);
    for (const auto& event : service_.record()) {
      if (event.name() == "GET resource") {
        EXPECT_EQ(event.target, testbed::recovery_archive_path(0));
      }
    }

    // Without a configured digest the fallback names nothing to trust.
    queue_.clear();
    service_.clear_record();
    EXPECT_EQ(download(request(0)), "");
    EXPECT_EQ(lines(), (std::vector<std::string>{downloading_line(), "Failed to download and extract Window RE zip"}));
    EXPECT_EQ(requests("GET resource"), 0u);
  }
}

TEST_F(RecoveryDownloadTest, ALocalArchiveIsReusedOnlyWithTheRightDigest) {
  component(kComponent10, json_reply({{"url_64", published_url(0)}, {"url_64_sha256", digest_[0]}}));
  fs::copy_file(resources_ / testbed::recovery_archive_path(0).substr(1), work_ / "Pemvo_WinRE.zip");
  write_file(work_ / "Pemvo_WinRE_amd64" / "stale", "from an earlier job");
  EXPECT_EQ(download(request(0)), (work_ / "Pemvo_WinRE_amd64").string());
  EXPECT_EQ(requests("GET resource"), 0u);
  EXPECT_EQ(lines(), (std::vector<std::string>{downloading_line(), "Download and extracting complete."}));
  EXPECT_FALSE(fs::exists(work_ / "Pemvo_WinRE_amd64" / "stale"));

  // Another archive in its place is downloaded again.
  queue_.clear();
  write_file(work_ / "Pemvo_WinRE.zip", "not the published archive");
  EXPECT_EQ(download(request(0)), (work_ / "Pemvo_WinRE_amd64").string());
  EXPECT_EQ(requests("GET resource"), 1u);
  EXPECT_EQ(platform::disk_testing::sha256(work_ / "Pemvo_WinRE.zip"), digest_[0]);
}

TEST_F(RecoveryDownloadTest, ADownloadedArchiveWithAnotherDigestOrNoHostGivesItsLine) {
  // The backend names the archive of the other version.
  component(kComponent10, json_reply({{"url_64", published_url(1)}, {"url_64_sha256", digest_[0]}}));
  EXPECT_EQ(download(request(0)), "");
  EXPECT_EQ(lines(), (std::vector<std::string>{downloading_line(), "Download completed",
                                               "Failed to download and extract Window RE zip"}));
  EXPECT_FALSE(fs::exists(work_ / "Pemvo_WinRE_amd64"));

  // A missing file on the resources host.
  queue_.clear();
  component(kComponent10, json_reply({{"url_64", published_url(0) + ".gone"}, {"url_64_sha256", digest_[0]}}));
  EXPECT_EQ(download(request(0)), "");
  EXPECT_EQ(lines(), (std::vector<std::string>{downloading_line(), "Failed to download and extract Window RE zip"}));

  // No backend host: nothing asked, only the first line.
  queue_.clear();
  service_.clear_record();
  RecoveryDownload d = request(0);
  d.server_host.clear();
  EXPECT_EQ(download(d), "");
  EXPECT_EQ(lines(), (std::vector<std::string>{downloading_line()}));
  EXPECT_TRUE(service_.record().empty());
}

TEST_F(RecoveryDownloadTest, AHostWithOrWithoutSchemeIsAskedOverHttps) {
  for (const std::string& host :
       {std::string(testbed::kRestBackendHost), "https://" + std::string(testbed::kRestBackendHost)}) {
    SCOPED_TRACE(host);
    service_.clear_record();
    RecoveryDownload d = request(0);
    d.server_host = host;
    d.fallback.sha256[0] = digest_[0];
    EXPECT_NE(download(d), "");
    size_t asked = 0;
    for (const auto& event : service_.record())
      if (event.name() == "GET component") {
        ++asked;
        EXPECT_EQ(event.host, testbed::kRestBackendHost);
        EXPECT_EQ(event.target, "/ws/infrastructure/component/BRENNICK_WINRE_10/default-version");
      }
    EXPECT_EQ(asked, 1u);
  }
}

TEST_F(RecoveryDownloadTest, ProgressShowsOneLineEveryTwentyMebibytesThenTheEnd) {
  const std::string digest =
      testbed::make_recovery_archive(resources_ / "big" / testbed::kRecoveryArchiveName, {10, 45ull << 20});
  component(kComponent10,
            json_reply({{"url_64", "https://" + std::string(testbed::kResourcesHost) + "/big/Pemvo_WinRE_amd64.zip"},
                        {"url_64_sha256", digest}}));
  // Every output the page would paint, one per notice.
  std::vector<std::string> painted;
  MediaStatusQueue* queue = nullptr;
  MediaStatusQueue recording(MediaQueueTexts{}, [&] { painted.push_back(queue->output_text()); });
  queue = &recording;
  RecoveryDownload d = request(0);
  d.progress = [&](std::string& message, PemvoRMM::Common::DownloadStatus status, uint32_t value) {
    recording.on_download_progress(message, status, value);
  };
  MediaReporter reporter([&](const std::string& line) { recording.on_status(line); }, {});
  ASSERT_NE(download_winre(reporter, d), "");
  const std::string first = downloading_line() + "\n";
  EXPECT_EQ(painted, (std::vector<std::string>{
                         first,
                         first + "Download Progress: 1 MB\n",
                         first + "Download Progress: 21 MB\n",
                         first + "Download Progress: 41 MB\n",
                         first + "Download completed\n",
                         first + "Download completed\nDownload and extracting complete.\n",
                     }));
}

TEST_F(RecoveryDownloadTest, ACancelDuringTheDownloadLeavesNoArchive) {
  const std::string big = testbed::make_recovery_archive(temp_ / "big.zip", {10, 8ull << 20});
  component(kComponent10, json_reply({{"url_64", published_url(0)}, {"url_64_sha256", big}}));
  // The body stops after 4 MiB until the gate opens.
  auto gate = std::make_shared<testbed::Gate>();
  testbed::RouteReply slow = testbed::RouteReply::text(200, read_file(temp_ / "big.zip"));
  slow.hold_after_bytes = 4u << 20;
  slow.gate = gate;
  service_.fail_next("resource", 1, slow);

  std::promise<void> started;
  bool told = false;
  RecoveryDownload d = request(0);
  d.progress = [&](std::string& message, PemvoRMM::Common::DownloadStatus status, uint32_t value) {
    queue_.on_download_progress(message, status, value);
    if (status == PemvoRMM::Common::DownloadStatus::InProgress && value >= 2 && !told) {
      told = true;
      started.set_value();
    }
  };
  std::thread user([&] {
    started.get_future().wait();
    // What the page's Cancel does.
    if (queue_.queue_cancel_line()) {
      request_media_cancel();
      virel::NetworkRequest::abort_downloads();
    }
    gate->open();
  });
  EXPECT_EQ(download(d), "");
  if (!told) started.set_value(); // the download ended before it could be cancelled
  user.join();
  const std::vector<std::string> seen = lines();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "Canceled");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "Failed to download and extract Window RE zip"), 0);
  EXPECT_FALSE(fs::exists(work_ / "Pemvo_WinRE.zip"));
  EXPECT_FALSE(fs::exists(work_ / "Pemvo_WinRE.zip.partial"));
}

// The whole road: the archive from the resources host made into an ISO
// image that xorriso finds both boot images in.
TEST_F(RecoveryDownloadTest, TheDownloadedEnvironmentBecomesABootableIsoImage) {
  const fs::path machine = temp_ / "machine";
  fs::create_directories(machine);
  platform::set_machine(platform::make_sim_machine(machine));
  const fs::path program = temp_ / "program" / "dxq";
  write_file(program, "the program");
  write_file(program.parent_path() / "fips.so", testing::resource_text(resources::kFipsModule));
  write_file(program.parent_path() / "openssl", testing::resource_text(resources::kOpensslProgram));

  component(kComponent10, json_reply({{"url_64", published_url(0)}, {"url_64_sha256", digest_[0]}}));
  const std::string media = download(request(0));
  ASSERT_NE(media, "");
  MediaJob job;
  job.media_folder = media;
  job.target = (temp_ / "ZuvirER_10.iso").string();
  job.program_path = program.string();
  MediaReporter reporter([this](const std::string& line) { queue_.on_status(line); }, {});
  auto result = create_iso_media(reporter, job);
  platform::set_machine(nullptr);
  ASSERT_EQ(result.code, 0) << result.message;
  const std::string report = run("xorriso -indev " + quoted(fs::path(job.target)) + " -report_el_torito plain 2>&1");
  EXPECT_NE(report.find("/boot/etfsboot.com"), std::string::npos) << report;
  EXPECT_NE(report.find("/efi/microsoft/boot/efisys.bin"), std::string::npos) << report;
}

} // namespace
} // namespace bootmedia
