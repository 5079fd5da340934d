/*
 * Drives BackupRepository against a local HTTPS server that plays the backup service, and compares
 * three things: the values returned, the requests the server recorded and the captured log. The
 * fixture starts the server, registers one token with its replies and builds a NetworkRequest
 * whose connections lead there; make() then hands out repositories that share it. A successful
 * get_device_plans also starts a background keep-alive task, so tests wait for its requests or
 * destroy the repository before they count. Tests of pauses and retries replace the real clock
 * with a fake one. Plan jobs come from a separate gRPC server.
 */
#include "service/backup_repository.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/fake_clock.h"
#include "common/tests/log_capture.h"
#include "protocol/image_restore_plan_codec.h"
#include "service/network_request.h"
#include "service/tests/http_test_support.h"
#include "service/tests/replicator_test_support.h"
#include "testbed/backup_service/backup_service_rest.h"

namespace virel {
namespace {

using namespace std::chrono_literals;
using testbed::BackupServiceRest;
using testbed::RouteReply;

// Carries every RFC 3986 path character that is not alphanumeric.
const std::string kToken = "Rk-._~!$&'()*+,;=:@9z";
const std::string kOtherToken = "second-token-77";
// The plan has no destination field, yet EndpointTableWithAndWithoutCompression expects CLOUD for
// it: the repository fills the gap.
const char* kDevice = R"j({"companyName":"C","organizationName":"O","deviceName":"D","deviceType":"T",
  "deviceClass":"K","deviceBackupStatus":"OK","nodeId":12,"plans":[{"id":"p","name":"n","type":"IMAGE"}]})j";
const char* kJobs = R"j([{"id":"j-1","created":1,"started":2,"completed":3,"status":"completed(2)","totalFiles":1,
  "totalBytes":2,"uploadedFiles":1,"uploadedBytes":2,"warningsNumber":0}])j";
const char* kSharePassword = "Share-Pa55-secret";

// Makes the certificates on the first call; later calls return the same object, so each fixture
// reuses one set of files.
const testbed::TestPki& signal_pki() {
  // Removed at exit, after the last test that used it.
  static const testing::TempFolder folder("dxq-signal-pki-");
  // Initialised after folder, so it is destroyed before it and does not outlive the files it
  // refers to.
  static const testbed::TestPki pki = [] {
    testbed::make_test_pki(folder.path() / "pki", testbed::signal_test_names());
    return testbed::TestPki{folder.path() / "pki"};
  }();
  return pki;
}

// Served by the fixture and built again for comparison, so the values must be fixed: a random or
// time-based field would break the equality of the serialised bytes. The log check also repeats
// the secret key as a literal, which has to be changed together with this one.
vrk::ImageRestorePlan restore_plan() {
  vrk::ImageRestorePlan plan;
  plan.set_aws_access_key_id("AKIATESTKEY000000001");
  plan.set_aws_secret_access_key("wJalrXUtnFEMI-secret-key");
  plan.set_session_token("session-token-value");
  plan.set_bucket("restore-bucket");
  plan.set_region("us-east-1");
  plan.set_expires(1'900'000'000);
  return plan;
}

// clock: where the keep-alive waits and the pauses between tries run (the
// real clock when null).
BackupRepositorySettings scaled_settings(Clock* clock = nullptr) {
  // Sixty seconds is far longer than a test runs in real time, so on the real clock the keep-alive
  // task sends no second request unless something wakes it. The clock is held as a plain pointer:
  // it must outlive the repository made with these settings.
  BackupRepositorySettings settings;
  settings.keep_alive_interval = 60s;
  settings.keep_alive_retry_interval = 60s;
  settings.running_check_wait = 10ms;
  settings.clock = clock;
  return settings;
}

// Polls in real time (up to 20 s, for a loaded machine) until ready()
// holds: for states the server's events do not announce.
template <typename Ready>
bool poll_until(Ready ready) {
  // The steady clock is unaffected by changes to the system time. ready() is tried before the
  // deadline is looked at, so a condition that came true during the last sleep still counts.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A clock on which a pause takes no time and leaves its duration on record.
struct PauseClock {
  // With auto-advance a wait moves the fake time forward itself, so a test with six pauses of 60 s
  // ends at once and pauses() still lists six durations.
  PauseClock() { clock.set_auto_advance(true); }
  std::vector<std::chrono::nanoseconds> pauses() const { return clock.sleeps(); }
  FakeClock clock;
};

// Gives each test its own server, so request counts start at zero; within one test they add up,
// which is why loops take a count before they act.
class BackupRepositoryTest : public ::testing::Test {
protected:
  BackupRepositoryTest()
      : server_(testbed::RoutedHttpsServerOptions{signal_pki().server_chain(), signal_pki().server_key(), false}),
        rest_(server_) {
    settings_.extra_ca_file = signal_pki().ca();
    settings_.connect_to = rest_.connect_to();
    internet_ = std::make_shared<NetworkRequest>(settings_);
    rest_.add_token(kToken, kDevice);
    // 4294967301 is 2^32 + 5, so an id cut to 32 bits would turn into 5 and miss this route.
    rest_.add_plan_jobs(kToken, 4294967301, kJobs);
    rest_.add_job_files(kToken, 4294967301, 88, restore_plan(),
                        R"j([{"id":1,"revisionId":2,"name":"disk0","date":3,"size":4}])j",
                        std::string(R"j({"path":"\\\\nas\\b","username":"u","password":")j") + kSharePassword + "\"}");
    rest_.serve_signals();
  }

  std::unique_ptr<BackupRepository> make(BackupRepositorySettings settings, bool compress = true,
                                         const std::string& host = testbed::kRestBackendHost) {
    return std::make_unique<BackupRepository>(host, internet_, kDefaultRepositoryBasePath, compress,
                                              std::move(settings));
  }

  size_t count(const std::string& method, const std::string& path) const {
    return server_.requests_to(method, path).size();
  }
  std::string path(const std::string& token, const std::string& rest) const {
    return BackupServiceRest::token_path(token, rest);
  }

  // Declared before rest_, which is built from it and must be destroyed first.
  testbed::RoutedHttpsServer server_;
  BackupServiceRest rest_;
  HttpClientSettings settings_;
  std::shared_ptr<NetworkRequest> internet_;
};

TEST_F(BackupRepositoryTest, EndpointTableWithAndWithoutCompression) {
  for (const bool compress : {true, false}) {
    SCOPED_TRACE(compress);
    testing::LogCapture log;
    const size_t before = server_.requests().size();
    {
      // The enclosing block destroys the repository before the requests are read: its destructor
      // waits for the keep-alive task, so that task can add no request afterwards.
      auto repository = make(scaled_settings(), compress);
      EXPECT_EQ(repository->files_url_format().ends_with(compress ? "/{}/files?compress=true" : "/{}/files"), true);

      const DeviceFetchResult device = repository->get_device_plans(kToken);
      EXPECT_EQ(device.status.code, 200);
      EXPECT_EQ(device.device.nodeId, 12);
      ASSERT_EQ(device.device.plans.size(), 1u);
      EXPECT_EQ(device.device.plans[0].destination, "CLOUD");

      const PlanJobsReply jobs = repository->get_plan_revisions(kToken, "4294967301");
      EXPECT_EQ(jobs.status.code, 200);
      ASSERT_EQ(jobs.jobs.size(), 1u);
      EXPECT_EQ(jobs.jobs[0].id, "j-1");

      const BackupFilesReply files = repository->get_plan_files(kToken, "4294967301", "88");
      EXPECT_EQ(files.status.code, 200);
      EXPECT_EQ(files.files.backupNetworkStorage.password, kSharePassword);
      // The plan is compared after decoding, because its encoded text depends on compress.
      ErrorOr<vrk::ImageRestorePlan> plan = decode_image_restore_plan(files.files.protobuf);
      ASSERT_TRUE(plan.has_value());
      EXPECT_EQ(plan.value().SerializeAsString(), restore_plan().SerializeAsString());

      // The last argument asks for a single attempt, so a refusal would show at once instead of
      // leading to pauses on the real clock.
      EXPECT_EQ(
          repository->submit_activity(kToken, "p", "n", "CLOUD", "BRENNICK_IMAGE_RESTORE_STARTED", "ok", true).code,
          201);
      const std::string data = "log.zip";
      EXPECT_EQ(
          repository->submit_signal({"2026-01-01T00:00:00Z", "div", "m", data, "RESTORE_TOOL_LOGS_UPLOAD", -1, true})
              .code,
          200);
      // The keep-alive request comes from the background task and may trail the calls above, so it
      // is waited for before the repository goes away.
      EXPECT_TRUE(
          server_.wait_until([&] { return !server_.requests_to("PATCH", path(kToken, "/keep-alive")).empty(); }, 5s));
    }
    std::vector<std::pair<std::string, std::string>> seen;
    const auto requests = server_.requests();
    // The server keeps the requests of both passes; starting at before leaves out those of the
    // first.
    for (size_t i = before; i < requests.size(); ++i) seen.emplace_back(requests[i].method, requests[i].target);
    // The keep-alive runs alongside the other calls, so its place in the order varies; sorting
    // both lists makes the comparison exact without depending on it.
    std::sort(seen.begin(), seen.end());
    const std::string root = std::string(testbed::kRestBasePath) + "/" + kToken;
    std::vector<std::pair<std::string, std::string>> expected = {
        {"GET", root + "/plans"},
        {"GET", root + "/plans/4294967301/jobs"},
        {"GET", root + "/plans/4294967301/jobs/88/files" + (compress ? "?compress=true" : "")},
        {"PATCH", root + "/keep-alive"},
        {"POST", root + "/create-activity"},
        {"POST", testbed::kAgentSignalPath},
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
    // Both host names lead to one server, so the Host header is what shows which was addressed:
    // the agent host for the signal, the backend host for the rest.
    for (size_t i = before; i < requests.size(); ++i) {
      if (requests[i].target == testbed::kAgentSignalPath) {
        EXPECT_EQ(requests[i].header("Host"), testbed::kRestAgentHost);
      } else {
        EXPECT_EQ(requests[i].header("Host"), testbed::kRestBackendHost);
      }
    }

    const std::string text = log.text();
    EXPECT_NE(
        text.find("Attempting to GET from https://app.backup.dxq.test/ws/backup/api/image-restore/***********/plans"),
        std::string::npos);
    EXPECT_NE(text.find("\"protobuf\":\"***********\""), std::string::npos);
    for (const std::string& secret :
         {kToken, std::string(kSharePassword), testbed::encode_restore_plan(restore_plan(), compress),
          std::string("wJalrXUtnFEMI-secret-key")}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
  }
}

// Status code 0 marks a call that got no reply. Several of these inputs would alter the path: a
// slash adds a segment, ? or # ends it, and a%41 would decode to aA.
TEST_F(BackupRepositoryTest, UnsafeTokensAndIdsAreRefusedBeforeSending) {
  testing::LogCapture log;
  auto repository = make(scaled_settings());
  const size_t before = server_.requests().size();
  for (const std::string token : {"a/b", "a?b", "a#b", "a%41", "a b", "a\tb", "a\x7f", "caf\xc3\xa9", ""}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(repository->get_device_plans(token).status.code, 0);
    EXPECT_EQ(repository->get_plan_files(token, "1", "2").status.code, 0);
    EXPECT_EQ(repository->submit_activity(token, "p", "n", "CLOUD", "S", "R", false).code, 0);
  }
  // Ids face the same rule in each position they can take, as plan or as job. The dots would be
  // resolved as steps in the path, and %31 would decode to 1, a different id from the text given.
  for (const std::string id : {"", " 1", "1/2", "a?b", "a#b", "%31", "..", ".", "caf\xc3\xa9", "{5}"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(repository->get_plan_revisions(kToken, id).status.code, 0);
    EXPECT_EQ(repository->get_plan_files(kToken, id, "1").status.code, 0);
    EXPECT_EQ(repository->get_plan_files(kToken, "1", id).status.code, 0);
  }
  EXPECT_EQ(server_.requests().size(), before);
  EXPECT_FALSE(repository->is_keep_alive_running());

  // A plan's id text and a job's guid go into the path as they are.
  const std::string plan_uid = "5f0c7d3e-1b2a-4c5d-8e9f-000000000005";
  const std::string job_guid = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
  server_.route("GET", path(kToken, "/plans/" + plan_uid + "/jobs/" + job_guid + "/files"),
                RouteReply::text(200, R"j({"protobuf":"","files":[],"backupNetworkStorage":{}})j"));
  EXPECT_EQ(repository->get_plan_files(kToken, plan_uid, job_guid).status.code, 200);
  EXPECT_EQ(server_.requests().size(), before + 1);
}

// Shows how the reply body can override the HTTP status. A 202 with an errorMessage becomes 400
// and carries that message; a 202 with a device keeps its code and starts the keep-alive, although
// the server check does not report OK; a 200 with an empty body becomes 400.
TEST_F(BackupRepositoryTest, StatusesOfPlansAndServerCheck) {
  const std::string plans = path(kOtherToken, "/plans");
  struct Case {
    const char* name;
    RouteReply reply;
    int32_t code;
    const char* check_message;
    const char* log_line;
    bool keep_alive;
  };
  const std::vector<Case> cases = {
      {"200", RouteReply::text(200, kDevice), 200, "OK", "Success GET and deserialization from", true},
      {"202 with error", RouteReply::text(202, R"j({"errorMessage":"Key pending"})j"), 400, "Key pending",
       "caught generic exception", false},
      {"202 with device", RouteReply::text(202, kDevice), 202, "Something went wrong", "Server error response [", true},
      {"404", RouteReply::text(404, R"j({"errorMessage":"No such key"})j"), 404, "No such key", "http code 404 ()",
       false},
      {"200 empty body", RouteReply::text(200, ""), 400, "Something went wrong",
       "plans json failed to parse response: ", false},
      {"400 empty object", RouteReply::text(400, "{}"), 400, "Something went wrong", "Failed GET", false},
      {"400 not json", RouteReply::text(400, "<html>"), 400, "Something went wrong",
       "Unable to parse sever response. [<html>]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("GET", plans, c.reply);
    server_.route("PATCH", path(kOtherToken, "/keep-alive"), RouteReply::text(204, ""));
    testing::LogCapture log;
    // Each row gets a new repository, because a keep-alive started by an earlier row would spoil
    // the check for a row that expects none.
    auto repository = make(scaled_settings());
    const DeviceFetchResult fetched = repository->get_device_plans(kOtherToken);
    EXPECT_EQ(fetched.status.code, c.code);
    EXPECT_EQ(repository->is_keep_alive_running(), c.keep_alive);
    const ServerCheckReply check = repository->check_server_error(kOtherToken);
    EXPECT_EQ(check.message, c.check_message);
    EXPECT_EQ(check.status.code, c.code);
    EXPECT_NE(log.text().find(c.log_line), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find(kOtherToken), std::string::npos);
  }
}

// With the program's own timings, on the fake clock: each keep-alive
// request is sent at the time its wait ends.
TEST_F(BackupRepositoryTest, KeepAliveFirstAtOnceThenAtIntervalSoonerAfterFailure) {
  // The clock, mutex and times are declared before the repository, so they are destroyed after it;
  // the route handler and the task may use them until then.
  FakeClock clock;
  std::mutex mutex;
  std::vector<std::chrono::nanoseconds> times;
  // Each reply decides the next wait: the 204 at 0 leads to 90 minutes, the 500 at 90 to 30, the
  // 204 at 120 to 90 again, which gives 210.
  std::vector<unsigned> statuses = {204, 500, 204, 204};
  server_.route("PATCH", path(kToken, "/keep-alive"), [&](const testbed::RoutedRequest&) {
    // The handler does not run on the test's thread, so times is guarded here and wherever the
    // test reads it.
    std::lock_guard<std::mutex> lock(mutex);
    times.push_back(clock.elapsed());
    // times already includes this request, so the first one reads index 0; the min keeps a fifth
    // or later request on the last entry instead of past the end.
    return RouteReply::text(statuses[std::min(times.size(), statuses.size()) - 1], "");
  });
  BackupRepositorySettings settings = scaled_settings(&clock);
  // Puts back the defaults that scaled_settings replaced; the fake clock makes hours pass without
  // waiting.
  settings.keep_alive_interval = BackupRepositorySettings{}.keep_alive_interval;
  settings.keep_alive_retry_interval = BackupRepositorySettings{}.keep_alive_retry_interval;
  testing::LogCapture log;
  auto repository = make(settings);
  EXPECT_FALSE(repository->is_keep_alive_running());
  ASSERT_EQ(repository->get_device_plans(kToken).status.code, 200);
  // Each step waits (in real time) for the task's next wait, so a request
  // is sent, and its reply taken in, before time moves on.
  // The new token wakes the task at once; it then waits the interval.
  for (int request = 1; request < 4; ++request) ASSERT_TRUE(clock.advance_to_next_wait(20s).has_value()) << request;
  ASSERT_TRUE(poll_until([&] { return clock.running_waits() > 0; })) << "the wait after the fourth";
  repository->stop_keep_alive();
  // The task may still be ending when stop_keep_alive returns, hence the polling.
  EXPECT_TRUE(poll_until([&] { return !repository->is_keep_alive_running(); }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    // At once, then 90 minutes after a 204 and 30 after the 500.
    EXPECT_EQ(times, (std::vector<std::chrono::nanoseconds>{0min, 90min, 120min, 210min}));
  }
  repository->start_keep_alive(); // stopped for good
  EXPECT_TRUE(poll_until([&] { return !repository->is_keep_alive_running(); }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(times.size(), 4u);
  }
  const std::string text = log.text();
  EXPECT_NE(text.find("unable to refresh restore token. Retry ... "), std::string::npos);
  EXPECT_NE(text.find("next update will happen in 90 minutes"), std::string::npos);
  EXPECT_NE(text.find("next update will happen in 30 minutes"), std::string::npos);
  EXPECT_NE(text.find("perform https://app.backup.dxq.test/ws/backup/api/image-restore/***********/keep-alive request"),
            std::string::npos);
  EXPECT_NE(text.find("KALIVE"), std::string::npos);
  EXPECT_EQ(text.find(kToken), std::string::npos);
}

TEST_F(BackupRepositoryTest, NewTokenWakesKeepAliveSameTokenDoesNot) {
  rest_.add_token(kOtherToken, kDevice);
  auto repository = make(scaled_settings()); // 60 s between requests
  const std::string first = path(kToken, "/keep-alive");
  const std::string second = path(kOtherToken, "/keep-alive");
  ASSERT_EQ(repository->get_device_plans(kToken).status.code, 200);
  ASSERT_TRUE(server_.wait_until([&] { return count("PATCH", first) == 1; }, 5s));
  ASSERT_EQ(repository->get_device_plans(kToken).status.code, 200);
  // Three hundred milliseconds is far below the 60 s interval, so a second request seen here could
  // come from a wake-up alone.
  std::this_thread::sleep_for(300ms); // a wake-up would send at once
  EXPECT_EQ(count("PATCH", first), 1u);
  ASSERT_EQ(repository->get_device_plans(kOtherToken).status.code, 200);
  EXPECT_TRUE(server_.wait_until([&] { return count("PATCH", second) == 1; }, 5s));
  repository->stop_keep_alive();
  repository.reset(); // waits for the task
  // The counts are final now. One each shows that the wake-up sent the new token and did not
  // repeat the old one.
  EXPECT_EQ(count("PATCH", first), 1u);
  EXPECT_EQ(count("PATCH", second), 1u);
}

TEST_F(BackupRepositoryTest, ActivitiesRetryUntilAcceptedOrOutOfTries) {
  const std::string activity = path(kToken, "/create-activity");
  struct Case {
    const char* name;
    std::vector<RouteReply> replies;
    bool single_attempt;
    size_t requests;
    int32_t code;
  };
  // A sequence of one reply serves all the tries of its row. requests counts tries, so seven means
  // the first plus six repeats.
  const std::vector<Case> cases = {
      {"always failing", {RouteReply::text(500, "")}, false, 7, 500},
      {"single attempt", {RouteReply::text(500, "")}, true, 1, 500},
      {"accepted third",
       {RouteReply::text(503, ""), RouteReply::text(500, ""), RouteReply::text(201, "")},
       false,
       3,
       201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route_sequence("POST", activity, c.replies);
    // Declared before the repository, which is given a pointer to its clock.
    PauseClock time;
    testing::LogCapture log;
    auto repository = make(scaled_settings(&time.clock));
    const size_t before = count("POST", activity);
    EXPECT_EQ(repository
                  ->submit_activity(kToken, "uid-1", "Plan \"A\"", "CLOUD", "BRENNICK_IMAGE_RESTORE_FAILED",
                                    "disk 0 failed", c.single_attempt)
                  .code,
              c.code);
    const auto requests = server_.requests_to("POST", activity);
    ASSERT_EQ(requests.size() - before, c.requests);
    EXPECT_EQ(requests.back().body,
              R"j({"activityResult":"disk 0 failed","activityStatus":"BRENNICK_IMAGE_RESTORE_FAILED",)j"
              R"j("planDestination":"CLOUD","planName":"Plan \"A\"","planUid":"uid-1"})j");
    // Failures that are logged: the row with seven tries gives min(7, 6) = 6, so the last try adds
    // no line; the single attempt gives 1; the row accepted third gives 3 - 1 = 2. Pauses match
    // these counts except for the single attempt, which logs its failure and does not pause.
    const size_t failures = c.code == 201 ? c.requests - 1 : std::min<size_t>(c.requests, 6);
    EXPECT_EQ(time.pauses(), std::vector<std::chrono::nanoseconds>(c.single_attempt ? 0 : failures, 60s));
    size_t lines = 0;
    for (size_t at = 0; (at = log.text().find("attempting to submit activity has failed", at)) != std::string::npos;
         ++at) {
      ++lines;
    }
    EXPECT_EQ(lines, failures);
  }
}

// Signals repeat like activities, up to seven tries, but a 413 ends them at the first: the same
// payload would be too large again.
TEST_F(BackupRepositoryTest, SignalsStopAt413AndOnNoRetry) {
  struct Case {
    const char* name;
    unsigned status;
    bool no_retry;
    size_t requests;
  };
  const std::vector<Case> cases = {{"413", 413, false, 1},
                                   {"no retry", 500, true, 1},
                                   {"always failing", 500, false, 7},
                                   {"accepted", 200, false, 1}};
  const std::string data = "payload \"x\"";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rest_.serve_signals(c.status);
    PauseClock time;
    testing::LogCapture log;
    auto repository = make(scaled_settings(&time.clock));
    EXPECT_EQ(repository->signal_url(), "https://agent-app.backup.dxq.test/ws/agent/signal");
    const size_t before = count("POST", testbed::kAgentSignalPath);
    const RepositoryStatus status = repository->submit_signal(
        {"2026-12-27 10:00:00", "div-1", "upload", data, "RESTORE_TOOL_LOGS_UPLOAD", -1, c.no_retry});
    EXPECT_EQ(status.code, static_cast<int32_t>(c.status));
    const auto requests = server_.requests_to("POST", testbed::kAgentSignalPath);
    ASSERT_EQ(requests.size() - before, c.requests);
    EXPECT_EQ(requests.back().body,
              R"j({"code":"RESTORE_TOOL_LOGS_UPLOAD","data":"payload \"x\"","divisionUid":"div-1",)j"
              R"j("message":"upload","nodeId":-1,"signalTime":"2026-12-27 10:00:00"})j");
    // no_retry also stops after one request, yet without this line: it marks just the 413.
    EXPECT_EQ(log.text().find("aborting additional retries") != std::string::npos, c.status == 413);
  }
}

// A host without a known marker has no signal address; the call then fails before any request, and
// without pauses even though retries are allowed.
TEST_F(BackupRepositoryTest, HostWithoutSignalEndpointFailsAtOnce) {
  PauseClock time;
  testing::LogCapture log;
  auto repository = make(scaled_settings(&time.clock), true, "backup.dxq.test");
  EXPECT_EQ(repository->signal_url(), "");
  const size_t before = server_.requests().size();
  const std::string data;
  EXPECT_EQ(repository->submit_signal({"t", "d", "m", data, "RESTORE_TOOL_UPGRADE_FAILED", 5, false}).code, 0);
  EXPECT_EQ(server_.requests().size(), before);
  EXPECT_TRUE(time.pauses().empty());
  EXPECT_NE(log.text().find("Signal RESTORE_TOOL_UPGRADE_FAILED not sent"), std::string::npos);
}

// The jobs of a plan come over gRPC and convert into PlanJob records.
TEST_F(BackupRepositoryTest, PlanJobsComeFromTheReplicator) {
  testbed::ReplicatorTestServer replicator;
  replicator.accept_restore_token(testing::kRestoreToken);
  for (int64_t id : {31, 32}) {
    vrk::Job job;
    job.set_plan_id(9);
    job.set_id(id);
    job.set_guid("job-" + std::to_string(id));
    job.set_status(vrk::COMPLETED);
    job.set_created_at(1000 + id);
    job.set_total_bytes(4096);
    job.set_layout_json(R"j({"machine_uuid":"m-2","physical_disks":[],"volumes":[]})j");
    replicator.add_plan_job(job);
  }
  testing::ReplicatorClient client(replicator);
  auto repository = make(scaled_settings());
  const std::vector<PlanJob> jobs =
      repository->get_plan_jobs(9, "{0a1b2c3d-0000-4e5f-8a9b-00c0ffee0102}", testing::kRestoreToken);
  ASSERT_EQ(jobs.size(), 2u);
  // The record takes its id from the job's guid, not from the number 31.
  EXPECT_EQ(jobs[0].id, "job-31");
  EXPECT_EQ(jobs[1].created, 1032);
  EXPECT_EQ(jobs[1].status, "completed(2)");
  EXPECT_EQ(jobs[1].totalBytes, 4096u);
  // No completion time was set on the job, so the field is 0 even though the status is completed.
  EXPECT_EQ(jobs[1].completed, 0);
  EXPECT_EQ(jobs[0].layout.machine_uuid, "m-2");
}

// The markers have an order of precedence: the host with both app and eu gets the derived agent-
// address, while the one with backup and eu takes the configured one. A host that matches nothing
// gives an empty text, the case HostWithoutSignalEndpointFailsAtOnce builds on.
TEST(BackupRepositorySignalUrl, ChosenByHostMarkers) {
  BackupRepositorySettings settings;
  settings.eu_signal_url = "EU";
  settings.us2_signal_url = "US2";
  settings.qa4_signal_url = "QA4";
  settings.qa5_signal_url = "QA5";
  settings.qa6_signal_url = "QA6";
  const std::vector<std::pair<std::string, std::string>> table = {
      {"dev-x.pemvo.com", "https://agent-dev-x.pemvo.com/ws/agent/signal"},
      {"app.eu.pemvo.com", "https://agent-app.eu.pemvo.com/ws/agent/signal"},
      {"oc.pemvo.com", "https://agent-oc.pemvo.com/ws/agent/signal"},
      {"backup.eu.pemvo.com", "EU"},
      {"backup.us2.pemvo.com", "US2"},
      {"ca.pemvo.com", "https://agent-ca.pemvo.com/ws/agent/signal"},
      {"qa-release.pemvo.com", "https://agent-qa-release.pemvo.com/ws/agent/signal"},
      {"qa-hotfix.pemvo.com", "https://agent-qa-hotfix.pemvo.com/ws/agent/signal"},
      {"qa4.pemvo.com", "QA4"},
      {"qa5.pemvo.com", "QA5"},
      {"qa6.pemvo.com", "QA6"},
      {"backup.pemvo.com", ""},
  };
  for (const auto& [host, url] : table) EXPECT_EQ(choose_signal_url(host, settings), url) << host;
}

// A missing NetworkRequest is refused in the constructor, before any call could use it. The second
// check fixes the shape of a status in text: the code, then the message in brackets, which stay
// when it is empty.
TEST(BackupRepositoryConstruction, NeedsInternetAccess) {
  EXPECT_THROW(BackupRepository("app.x", nullptr), std::logic_error);
  EXPECT_EQ(status_text({404, ""}), "404 ()");
}

} // namespace
} // namespace virel
