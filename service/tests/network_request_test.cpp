/*
 * Pins down NetworkRequest against a local HTTPS server: which statuses count as success, what
 * reaches the caller's body or the destination file, when a request is sent twice and what is
 * logged. A test sets a route, makes the call, then compares the result, get_status_code() and the
 * requests the server recorded. The status belongs to the calling thread's last request and is 0
 * when no reply arrived. Aborting works through a static function that reaches downloads of other
 * clients too, so the abort tests also check that nothing is left pending for the next one.
 */
#include "service/network_request.h"

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/tests/log_capture.h"
#include "service/internet_status_callback.h"
#include "service/tests/http_test_support.h"
#include "testbed/tls/test_pki.h"

namespace virel {
namespace {

using PemvoRMM::Common::DownloadStatus;
using testbed::Gate;
using testbed::RoutedHttpsServer;
using testbed::RoutedHttpsServerOptions;
using testbed::RouteReply;
using testing::ProgressLog;
using testing::reply;
using testing::Report;

constexpr uint64_t kMiB = 1'048'576;

class NetworkRequestTest : public testing::HttpClientTest<NetworkRequest> {
protected:
  std::string dest() const { return folder_.string(); }
};

// Download is stricter than get: a 201, a 204 or a 206 fails too, so a partial reply cannot pass
// for the whole file.
TEST_F(NetworkRequestTest, DownloadCountsOnly200AndOpensTheFileOnlyThen) {
  struct Row {
    unsigned status;
    bool result;
  };
  const Row rows[] = {{200, true},  {201, false}, {204, false}, {206, false},
                      {400, false}, {404, false}, {500, false}, {503, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    const std::string path = "/file" + std::to_string(row.status);
    server_.route("GET", path, reply(row.status, "body of " + std::to_string(row.status)));
    const std::filesystem::path target = folder_.path() / "out.bin";
    // Written again for each row, so that a file opened or emptied by a refused reply would show.
    testing::write_file(target, "old content");
    ProgressLog progress;
    EXPECT_EQ(client_.download(server_.url(path), dest(), "out.bin", {}, progress.function()), row.result);
    EXPECT_EQ(client_.get_status_code(), row.status);
    if (row.result) {
      EXPECT_EQ(testing::read_file(target), "body of 200");
      // A body this short reaches no full MiB, so no InProgress report lies between the two.
      EXPECT_EQ(progress.reports, (std::vector<Report>{{DownloadStatus::Started, 0}, {DownloadStatus::Finished, 100}}));
    } else {
      // Error bodies never reach the destination, which stays as it was.
      EXPECT_EQ(testing::read_file(target), "old content");
      EXPECT_TRUE(progress.reports.empty());
    }
    EXPECT_EQ(testing::folder_names(folder_.path()), std::vector<std::string>{"out.bin"});
  }
}

// Three outcomes: a 2xx succeeds; 400 and 404 fail at once but hand over the body, so the caller
// can read the error in it; the other rejected statuses in the table are tried once more and leave
// the body empty.
TEST_F(NetworkRequestTest, GetStatusTableWithOneRetryForRejectedStatuses) {
  struct Row {
    unsigned status;
    bool result;
    size_t requests;
    bool body_returned;
  };
  const Row rows[] = {
      {200, true, 1, true},   {201, true, 1, true},   {204, true, 1, false},  {299, true, 1, true},
      {300, false, 2, false}, {400, false, 1, true},  {401, false, 2, false}, {404, false, 1, true},
      {500, false, 2, false}, {503, false, 2, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    const std::string path = "/get" + std::to_string(row.status);
    const std::string content = row.status == 204 ? "" : "reply " + std::to_string(row.status);
    server_.route("GET", path, reply(row.status, content));
    // Filled beforehand to show that get replaces or clears the text, also when it fails.
    std::string body = "stale";
    EXPECT_EQ(client_.get(server_.url(path), body, 0, 0), row.result);
    EXPECT_EQ(client_.get_status_code(), row.status);
    EXPECT_EQ(body, row.body_returned ? content : "");
    EXPECT_EQ(server_.requests_to("GET", path).size(), row.requests);
  }
}

TEST_F(NetworkRequestTest, GetRetrySucceedsOnTheSecondAttempt) {
  server_.route_sequence("GET", "/flaky", {reply(503, "busy"), reply(200, "fine")});
  std::string body;
  EXPECT_TRUE(client_.get(server_.url("/flaky"), body, 0, 0));
  // The body of the failed first attempt is not left in front of the second.
  EXPECT_EQ(body, "fine");
  EXPECT_EQ(server_.requests_to("GET", "/flaky").size(), 2u);

  // A call that is already the second attempt makes no third.
  server_.route("GET", "/down", reply(503));
  EXPECT_FALSE(client_.get(server_.url("/down"), body, 0, 1));
  EXPECT_EQ(server_.requests_to("GET", "/down").size(), 1u);
}

TEST_F(NetworkRequestTest, PostStatusTableAlwaysOverTlsToPort443) {
  struct Row {
    unsigned status;
    bool result;
  };
  // Success is a list of four codes, not the whole 2xx range: 203 and 205 fail.
  const Row rows[] = {{200, true},  {201, true},  {202, true},  {204, true},
                      {203, false}, {205, false}, {400, false}, {500, false}};
  // The scheme and port of the URL are not used: every form reaches the
  // server through the mapping of localhost:443.
  const std::string urls[] = {"https://localhost/api/activity", "http://localhost/api/activity",
                              "https://localhost:8443/api/activity?x=1", "http://localhost:80/api/activity"};
  size_t sent = 0;
  for (const Row& row : rows) {
    for (const std::string& url : urls) {
      SCOPED_TRACE(std::to_string(row.status) + " " + url);
      server_.route("POST", "/api/activity", reply(row.status, "{\"id\":1}"));
      std::string response = "untouched";
      EXPECT_EQ(client_.post(url, "{\"a\":\"b\"}", response, 0), row.result);
      EXPECT_EQ(client_.get_status_code(), row.status);
      // The route does have a body, but post does not pass it on.
      EXPECT_EQ(response, "untouched");
      const auto requests = server_.requests_to("POST", "/api/activity");
      // One request for each call, refused ones included: post does not retry, so repeating is up
      // to the caller.
      ASSERT_EQ(requests.size(), ++sent);
      const testbed::RoutedRequest& request = requests.back();
      EXPECT_TRUE(request.tls);
      EXPECT_EQ(request.body, "{\"a\":\"b\"}");
      EXPECT_EQ(request.header("Content-Type"), "application/json");
      // Without a port, also for the URL that names 8443: the header follows the port the call is
      // made for, 443.
      EXPECT_EQ(request.header("Host"), "localhost");
      EXPECT_EQ(request.header("User-Agent"), "PemvoRMM Agent");
    }
  }
  EXPECT_EQ(server_.requests_to("POST", "/api/activity").back().target, "/api/activity");
}

// Narrower than post: a 200 or 201 counts as failure here, and a failure is not repeated.
TEST_F(NetworkRequestTest, PatchCountsOnly204) {
  struct Row {
    unsigned status;
    bool result;
  };
  const Row rows[] = {{204, true}, {200, false}, {201, false}, {202, false}, {404, false}};
  size_t sent = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    server_.route("PATCH", "/api/signal/7", reply(row.status, row.status == 204 ? "" : "x"));
    EXPECT_EQ(client_.patch("http://localhost:8080/api/signal/7"), row.result);
    EXPECT_EQ(client_.get_status_code(), row.status);
    const auto requests = server_.requests_to("PATCH", "/api/signal/7");
    ASSERT_EQ(requests.size(), ++sent);
    EXPECT_TRUE(requests.back().tls);
    EXPECT_TRUE(requests.back().body.empty());
  }
}

TEST_F(NetworkRequestTest, PostAndPatchWithoutAServerLeaveStatusZero) {
  std::string response;
  // localhost:443 mapped to a port on which nothing listens.
  HttpClientSettings settings = testing::settings_for(server_);
  // Replaces the good mapping, so the connection is refused and no reply exists to take a status
  // from.
  settings.connect_to = {"localhost:443:127.0.0.1:" + std::to_string(testing::closed_port())};
  NetworkRequest client(settings);
  EXPECT_FALSE(client.post("https://localhost/api/activity", "{}", response, 0));
  EXPECT_EQ(client.get_status_code(), 0u);
  EXPECT_FALSE(client.patch("https://localhost/api/activity"));
  EXPECT_EQ(client.get_status_code(), 0u);
  // Text that is no URL makes the call return false rather than throw.
  EXPECT_FALSE(client.post("not a url", "{}", response, 0));
}

// The backup repository shares one client between every page and worker:
// each caller must read the status of its own request, not of whichever
// request ended last.
TEST_F(NetworkRequestTest, ThreadsSharingOneClientEachReadTheStatusOfTheirOwnCall) {
  // Many rounds give the two threads' calls a chance to overlap; neither 200 nor 404 is retried,
  // so each path must see exactly this many requests.
  constexpr int kRounds = 200;
  server_.route("GET", "/found", reply(200, "found"));
  server_.route("GET", "/missing", reply(404, "missing"));
  const std::vector<std::string> faults =
      testing::shared_client_mix_ups(client_, server_.url("/found"), server_.url("/missing"), kRounds);
  // front() is evaluated only when the expectation fails, which means the list is not empty.
  EXPECT_TRUE(faults.empty()) << faults.size() << " calls, the first: " << faults.front();
  EXPECT_EQ(server_.requests_to("GET", "/found").size(), size_t{kRounds});
  EXPECT_EQ(server_.requests_to("GET", "/missing").size(), size_t{kRounds});
  // The test's own thread made no call.
  EXPECT_EQ(client_.get_status_code(), 0u);
}

TEST_F(NetworkRequestTest, GetBodiesOfAnyLengthArriveWhole) {
  // Covers an empty body, both sides of 32 KiB and bodies of 1 MiB and more.
  const size_t sizes[] = {0, 32'768, 32'769, kMiB, 5 * kMiB + 3};
  for (const size_t size : sizes) {
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (chunked ? " chunked" : " with length"));
      RouteReply r = reply(200, testing::seeded_bytes(size, static_cast<uint32_t>(size)));
      // A chunked reply announces no length, so its end has to be found by the last chunk instead
      // of a byte count.
      r.chunked = chunked;
      server_.route("GET", "/big", r);
      std::string body;
      EXPECT_TRUE(client_.get(server_.url("/big"), body, 0, 0));
      EXPECT_EQ(body.size(), size);
      // Compared as a truth value: EXPECT_EQ would print megabytes of bytes on a mismatch.
      EXPECT_TRUE(body == r.body);
    }
  }
}

TEST_F(NetworkRequestTest, GetBodyAboveTheCapFails) {
  HttpClientSettings settings = testing::settings_for(server_);
  // The cap is inclusive: 65536 bytes pass, 65537 fail. In the chunked row no length is announced,
  // so the excess shows only while the body arrives.
  settings.max_body_size = 65'536;
  NetworkRequest client(settings);
  struct Row {
    size_t size;
    bool chunked;
    bool result;
  };
  const Row rows[] = {{65'536, false, true}, {65'536, true, true}, {65'537, false, false}, {65'537, true, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.size) + (row.chunked ? " chunked" : ""));
    const std::string path = "/cap" + std::to_string(row.size) + (row.chunked ? "c" : "");
    RouteReply r = reply(200, std::string(row.size, 'j'));
    r.chunked = row.chunked;
    server_.route("GET", path, r);
    std::string body = "stale";
    EXPECT_EQ(client.get(server_.url(path), body, 0, 0), row.result);
    EXPECT_EQ(body.size(), row.result ? row.size : 0u);
    // The status stays 200 because the headers had arrived; the return value is what tells the
    // caller the body was refused. Such a failure is not retried, unlike a timeout.
    EXPECT_EQ(client.get_status_code(), 200u);
    EXPECT_EQ(server_.requests_to("GET", path).size(), 1u);
  }
}

TEST_F(NetworkRequestTest, CutOrResetBodiesFail) {
  const std::string content = testing::seeded_bytes(200'000, 9);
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
    // Half of the 200000 bytes are sent. With a length the shortfall shows against Content-Length;
    // chunked, the closing chunk is missing; in the last row the connection is reset.
    r.cut_after_bytes = 100'000;
    r.reset = row.reset;
    server_.route("GET", "/cut", r);
    std::string body = "stale";
    EXPECT_FALSE(client_.get(server_.url("/cut"), body, 0, 0));
    EXPECT_EQ(body, "");

    const std::filesystem::path target = folder_.path() / "cut.bin";
    testing::write_file(target, "old content");
    ProgressLog progress;
    EXPECT_FALSE(client_.download(server_.url("/cut"), dest(), "cut.bin", {}, progress.function()));
    // The cut bytes did not replace the old file, and the folder check shows no partial file
    // beside it.
    EXPECT_EQ(testing::read_file(target), "old content");
    EXPECT_EQ(testing::folder_names(folder_.path()), std::vector<std::string>{"cut.bin"});
    ASSERT_FALSE(progress.reports.empty());
    // Finished with 100 is reported for a failed transfer too, so it means the end of the work and
    // not success.
    EXPECT_EQ(progress.reports.back(), Report(DownloadStatus::Finished, 100));
  }
}

TEST_F(NetworkRequestTest, AServerThatDoesNotAnswerIsGivenUp) {
  HttpClientSettings settings = testing::settings_for(server_);
  // One second of silence is the limit and the server waits ten, so the outcome does not hinge on
  // small delays.
  settings.stall_timeout = std::chrono::milliseconds(1'000);
  NetworkRequest client(settings);
  RouteReply late = reply(200, "late");
  late.delay = std::chrono::milliseconds(10'000);
  server_.route("GET", "/late", late);

  std::string body = "stale";
  EXPECT_FALSE(client.get(server_.url("/late"), body, 0, 0));
  EXPECT_EQ(body, "");
  EXPECT_EQ(client.get_status_code(), 0u);
  // A timeout gets the same one retry as a 503, so the call may take about twice the limit.
  EXPECT_EQ(server_.requests_to("GET", "/late").size(), 2u);
}

TEST_F(NetworkRequestTest, DownloadReportsEachWholeMebibyte) {
  struct Row {
    uint64_t size;
    std::vector<Report> reports;
  };
  // The InProgress value is the number of whole MiB received: 3.5 MiB gives 1, 2 and 3, and one
  // byte less than a MiB gives none. Finished carries 100 whatever the size.
  const Row rows[] = {
      {0, {{DownloadStatus::Started, 0}, {DownloadStatus::Finished, 100}}},
      {kMiB - 1, {{DownloadStatus::Started, 0}, {DownloadStatus::Finished, 100}}},
      {kMiB, {{DownloadStatus::Started, 0}, {DownloadStatus::InProgress, 1}, {DownloadStatus::Finished, 100}}},
      {3 * kMiB + kMiB / 2,
       {{DownloadStatus::Started, 0},
        {DownloadStatus::InProgress, 1},
        {DownloadStatus::InProgress, 2},
        {DownloadStatus::InProgress, 3},
        {DownloadStatus::Finished, 100}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    const std::string content = testing::seeded_bytes(row.size, 3);
    server_.route("GET", "/image.iso", reply(200, content));
    ProgressLog progress;
    EXPECT_TRUE(client_.download(server_.url("/image.iso"), dest(), "image.iso", {}, progress.function()));
    EXPECT_EQ(progress.reports, row.reports);
    EXPECT_TRUE(testing::read_file(folder_.path() / "image.iso") == content);
    EXPECT_EQ(testing::folder_names(folder_.path()), std::vector<std::string>{"image.iso"});
  }
  // The form without progress downloads the same.
  EXPECT_TRUE(client_.download(server_.url("/image.iso"), dest(), "again.iso"));
  // The route still serves the last row's body, 3.5 MiB = 3670016 bytes.
  EXPECT_EQ(std::filesystem::file_size(folder_.path() / "again.iso"), 3 * kMiB + kMiB / 2);
}

TEST_F(NetworkRequestTest, DownloadIntoAMissingFolderFails) {
  server_.route("GET", "/f", reply(200, "content"));
  ProgressLog progress;
  EXPECT_FALSE(client_.download(server_.url("/f"), dest() + "/missing", "f.bin", {}, progress.function()));
  // The reply came in, so the status is 200; the failure is local. With no file opened, not even
  // Started is reported.
  EXPECT_EQ(client_.get_status_code(), 200u);
  EXPECT_TRUE(progress.reports.empty());
  EXPECT_TRUE(testing::folder_names(folder_.path()).empty());
}

TEST_F(NetworkRequestTest, RedirectsAreFollowedToHttpsOnly) {
  server_.route("GET", "/target", reply(200, "secret reply"));
  server_.route("GET", "/to-https", RouteReply::redirect(302, server_.url("/target")));
  server_.route("GET", "/to-http", RouteReply::redirect(302, server_.plain_url("/target")));
  server_.route("GET", "/to-http-301", RouteReply::redirect(301, server_.plain_url("/target")));

  std::string body;
  EXPECT_TRUE(client_.get(server_.url("/to-https"), body, 0, 0));
  EXPECT_EQ(body, "secret reply");
  EXPECT_TRUE(client_.download(server_.url("/to-https"), dest(), "followed.txt"));
  EXPECT_EQ(testing::read_file(folder_.path() / "followed.txt"), "secret reply");

  for (const char* path : {"/to-http", "/to-http-301"}) {
    SCOPED_TRACE(path);
    body = "stale";
    EXPECT_FALSE(client_.get(server_.url(path), body, 0, 0));
    EXPECT_EQ(body, "");
    EXPECT_FALSE(client_.download(server_.url(path), dest(), "refused.txt"));
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / "refused.txt"));
  }
  // The server also listens for plain HTTP and would record a request made there, so this shows
  // that the redirects were refused before anything was sent in the clear.
  for (const auto& request : server_.requests()) EXPECT_TRUE(request.tls) << request.target;
}

TEST_F(NetworkRequestTest, CertificatesThatDoNotVerifyFail) {
  for (const testing::UnverifiableCertificate& row : testing::unverifiable_certificates()) {
    SCOPED_TRACE(row.name);
    // Each row needs a server of its own, because the certificate is given at construction.
    RoutedHttpsServer server(RoutedHttpsServerOptions{row.chain, row.key, false});
    server.route("GET", "/x", reply(200, "x"));
    server.route("POST", "/x", reply(200));
    server.route("PATCH", "/x", reply(204));
    HttpClientSettings settings = testing::settings_for(server);
    if (!row.trust_test_ca) settings.extra_ca_file.clear();
    NetworkRequest client(settings);
    std::string body;
    EXPECT_FALSE(client.get(server.url("/x"), body, 0, 0));
    EXPECT_EQ(client.get_status_code(), 0u);
    EXPECT_FALSE(client.get("https://localhost:" + std::to_string(server.port()) + "/x", body, 0, 0));
    EXPECT_FALSE(client.download(server.url("/x"), dest(), "x.bin"));
    EXPECT_FALSE(client.post("https://localhost/x", "{}", body, 0));
    EXPECT_FALSE(client.patch("https://localhost/x"));
    // With TLS 1.3 the server may finish its handshake before the client
    // rejects the certificate; no request is ever sent.
    EXPECT_TRUE(server.requests().empty());
  }
  EXPECT_TRUE(testing::folder_names(folder_.path()).empty());
}

// The CAs are read once for many transfers; an extra CA file that changed is
// read again, and one that is missing or does not load is reported at each
// connection.
TEST_F(NetworkRequestTest, TheExtraCaFileIsReadAgainOnceItChanges) {
  server_.route("GET", "/ca", reply(200, "ok"));
  const std::filesystem::path file = folder_.path() / "extra-ca.pem";
  HttpClientSettings settings = testing::settings_for(server_);
  settings.extra_ca_file = file;
  const std::string trusted = testing::read_file(testbed::shared_test_pki().ca());
  const std::string other = testing::read_file(testbed::shared_test_pki().untrusted_ca());
  struct Step {
    const char* what;
    std::optional<std::string> content; // nullopt: no file
    bool verifies;
    const char* logged; // at each connection
  };
  // The order matters: each step changes the same path, so a CA set kept from the step before
  // would give the wrong result, for instance by still trusting the server at the second step.
  const Step steps[] = {
      {"the server's CA", trusted, true, nullptr},
      {"another CA", other, false, nullptr},
      {"the server's CA again", trusted, true, nullptr},
      {"no file", std::nullopt, false, "does not exist"},
      {"no certificate", std::string("not a certificate\n"), false, "Invalid CA bundle: "},
      {"both CAs", other + trusted, true, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.content) {
      testing::write_file(file, *step.content);
    } else {
      std::filesystem::remove(file);
    }
    testing::LogCapture log;
    // A new client each time, in the same process, so what is kept between clients is tested too.
    NetworkRequest client(settings);
    // Two calls with the file unchanged: the second must give the same result as the first.
    for (int i = 0; i < 2; ++i) {
      std::string body;
      EXPECT_EQ(client.get(server_.url("/ca"), body, 0, 0), step.verifies);
      EXPECT_EQ(body, step.verifies ? "ok" : "");
    }
    if (step.logged != nullptr) {
      // At least two, not exactly two: a get that cannot connect tries again and may log once
      // more.
      EXPECT_GE(log.count(step.logged), 2u);
    }
  }
}

TEST_F(NetworkRequestTest, OnlyDownloadsUseTheEnvironmentsProxy) {
  server_.route("GET", "/p", reply(200, "direct"));
  server_.route("POST", "/p", reply(201));
  server_.route("PATCH", "/p", reply(204));
  const std::string proxy = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  // Nothing listens at the proxy address, so whatever goes through it fails; get, post and patch
  // succeed because they do not.
  const testing::ScopedEnv https_proxy("https_proxy", proxy);
  // An empty value overrides any exemption inherited from the environment, which could let the
  // download go direct.
  const testing::ScopedEnv no_proxy("no_proxy", "");

  std::string body;
  EXPECT_TRUE(client_.get(server_.url("/p"), body, 0, 0));
  EXPECT_TRUE(client_.post("https://localhost/p", "{}", body, 0));
  EXPECT_TRUE(client_.patch("https://localhost/p"));
  EXPECT_FALSE(client_.download(server_.url("/p"), dest(), "p.txt"));
  EXPECT_EQ(client_.get_status_code(), 0u);
  // The one GET is that of get(); the download did not fall back to a direct connection.
  EXPECT_EQ(server_.requests_to("GET", "/p").size(), 1u);
}

TEST_F(NetworkRequestTest, AbortStopsTheRunningDownload) {
  server_.route("GET", "/long", reply(200, testing::seeded_bytes(3 * kMiB, 5)));
  ProgressLog progress;
  auto report = progress.function();
  // Starts as true so that the check fails if the callback does not reach the abort.
  bool first_abort = true;
  // Aborts from within the progress callback, after the first of three MiB.
  const auto aborting = [&](std::string& message, DownloadStatus status, uint32_t value) {
    report(message, status, value);
    if (status == DownloadStatus::InProgress && value == 1) {
      first_abort = NetworkRequest::abort_downloads();
    }
  };
  EXPECT_FALSE(client_.download(server_.url("/long"), dest(), "long.bin", {}, aborting));
  // abort_downloads returns whether an abort was pending already, so the first call gives false;
  // it does not say whether a download was stopped.
  EXPECT_FALSE(first_abort);
  EXPECT_EQ(progress.reports.back(), Report(DownloadStatus::Finished, 100));
  EXPECT_TRUE(testing::folder_names(folder_.path()).empty());
}

TEST_F(NetworkRequestTest, AbortWithNoDownloadRunningIsNotKept) {
  server_.route("GET", "/f", reply(200, testing::seeded_bytes(kMiB + 10, 1)));
  // The second false is the point: the first call found nothing to stop and left nothing pending,
  // or the download below would be cut.
  EXPECT_FALSE(NetworkRequest::abort_downloads());
  EXPECT_FALSE(NetworkRequest::abort_downloads());
  EXPECT_TRUE(client_.download(server_.url("/f"), dest(), "f.bin"));
  EXPECT_EQ(std::filesystem::file_size(folder_.path() / "f.bin"), kMiB + 10);
}

TEST_F(NetworkRequestTest, AbortReachesEveryRunningDownloadAndNoLaterOne) {
  // Both downloads stall after their first 1.5 MiB until the gate opens.
  auto gate = std::make_shared<Gate>();
  RouteReply held = reply(200, testing::seeded_bytes(3 * kMiB, 8));
  // Past the first MiB, so that each download reports 1 before it stalls, and short of the whole
  // body, so that it cannot finish.
  held.hold_after_bytes = kMiB + kMiB / 2;
  held.gate = gate;
  server_.route("GET", "/held", held);

  // Links the test to one download: the promise tells that it is under way, the future holds what
  // it returned.
  struct Running {
    std::promise<void> first_mebibyte;
    std::future<bool> result;
  };
  Running runs[2];
  for (size_t i = 0; i < 2; ++i) {
    std::future<void> started = runs[i].first_mebibyte.get_future();
    // Each run has its own client and file name, so what the two share is the static abort.
    runs[i].result = std::async(std::launch::async, [this, i, &runs] {
      NetworkRequest client(testing::settings_for(server_));
      bool told = false;
      return client.download(server_.url("/held"), dest(), "held" + std::to_string(i), {},
                             [&](std::string&, DownloadStatus status, uint32_t value) {
                               // A promise can be set once; a second set_value would throw.
                               if (status == DownloadStatus::InProgress && value == 1 && !told) {
                                 told = true;
                                 runs[i].first_mebibyte.set_value();
                               }
                             });
    });
    // Without this wait the abort could come before a download has begun, and would then not apply
    // to it.
    ASSERT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }

  EXPECT_FALSE(NetworkRequest::abort_downloads());
  // New clients (the connectivity monitor makes them all the time) do not
  // cancel the abort.
  NetworkRequest unconfigured;
  NetworkRequest fresh(testing::settings_for(server_));
  auto another = fresh.new_instance();
  EXPECT_TRUE(NetworkRequest::abort_downloads()); // still pending for both

  // The gate is still closed: the downloads must end while the server is silent, not when the next
  // bytes arrive.
  for (Running& run : runs) {
    ASSERT_EQ(run.result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(run.result.get());
  }
  gate->open();
  EXPECT_TRUE(testing::folder_names(folder_.path()).empty());

  // A download that starts after the abort runs to its end.
  server_.route("GET", "/later", reply(200, "later"));
  // This client was made while the abort was pending, and still downloads.
  EXPECT_TRUE(another->download(server_.url("/later"), dest(), "later.txt"));
  EXPECT_EQ(testing::read_file(folder_.path() / "later.txt"), "later");
  EXPECT_FALSE(NetworkRequest::abort_downloads());
}

TEST_F(NetworkRequestTest, HiddenUrlsNeverReachTheLog) {
  const std::string token = "rt-4f1c9e1d0b";
  const std::string path = "/api/device/" + token + "/plans";
  // A 503 makes get retry, so the texts of both attempts are searched for the token.
  server_.route("GET", path, reply(503, "busy"));
  server_.route("POST", path, reply(200));
  testing::LogCapture log;
  std::string body;
  EXPECT_FALSE(client_.get(server_.url(path), body, PemvoRMM::Common::hide_url, 0));
  EXPECT_FALSE(client_.get(server_.url(path), body, PemvoRMM::Common::hide_url | PemvoRMM::Common::quiet, 0));
  EXPECT_TRUE(client_.post("https://localhost" + path, "{}", body, PemvoRMM::Common::hide_url));
  const std::string text = log.text();
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  EXPECT_NE(text.find("Failed to contact : URL, StatusCode : 503"), std::string::npos);
  EXPECT_NE(text.find("Open result : URL Status : 503"), std::string::npos);
  // The second attempt logs its connection events.
  EXPECT_NE(text.find("CONNECTING_TO_SERVER: "), std::string::npos);
  EXPECT_NE(text.find("REQUEST_COMPLETE: "), std::string::npos);
  EXPECT_NE(text.find("status: 200"), std::string::npos);
}

TEST_F(NetworkRequestTest, QuietGetLogsOnlyTheOpenFailure) {
  HttpClientSettings settings = testing::settings_for(server_);
  NetworkRequest client(settings);
  // A literal address with its own port is not covered by the mapping of localhost:443, so the
  // connection is refused.
  const std::string url = "https://127.0.0.1:" + std::to_string(testing::closed_port()) + "/x";
  testing::LogCapture log;
  std::string body;
  EXPECT_FALSE(client.get(url, body, PemvoRMM::Common::quiet, 0));
  const std::string text = log.text();
  size_t count = 0;
  for (size_t at = text.find("GET Failed to open resource with error"); at != std::string::npos;
       at = text.find("GET Failed to open resource with error", at + 1)) {
    ++count;
  }
  // One line for each of the two attempts; the checks below show that quiet drops the contact
  // message and that the address is left out even without hide_url.
  EXPECT_EQ(count, 2u) << text;
  EXPECT_EQ(text.find(url), std::string::npos) << text;
  EXPECT_EQ(text.find("Failed to contact"), std::string::npos) << text;
}

TEST(InternetStatusCallback, LogsTheEventTexts) {
  testing::LogCapture log;
  internet_status_callback(internet_status::connecting_to_server);
  // A bare number works like the named constant: 110 is logged as REDIRECT, and a code with no
  // text is still logged with its number.
  internet_status_callback(110);
  internet_status_callback(999);
  const std::string text = log.text();
  EXPECT_NE(text.find("CONNECTING_TO_SERVER: "), std::string::npos) << text;
  EXPECT_NE(text.find("REDIRECT: "), std::string::npos) << text;
  EXPECT_NE(text.find("Unknown Status: , 999 Given"), std::string::npos) << text;
}

} // namespace
} // namespace virel
