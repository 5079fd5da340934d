#include "service/simple_http_downloader.h"

#include <gtest/gtest.h>

#include "common/tests/log_capture.h"
#include "service/tests/http_test_support.h"

namespace virel {
namespace {

using PemvoRMM::Common::DownloadStatus;
using testbed::RoutedHttpsServer;
using testbed::RoutedHttpsServerOptions;
using testbed::RouteReply;
using testing::ProgressLog;
using testing::reply;
using testing::Report;

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

using SimpleHttpDownloaderTest = testing::HttpClientTest<SimpleHttpDownloader>;

TEST_F(SimpleHttpDownloaderTest, StatusTables) {
  struct Row {
    const char* method;
    unsigned status;
    bool result;
  };
  const Row rows[] = {
      {"GET", 200, true},   {"GET", 201, false},  {"GET", 204, false},   {"GET", 404, false},   {"GET", 500, false},
      {"POST", 200, true},  {"POST", 201, false}, {"POST", 202, false},  {"POST", 204, false},  {"POST", 400, false},
      {"PATCH", 200, true}, {"PATCH", 204, true}, {"PATCH", 201, false}, {"PATCH", 202, false}, {"PATCH", 404, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + std::to_string(row.status));
    const std::string path = "/api/" + std::to_string(row.status);
    const std::string content = row.status == 204 ? "" : "reply " + std::to_string(row.status);
    server_.route(row.method, path, reply(row.status, content));
    std::string out = "unchanged";
    const std::string method = row.method;
    bool result = false;
    if (method == "GET") {
      result = client_.get(server_.url(path), out, 0, 0);
    } else if (method == "POST") {
      result = client_.post(server_.url(path), "{\"k\":1}", out, 0);
    } else {
      result = client_.patch(server_.url(path));
    }
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(client_.get_status_code(), row.status);
    if (method != "PATCH") {
      EXPECT_EQ(out, row.result ? content : "unchanged");
    }
    const auto requests = server_.requests_to(row.method, path);
    ASSERT_EQ(requests.size(), 1u);
    if (method == "POST") {
      EXPECT_EQ(requests[0].body, "{\"k\":1}");
      EXPECT_EQ(requests[0].header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(SimpleHttpDownloaderTest, ThreadsSharingOneClientEachReadTheStatusOfTheirOwnCall) {
  constexpr int kRounds = 50;
  server_.route("GET", "/found", reply(200, "found"));
  server_.route("GET", "/missing", reply(404, "missing"));
  const std::vector<std::string> faults =
      testing::shared_client_mix_ups(client_, server_.url("/found"), server_.url("/missing"), kRounds);
  EXPECT_TRUE(faults.empty()) << faults.size() << " calls, the first: " << faults.front();
  EXPECT_EQ(client_.get_status_code(), 0u);
}

TEST_F(SimpleHttpDownloaderTest, GetOfAnEmptyOrLargeBody) {
  server_.route("GET", "/empty", reply(200));
  std::string body = "stale";
  EXPECT_TRUE(client_.get(server_.url("/empty"), body, 0, 0));
  EXPECT_EQ(body, "");

  for (const bool chunked : {false, true}) {
    RouteReply big = reply(200, std::string(3 << 20, 'q') + "end");
    big.chunked = chunked;
    server_.route("GET", "/big", big);
    EXPECT_TRUE(client_.get(server_.url("/big"), body, 0, 0));
    EXPECT_TRUE(body == big.body);
  }
}

TEST_F(SimpleHttpDownloaderTest, DownloadReportsPercentOfTheDeclaredLength) {
  const std::string content = testing::seeded_bytes(1'000'000, 11);
  server_.route("GET", "/tool.zip", reply(200, content));
  ProgressLog progress;
  EXPECT_TRUE(client_.download(server_.url("/tool.zip"), folder_.string(), "tool.zip", {}, progress.function()));
  std::vector<Report> expected = {{DownloadStatus::Started, 0}};
  for (const uint32_t percent : {13u, 26u, 39u, 52u, 65u, 78u, 91u, 100u}) {
    expected.emplace_back(DownloadStatus::InProgress, percent);
  }
  EXPECT_EQ(progress.reports, expected);
  EXPECT_TRUE(testing::read_file(folder_.path() / "tool.zip") == content);
  EXPECT_EQ(testing::folder_names(folder_.path()), std::vector<std::string>{"tool.zip"});
}

TEST_F(SimpleHttpDownloaderTest, DownloadWithoutALengthReportsTheByteCount) {
  RouteReply chunked = reply(200, testing::seeded_bytes(300'000, 12));
  chunked.chunked = true;
  server_.route("GET", "/tool.zip", chunked);
  ProgressLog progress;
  EXPECT_TRUE(client_.download(server_.url("/tool.zip"), folder_.string() + "/", "tool.zip", {}, progress.function()));
  EXPECT_EQ(progress.reports, (std::vector<Report>{{DownloadStatus::Started, 0},
                                                   {DownloadStatus::InProgress, 131'072},
                                                   {DownloadStatus::InProgress, 262'144},
                                                   {DownloadStatus::InProgress, 300'000}}));
  EXPECT_TRUE(testing::read_file(folder_.path() / "tool.zip") == chunked.body);
}

TEST_F(SimpleHttpDownloaderTest, DownloadOfAnErrorRemovesTheOldFileAndKeepsTheStatus) {
  server_.route("GET", "/status", reply(201, "created"));
  std::string body;
  EXPECT_FALSE(client_.get(server_.url("/status"), body, 0, 0));
  EXPECT_EQ(client_.get_status_code(), 201u);

  server_.route("GET", "/missing", reply(404, "not here"));
  testing::write_file(folder_.path() / "old.bin", "old");
  ProgressLog progress;
  EXPECT_FALSE(client_.download(server_.url("/missing"), folder_.string(), "old.bin", {}, progress.function()));
  EXPECT_TRUE(progress.reports.empty());
  EXPECT_TRUE(testing::folder_names(folder_.path()).empty());
  EXPECT_EQ(client_.get_status_code(), 201u); // download leaves it alone
  EXPECT_EQ(SimpleHttpDownloader(testing::settings_for(server_)).get_status_code(), 0u);
  EXPECT_EQ(client_.new_instance()->get_status_code(), 0u);
}

TEST_F(SimpleHttpDownloaderTest, CutOrResetBodiesFail) {
  const std::string content = testing::seeded_bytes(400'000, 13);
  struct Row {
    const char* name;
    bool chunked;
    bool reset;
  };
  const Row rows[] = {{"cut", false, false}, {"cut chunked", true, false}, {"reset", false, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RouteReply r = reply(200, content);
    r.chunked = row.chunked;
    r.cut_after_bytes = 200'000;
    r.reset = row.reset;
    server_.route("GET", "/cut", r);
    server_.route("POST", "/cut", r);
    std::string out = "unchanged";
    EXPECT_FALSE(client_.get(server_.url("/cut"), out, 0, 0));
    EXPECT_EQ(out, "unchanged");
    EXPECT_FALSE(client_.post(server_.url("/cut"), "{}", out, 0));
    EXPECT_EQ(out, "unchanged");
    ProgressLog progress;
    EXPECT_FALSE(client_.download(server_.url("/cut"), folder_.string(), "cut.bin", {}, progress.function()));
    EXPECT_TRUE(testing::folder_names(folder_.path()).empty());
  }
}

TEST_F(SimpleHttpDownloaderTest, DownloadIntoAMissingFolderFails) {
  server_.route("GET", "/f", reply(200, "content"));
  testing::LogCapture log;
  ProgressLog progress;
  EXPECT_FALSE(client_.download(server_.url("/f"), folder_.string() + "/missing", "f.bin", {}, progress.function()));
  EXPECT_NE(log.text().find("failed to perform get request. failed to create file "), std::string::npos);
  EXPECT_EQ(progress.reports, (std::vector<Report>{{DownloadStatus::Started, 0}}));
}

TEST_F(SimpleHttpDownloaderTest, CertificatesThatDoNotVerifyFail) {
  for (const testing::UnverifiableCertificate& row : testing::unverifiable_certificates()) {
    SCOPED_TRACE(row.name);
    RoutedHttpsServer server(RoutedHttpsServerOptions{row.chain, row.key, false});
    server.route("GET", "/x", reply(200, "x"));
    HttpClientSettings settings = testing::settings_for(server);
    if (!row.trust_test_ca) settings.extra_ca_file.clear();
    SimpleHttpDownloader client(settings);
    std::string body;
    EXPECT_FALSE(client.get(server.url("/x"), body, 0, 0));
    EXPECT_FALSE(client.get("https://localhost:" + std::to_string(server.port()) + "/x", body, 0, 0));
    EXPECT_FALSE(client.download(server.url("/x"), folder_.string(), "x.bin"));
    EXPECT_FALSE(check_internet_connection(settings));
    EXPECT_TRUE(server.requests().empty());
  }
  EXPECT_TRUE(testing::folder_names(folder_.path()).empty());
}

TEST_F(SimpleHttpDownloaderTest, RedirectsNeverLeaveHttps) {
  server_.route("GET", "/target", reply(200, "reply"));
  server_.route("GET", "/to-https", RouteReply::redirect(302, server_.url("/target")));
  server_.route("GET", "/to-http", RouteReply::redirect(302, server_.plain_url("/target")));
  std::string body;
  EXPECT_TRUE(client_.get(server_.url("/to-https"), body, 0, 0));
  EXPECT_EQ(body, "reply");
  body = "unchanged";
  EXPECT_FALSE(client_.get(server_.url("/to-http"), body, 0, 0));
  EXPECT_EQ(body, "unchanged");
  EXPECT_EQ(client_.get_status_code(), 302u);
  for (const auto& request : server_.requests()) EXPECT_TRUE(request.tls) << request.target;
}

TEST_F(SimpleHttpDownloaderTest, ConnectivityCheck) {
  const std::string path = kConnectionTestPath;
  {
    server_.route("GET", path, reply(200, "connection test"));
    testing::LogCapture log;
    EXPECT_TRUE(check_internet_connection(testing::settings_for(server_)));
    EXPECT_NE(log.text().find("verified that agent is connected to internet"), std::string::npos);
  }
  {
    server_.route("GET", path, reply(404, "gone"));
    testing::LogCapture log;
    EXPECT_FALSE(check_internet_connection(testing::settings_for(server_)));
    EXPECT_EQ(log.text().find("failed to perform get request."), std::string::npos) << log.text();
  }
  {
    HttpClientSettings offline = testing::settings_for(server_);
    offline.resources_host = "127.0.0.1:" + std::to_string(testing::closed_port());
    testing::LogCapture log;
    EXPECT_FALSE(check_internet_connection(offline));
    EXPECT_EQ(count_of(log.text(), "failed to perform get request. "), 1u) << log.text();
  }
  EXPECT_EQ(server_.requests_to("GET", path).size(), 2u);
}

} // namespace
} // namespace virel
