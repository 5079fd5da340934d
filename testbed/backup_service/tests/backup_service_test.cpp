// The whole backup service in one process, driven by the tool's own clients:
// the REST repository client and the Replicator calls share one state and
// one record.
#include "testbed/backup_service/backup_service.h"

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/image_restore_plan_codec.h"
#include "service/replicator_calls.h"
#include "testbed/backup_service/tests/tool_client.h"

namespace testbed {
namespace {

using namespace std::chrono_literals;

// Carries every RFC 3986 path character that is not alphanumeric: the
// service must take it byte for byte.
const std::string kToken = "Rk-._~!$&'()*+,;=:@9z";
// The one plan id of these tests: the Replicator calls take it as a number, REST paths as the text
// "9".
constexpr int64_t kPlan = 9;

// Builds a finished job whose parts all derive from its id and creation time, so a reply can be
// traced to its job: job_of(92, 2000) has the guid "job-guid-92", starts at 2005, ends at 2060 and
// holds one file of revision 92.
ServiceJob job_of(int64_t id, int64_t created) {
  ServiceJob job;
  job.job.set_plan_id(kPlan);
  job.job.set_id(id);
  job.job.set_guid("job-guid-" + std::to_string(id));
  job.job.set_status(vrk::COMPLETED);
  job.job.set_created_at(created);
  job.job.set_start_time(created + 5);
  job.job.set_end_time(created + 60);
  job.job.set_total_files(1);
  job.job.set_total_bytes(4096);
  job.job.set_layout_json(R"j({"machine_uuid":"m-9","physical_disks":[],"volumes":[]})j");
  job.files = {ServiceFile{1, static_cast<uint64_t>(id), "disk0", created, 4096}};
  job.network_share = ServiceNetworkShare{"\\\\nas\\backups", "backup-user", "share-pass-9", "CORP"};
  // Bucket, region and provider are set but no access key; the tests count on the service to fill
  // in its own credentials.
  job.restore_plan.set_bucket("restore-bucket");
  job.restore_plan.set_region("eu-central-1");
  job.restore_plan.set_provider(vrk::WASABI);
  return job;
}

// The sets share no key, secret or expiry, so a reply still built from an earlier set fails the
// comparison.
const StorageCredentials kFirst{"ASIAFIRST00000000001", "first-secret", "first-session", 1'900'000'000};
const StorageCredentials kSecond{"ASIASECOND0000000002", "second-secret", "second-session", 1'900'000'600};
const StorageCredentials kThird{"ASIATHIRD00000000003", "third-secret", "", 1'900'001'200};

// Gives each test a fresh service holding one token, one plan and two jobs, with a client already
// connected to it. Tests add to this state or change it freely, since nothing carries over to the
// next.
class BackupServiceTest : public ::testing::Test {
protected:
  // The client needs the CA, the port and the connect-to lines of a service that already exists,
  // so service_ has to be constructed before it.
  BackupServiceTest() : client_(service_.pki().ca(), service_.grpc_port(), service_.connect_to()) {
    ServiceDevice device;
    device.node_id = 12;
    device.division_uid = "division-1";
    service_.add_token(kToken, device);
    // The plan goes in before the jobs, because add_job throws std::invalid_argument for a plan
    // the service does not hold.
    service_.add_plan(kToken, ServicePlan{kPlan, "plan-uid-9", "Plan nine", "IMAGE", "CLOUD"});
    service_.set_credentials(kFirst);
    service_.add_job(job_of(91, 1000));
    service_.add_job(job_of(92, 2000));
  }

  // The record without the keep-alive, whose requests come from a thread of
  // their own at times of their own.
  std::vector<std::string> names_without_keep_alive() const {
    std::vector<std::string> names = event_names(service_.record());
    // std::remove only moves the kept names to the front; erase then cuts off the leftover tail.
    // The order of the kept names is unchanged, which the order check relies on.
    names.erase(std::remove(names.begin(), names.end(), "PATCH keep-alive"), names.end());
    return names;
  }

  // Fetches a job's files reply over REST and decodes the restore plan inside it. EXPECT is used
  // because ASSERT needs a function returning void; after a failed decode an empty plan comes
  // back, so the caller's comparisons fail too instead of reading a missing value.
  vrk::ImageRestorePlan fetched_plan(virel::BackupRepository& repository, const std::string& job) {
    const virel::BackupFilesReply files = repository.get_plan_files(kToken, std::to_string(kPlan), job);
    EXPECT_EQ(files.status.code, 200);
    virel::ErrorOr<vrk::ImageRestorePlan> plan = virel::decode_image_restore_plan(files.files.protobuf);
    EXPECT_TRUE(plan.has_value());
    return plan.has_value() ? plan.value() : vrk::ImageRestorePlan();
  }

  // Declared before client_ because members are built in this order and destroyed in reverse: the
  // client starts after the service and goes away before it.
  BackupService service_;
  testing::ToolClient client_;
};

// Walks through a whole restore, from listing the plans to the completed job, then compares the
// service's record with the calls made. Every client call added or moved here changes the expected
// list of names below.
TEST_F(BackupServiceTest, ScriptedRestorePathIsRecordedInOrder) {
  auto repository = client_.repository();
  const virel::DeviceFetchResult device = repository->get_device_plans(kToken);
  ASSERT_EQ(device.status.code, 200);
  EXPECT_EQ(device.device.nodeId, 12);
  ASSERT_EQ(device.device.plans.size(), 1u);
  EXPECT_EQ(device.device.plans[0].planId, kPlan);

  // This first Replicator call leaves two entries in the record: the sign-in and the job query
  // itself.
  const std::vector<virel::PlanJob> jobs = repository->get_plan_jobs(kPlan, client_.machine(), kToken);
  ASSERT_EQ(jobs.size(), 2u);
  // Jobs come oldest first: 91 was created at 1000 and 92 at 2000, so index 1 is job 92.
  EXPECT_EQ(jobs[1].id, "job-guid-92");

  // The returned job_guid is the handle for the rest of the test: it selects the restore record to
  // update and the stored job to check at the end.
  const virel::StartedImageRestoreJob started =
      virel::start_image_restore_job(kToken, kPlan, 92, client_.machine(), "{\"step\":0}", vrk::STREAMING, "10.0.0.2");
  ASSERT_TRUE(started.status);
  const vrk::ImageRestorePlan plan = fetched_plan(*repository, "92");
  EXPECT_EQ(plan.aws_access_key_id(), kFirst.access_key_id);
  EXPECT_EQ(plan.aws_secret_access_key(), kFirst.secret_access_key);
  EXPECT_EQ(plan.session_token(), kFirst.session_token);
  EXPECT_EQ(plan.expires(), kFirst.expires);
  EXPECT_EQ(plan.bucket(), "restore-bucket");
  EXPECT_EQ(plan.provider(), vrk::WASABI);

  // The id returned here ties the three lock calls together; they appear in the record as Create,
  // Extend and Release.
  const int64_t lock = virel::create_node_storage_lock("namespace-1", virel::LockType::read_lock, 300.0, kToken);
  virel::update_node_storage_lock(lock, 300.0, kToken);
  virel::delete_node_storage_lock(lock, kToken);

  // The record is read back from the service and sent again with only its status changed, once for
  // RUNNING and once for COMPLETED, hence two updates in the expected list.
  std::vector<virel::ImageRestoreJobRecord> restore = virel::get_image_restore_job(client_.machine(), started.job_guid);
  ASSERT_EQ(restore.size(), 1u);
  restore[0].status = vrk::ImageRestoreJob::RUNNING;
  ASSERT_TRUE(virel::update_image_restore_job_state(restore[0]));
  restore[0].status = vrk::ImageRestoreJob::COMPLETED;
  ASSERT_TRUE(virel::update_image_restore_job_state(restore[0]));

  // The keep-alive comes at a time the test does not control, so it waits up to ten seconds for
  // one. Without the wait the 204 check in the loop below might never meet such an event.
  EXPECT_TRUE(service_.wait_for_record(
      [](const ServiceRecord& record) {
        return std::any_of(record.begin(), record.end(),
                           [](const ServiceEvent& e) { return e.name() == "PATCH keep-alive"; });
      },
      10s));
  // REST and Replicator calls stand in one sequence, so their order relative to each other is
  // checked as well. A single sign-in covers all eight Replicator calls that follow it.
  EXPECT_EQ(names_without_keep_alive(),
            (std::vector<std::string>{"GET plans", "AuthenticateImageRestoreTool", "GetImageJobsWithData",
                                      "StartImageRestoreJob", "GET files", "CreateNodeStorageLock",
                                      "ExtendNodeStorageLock", "ReleaseNodeStorageLock", "GetImageRestoreJobs",
                                      "UpdateImageRestoreJob", "UpdateImageRestoreJob"}));
  // Recorded targets show asterisks where the token stood in the path; the token itself is kept in
  // the event's own field.
  const std::string root = std::string(kRestBasePath) + "/***********";
  uint64_t seq = 0;
  for (const ServiceEvent& event : service_.record()) {
    SCOPED_TRACE(event.name());
    // Sequence numbers start above zero and rise strictly over both sides, keep-alives included.
    EXPECT_GT(event.seq, seq);
    seq = event.seq;
    // Replicator events carry a gRPC status, where 0 means OK. They skip the remaining checks,
    // which concern HTTP targets, hosts and status codes.
    if (event.side == "grpc") {
      EXPECT_EQ(event.status, 0);
      continue;
    }
    // An exact comparison: a character lost or left percent-encoded on the way would show here.
    EXPECT_EQ(event.token, kToken);
    EXPECT_EQ(event.host, kRestBackendHost);
    EXPECT_EQ(event.target.find(kToken), std::string::npos);
    if (event.endpoint == "plans") {
      EXPECT_EQ(event.target, root + "/plans");
    }
    if (event.endpoint == "keep-alive") {
      EXPECT_EQ(event.status, 204);
    }
    if (event.endpoint == "files") {
      EXPECT_EQ(event.target, root + "/plans/9/jobs/92/files?compress=true");
      EXPECT_EQ(event.plan, kPlan);
      EXPECT_EQ(event.job, 92);
      EXPECT_EQ(event.status, 200);
    }
  }
  // Looks at the service's own state rather than a client reply, to show that the last update was
  // stored under the guid handed out at the start.
  const auto stored = service_.replicator().image_restore_jobs();
  ASSERT_EQ(stored.count(started.job_guid), 1u);
  EXPECT_EQ(stored.at(started.job_guid).status(), vrk::ImageRestoreJob::COMPLETED);
  EXPECT_EQ(stored.at(started.job_guid).job_id(), 92);
  EXPECT_TRUE(service_.replicator().violations().empty());
}

// Checks that REST and the Replicator calls present the same jobs, that numeric ids and text ids
// lead to the same records, and that unknown ids are refused.
TEST_F(BackupServiceTest, OneJobRecordIsListedOnBothSides) {
  // Added while the service is already running; both listings must show three jobs instead of the
  // fixture's two.
  service_.add_job(job_of(93, 3000));
  auto repository = client_.repository();
  const virel::PlanJobsReply rest = repository->get_plan_revisions(kToken, std::to_string(kPlan));
  ASSERT_EQ(rest.status.code, 200);
  const std::vector<virel::PlanJob> grpc = repository->get_plan_jobs(kPlan, client_.machine(), kToken);
  ASSERT_EQ(rest.jobs.size(), 3u);
  ASSERT_EQ(grpc.size(), 3u);
  // The sizes were asserted above, so indexing is in range. Comparing by index also requires both
  // sides to list the jobs in the same order.
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rest.jobs[i].id, grpc[i].id);
    EXPECT_EQ(rest.jobs[i].created, grpc[i].created);
    EXPECT_EQ(rest.jobs[i].started, grpc[i].started);
    EXPECT_EQ(rest.jobs[i].completed, grpc[i].completed);
    EXPECT_EQ(rest.jobs[i].status, grpc[i].status);
    EXPECT_EQ(rest.jobs[i].totalBytes, grpc[i].totalBytes);
    EXPECT_EQ(rest.jobs[i].layout.machine_uuid, "m-9");
    EXPECT_EQ(grpc[i].layout.machine_uuid, "m-9");
  }
  EXPECT_EQ(rest.jobs[2].id, "job-guid-93");

  const virel::BackupFilesReply files = repository->get_plan_files(kToken, "9", "93");
  ASSERT_EQ(files.status.code, 200);
  ASSERT_EQ(files.files.files.size(), 1u);
  // The file's revision equals its job's id, so 93 proves that the files of this job were served
  // and not those of 91 or 92.
  EXPECT_EQ(files.files.files[0].revisionId, 93u);
  EXPECT_EQ(files.files.backupNetworkStorage.path, "\\\\nas\\backups");
  EXPECT_EQ(files.files.backupNetworkStorage.password, "share-pass-9");
  EXPECT_EQ(files.files.backupNetworkStorage.domain, "CORP");

  // The same plan and job by the plan's id text and the job's guid.
  const std::string uid = "plan-uid-9";
  const virel::BackupFilesReply by_text = repository->get_plan_files(kToken, uid, "job-guid-93");
  ASSERT_EQ(by_text.status.code, 200);
  ASSERT_EQ(by_text.files.files.size(), 1u);
  EXPECT_EQ(by_text.files.files[0].revisionId, 93u);
  EXPECT_EQ(repository->get_plan_revisions(kToken, uid).jobs.size(), 3u);
  // The two latest requests named the plan and the job by text, yet their events must hold the
  // numbers 9 and 93. The listing came last, so it is back(), and the files request is the one
  // before it. A further request between those calls and this line would shift both positions.
  const auto events = service_.record();
  EXPECT_EQ(events.back().plan, kPlan);
  EXPECT_EQ(events.back().endpoint, "jobs");
  EXPECT_EQ(events[events.size() - 2].job, 93);
  EXPECT_EQ(repository->get_plan_files(kToken, uid, "job-guid-94").status.code, 404);
  EXPECT_EQ(repository->get_plan_files(kToken, "no-such-uid", "job-guid-93").status.code, 404);

  // Ids the service does not hold.
  EXPECT_EQ(repository->get_plan_revisions(kToken, "8").status.code, 404);
  EXPECT_EQ(repository->get_plan_files(kToken, "9", "94").status.code, 404);
  // Job 91 exists, but under plan 9; asking for it under plan 8 must not find it.
  EXPECT_EQ(repository->get_plan_files(kToken, "8", "91").status.code, 404);
  // Job 93 was added above, so a second one with that id is refused even though its creation time
  // differs.
  EXPECT_THROW(service_.add_job(job_of(93, 1)), std::invalid_argument);
  ServiceJob orphan = job_of(1, 1);
  // No plan 8 was ever added, so this job would belong to nothing.
  orphan.job.set_plan_id(8);
  EXPECT_THROW(service_.add_job(orphan), std::invalid_argument);
}

// Changes the credentials between requests of one client and expects each following files reply to
// carry the new set, both for all jobs and for a single one.
TEST_F(BackupServiceTest, NewCredentialsReachTheNextFilesRequest) {
  // Both forms of the files request must deliver the same plan, so the whole sequence runs once
  // with compression and once without.
  for (const bool compress : {true, false}) {
    SCOPED_TRACE(compress);
    // Also resets what the first round left behind: job 92 still holds kThird then, and the check
    // below shows that setting credentials for all jobs replaces those of a single one.
    service_.set_credentials(kFirst);
    auto repository = client_.repository(compress);
    EXPECT_EQ(fetched_plan(*repository, "92").aws_access_key_id(), kFirst.access_key_id);

    service_.set_credentials(kSecond);
    for (const std::string job : {"91", "92"}) {
      const vrk::ImageRestorePlan plan = fetched_plan(*repository, job);
      EXPECT_EQ(plan.aws_access_key_id(), kSecond.access_key_id);
      EXPECT_EQ(plan.aws_secret_access_key(), kSecond.secret_access_key);
      EXPECT_EQ(plan.session_token(), kSecond.session_token);
      EXPECT_EQ(plan.expires(), kSecond.expires);
      // Only the credentials are exchanged; bucket and region stay as the job brought them.
      EXPECT_EQ(plan.bucket(), "restore-bucket");
      EXPECT_EQ(plan.region(), "eu-central-1");
    }

    // Names a single job: 92 must change to kThird while 91 stays on kSecond.
    service_.set_credentials(kPlan, 92, kThird);
    EXPECT_EQ(fetched_plan(*repository, "92").aws_access_key_id(), kThird.access_key_id);
    EXPECT_EQ(fetched_plan(*repository, "92").session_token(), "");
    EXPECT_EQ(fetched_plan(*repository, "91").aws_access_key_id(), kSecond.access_key_id);
    // Compares the service's own view of the plan with what went through the reply and the
    // decoder, over the whole message rather than field by field.
    EXPECT_EQ(service_.restore_plan(kPlan, 92).SerializeAsString(),
              fetched_plan(*repository, "92").SerializeAsString());
  }
  // A job added later takes the credentials of all jobs; one that brings its
  // own keeps them.
  service_.add_job(job_of(95, 5000));
  ServiceJob own = job_of(96, 6000);
  own.restore_plan.set_aws_access_key_id("ASIAOWN0000000000096");
  service_.add_job(own);
  // The set last given for all jobs is kSecond; kThird was for job 92 alone and must not become
  // the default for later jobs.
  EXPECT_EQ(service_.restore_plan(kPlan, 95).aws_access_key_id(), kSecond.access_key_id);
  EXPECT_EQ(service_.restore_plan(kPlan, 96).aws_access_key_id(), "ASIAOWN0000000000096");
  // Job 97 was never added; naming it is an error and not a setting kept for later.
  EXPECT_THROW(service_.set_credentials(kPlan, 97, kFirst), std::invalid_argument);
}

// Adds a second token beside the fixture's, uses it on both sides, then removes it. REST and
// sign-in must both refuse it afterwards, while the first token keeps working.
TEST_F(BackupServiceTest, TokensAreAcceptedAndRefusedOnBothSides) {
  const std::string second = "second-token-77";
  service_.add_token(second);
  // The same plan under another token: its two jobs are visible there without being added again,
  // as jobs belong to the plan and not to the token.
  service_.add_plan(second, ServicePlan{kPlan, "plan-uid-9", "Plan nine", "IMAGE", "CLOUD"});
  auto repository = client_.repository();
  EXPECT_EQ(repository->check_server_error(second).message, "OK");
  EXPECT_EQ(repository->get_plan_jobs(kPlan, client_.machine(), second).size(), 2u);

  service_.remove_token(second);
  const virel::ServerCheckReply refused = repository->check_server_error(second);
  EXPECT_EQ(refused.status.code, 404);
  EXPECT_EQ(refused.message, "Invalid restore key");
  // Drops the client's session so that the next call has to sign in again; the second sign-in
  // expected below depends on it.
  client_.manager().reset_session();
  // A refused sign-in reaches the caller as an empty list, so the reason can only be read from the
  // service's record.
  EXPECT_TRUE(repository->get_plan_jobs(kPlan, client_.machine(), second).empty());
  // The first token is untouched.
  EXPECT_EQ(repository->check_server_error(kToken).message, "OK");

  const ServiceRecord record = service_.record();
  std::vector<std::pair<std::string, int>> sign_ins;
  for (const ServiceEvent& event : record) {
    if (event.method == "AuthenticateImageRestoreTool") sign_ins.emplace_back(event.method, event.status);
  }
  // Status 0 is the sign-in before the removal; 16 is gRPC's UNAUTHENTICATED, for the one after
  // it.
  EXPECT_EQ(sign_ins, (std::vector<std::pair<std::string, int>>{{"AuthenticateImageRestoreTool", 0},
                                                                {"AuthenticateImageRestoreTool", 16}}));
  EXPECT_EQ(service_.tokens(), std::vector<std::string>{kToken});
}

// What curl prints for a plain GET of url: the body, then the status.
std::string curl_plain_get(const std::string& url) {
  std::string output;
  // The -w format appends a space and the status code, so a reply of "abc123" with status 503
  // reads "abc123 503". The address stands in single quotes for the shell and must not contain one
  // itself.
  FILE* pipe = ::popen(("curl -s --max-time 20 -w ' %{http_code}' '" + url + "'").c_str(), "r");
  // An empty result matches none of the expected texts, so a pipe that cannot be opened shows up
  // as a failed comparison.
  if (pipe == nullptr) return output;
  char buffer[256];
  // fread returns 0 at the end of curl's output; a short read before that is appended with its
  // real length n.
  for (size_t n; (n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

// Takes the clock through its settings in turn: a fixed time source, a fixed reply, a single
// scripted failure and finally the system's time.
TEST_F(BackupServiceTest, ClockIsServedOverPlainHttpWithItsKnobs) {
  // A fixed instant with a nonzero millisecond part, so a clock served in whole seconds would not
  // match 1700000000123.
  service_.set_clock_source([] { return std::chrono::system_clock::time_point(1'700'000'000'123ms); });
  const std::string url = "http://" + service_.clock_host() + kClockPath;
  EXPECT_EQ(curl_plain_get(url), "1700000000123 200");
  // A set reply takes the place of the time until it is cleared with nullopt; the source set above
  // stays in force beneath it.
  service_.set_clock_reply(RouteReply::text(500, "12 34"));
  EXPECT_EQ(curl_plain_get(url), "12 34 500");
  service_.set_clock_reply(std::nullopt);
  service_.fail_next("clock", 1, RouteReply::text(503, "abc123"));
  // The count of 1 is used up by this request, so the next one is told the time again.
  EXPECT_EQ(curl_plain_get(url), "abc123 503");
  EXPECT_EQ(curl_plain_get(url), "1700000000123 200");
  // Without a source of its own the service tells the system's time.
  service_.set_clock_source({});
  const std::string told = curl_plain_get(url);
  // Read after the request, so the served time cannot be later unless the system clock is set back
  // in between.
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // stoll stops at the space before the status code, so only the milliseconds are converted.
  const long long served = std::stoll(told);
  EXPECT_LE(served, now.count());
  // The lower bound leaves a minute for a slow run, more than curl's own limit of 20 seconds.
  EXPECT_GT(served, now.count() - 60'000);
}

// Scripts failures by endpoint name and posts an activity and a signal, then compares the statuses
// in the record. The counts given to fail_next have to allow for the client's second try.
TEST_F(BackupServiceTest, RestFaultsSignalsAndActivities) {
  auto repository = client_.repository();
  // The client tries a failed GET once more by itself.
  service_.fail_next("files", 2, RouteReply::text(503, "busy"));
  // One call uses up both failures, the GET and its repeat, so the next call succeeds at once.
  EXPECT_EQ(repository->get_plan_files(kToken, "9", "91").status.code, 503);
  EXPECT_EQ(repository->get_plan_files(kToken, "9", "91").status.code, 200);

  // A count of -1 goes on failing until it is cleared: two calls with two tries each make the four
  // 500 entries in the list below.
  service_.fail_next("plans", -1, RouteReply::text(500, ""));
  EXPECT_EQ(repository->get_device_plans(kToken).status.code, 500);
  EXPECT_EQ(repository->get_device_plans(kToken).status.code, 500);
  // A count of 0 ends the failures still in force for this endpoint.
  service_.fail_next("plans", 0, {});
  EXPECT_EQ(repository->get_device_plans(kToken).status.code, 200);
  // A name that is no endpoint of the service is refused, so a misspelt one cannot pass as a
  // failure that never happens.
  EXPECT_THROW(service_.fail_next("favicon", 1, {}), std::invalid_argument);

  EXPECT_EQ(repository
                ->submit_activity(kToken, "plan-uid-9", "Plan nine", "CLOUD", "BRENNICK_IMAGE_RESTORE_STARTED",
                                  "started", true)
                .code,
            201);
  // Sets the status the service gives to signals; the client must hand this 413 on to its caller.
  service_.set_signal_status(413);
  const std::string data = "logs.zip";
  EXPECT_EQ(
      repository
          ->submit_signal({"2026-01-01 10:00:00", "division-1", "upload", data, "RESTORE_TOOL_LOGS_UPLOAD", 12, false})
          .code,
      413);

  std::vector<std::pair<std::string, int>> seen;
  std::string activity_body;
  std::string signal_host;
  for (const ServiceEvent& event : service_.record()) {
    // Keep-alives are left out as in names_without_keep_alive, so that the exact comparison does
    // not depend on another thread's timing.
    if (event.name() == "PATCH keep-alive") continue;
    seen.emplace_back(event.name(), event.status);
    if (event.endpoint == "create-activity") activity_body = event.body;
    if (event.endpoint == "signal") signal_host = event.host;
  }
  // Each POST appears once, while every failed GET appears twice.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"GET files", 503},
                                                            {"GET files", 503},
                                                            {"GET files", 200},
                                                            {"GET plans", 500},
                                                            {"GET plans", 500},
                                                            {"GET plans", 500},
                                                            {"GET plans", 500},
                                                            {"GET plans", 200},
                                                            {"POST create-activity", 201},
                                                            {"POST signal", 413}}));
  // The body is compared as text, so the order of the keys counts too; they are sorted by name.
  EXPECT_EQ(activity_body, R"j({"activityResult":"started","activityStatus":"BRENNICK_IMAGE_RESTORE_STARTED",)j"
                           R"j("planDestination":"CLOUD","planName":"Plan nine","planUid":"plan-uid-9"})j");
  // Signals go to the agent host, unlike the plans and files requests, which go to the backend
  // host.
  EXPECT_EQ(signal_host, kRestAgentHost);
}

} // namespace
} // namespace testbed
