/*
 * Drives the image restore's credentials cache through a scripted repository and a clock that the
 * tests set by hand. A test scripts the replies, calls the cache, then checks the values it got,
 * the number of requests that reached the repository and, in some tests, the log text. The cache
 * must have a job before it is asked for anything, so the fixture sets one; the server time offset
 * outlives a single cache, so it is reset around each test. Later tests put the bucket cache and
 * the storage provider on top of the same cache and check that they share its one plan.
 */
#include "service/storage_credentials.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/testing/fake_clock.h"
#include "common/tests/log_capture.h"
#include "protocol/rest.pb.h"
#include "s3/request_signing.h"
#include "s3/s3_storage_access.h"
#include "testbed/backup_service/backup_service_rest.h"

namespace virel {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kNow = 1'700'000'000; // 2023-11-14 22:13:20 UTC
// TheLogHoldsNoSecret searches the log for this text, so it has to be a string that ordinary log
// messages do not contain.
const std::string kToken = "restore-token-Zq9";
// The log expectations spell this id and the next one out as "plan 11 job 22"; change them
// together.
const std::string kPlanId = "11";
const std::string kJobId = "22";

// Tests override single fields with designated initializers, which must name them in the order
// declared here.
struct PlanFields {
  std::string key = "AKIAFIRST";
  // Seconds since 1970; 0 stands for credentials that do not expire, as
  // CredentialsWithoutExpiryAreKeptUntilInvalidated shows.
  int64_t expires = 0;
  vrk::Provider provider = vrk::AMAZON;
  std::string region = "eu-central-1";
  std::string bucket = "backups-a";
};

// The secret and the session token are derived from the key id, so a test that knows the key can
// predict both: "AKIAFIRST" gives "secret-of-AKIAFIRST".
vrk::ImageRestorePlan make_plan(const PlanFields& fields) {
  vrk::ImageRestorePlan plan;
  plan.set_aws_access_key_id(fields.key);
  plan.set_aws_secret_access_key("secret-of-" + fields.key);
  plan.set_session_token("session-of-" + fields.key);
  plan.set_expires(fields.expires);
  plan.set_provider(fields.provider);
  plan.set_region(fields.region);
  plan.set_bucket(fields.bucket);
  // TheLogHoldsNoSecret looks for a part of this text, so the two strings must stay in step.
  plan.set_layout_json("{\"layout\":\"kept out of the log\"}");
  return plan;
}

// The result is Base64 text, the form in which a reply carries the plan; the truncation case below
// decodes it again to damage the bytes inside.
std::string plan_text(const PlanFields& fields) { return testbed::encode_restore_plan(make_plan(fields), true); }

struct Reply {
  int32_t status = 200;
  std::string protobuf;
  // Takes precedence over status and protobuf: the call throws and returns no reply.
  bool throws = false;
};

// Answers the job-files request from a script of replies (the last one
// repeats) and records each request. hold() makes the next request wait in
// the repository until release().
class FakeRepository final : public IBackupRepository {
public:
  struct Request {
    std::string token, plan_id, job_id;
  };

  // Starts again at the first reply but keeps the recorded requests, so calls() goes on counting
  // across scripts. Tests that script more than once therefore compare differences.
  void script(std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_ = std::move(replies);
    next_ = 0;
  }
  // Counts requests on arrival, so one that is still held, or that ends in an exception, is
  // included.
  int calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(requests_.size());
  }
  // Hands out a copy made under the lock, which the caller can index while other threads add
  // requests.
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    // Wakes all waiters, because held requests and wait_for_calls() sleep on the same condition
    // variable; waking just one could pick the wrong kind.
    changed_.notify_all();
  }
  // True once `count` requests have come in, false after the timeout.
  bool wait_for_calls(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before sleeping, so requests that came in earlier satisfy it at
    // once.
    return changed_.wait_for(lock, timeout, [&] { return static_cast<int>(requests_.size()) >= count; });
  }

  BackupFilesReply get_plan_files(const std::string& token, const std::string& plan_id,
                                  const std::string& job_id) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // Recorded before the wait below, so that a test can see a request arrive while it is still
    // held.
    requests_.push_back({token, plan_id, job_id});
    changed_.notify_all();
    // Waiting gives the mutex up, which lets release(), calls() and further requests in meanwhile.
    changed_.wait(lock, [&] { return !held_; });
    if (replies_.empty()) throw std::logic_error("no reply scripted");
    // Past the end of the script the index stays on the last reply: with two replies the third
    // request has next_ = 2, and min(2, 1) picks index 1.
    const Reply reply = replies_[std::min(next_, replies_.size() - 1)];
    // Advanced before the throw, so a throwing reply is used up like any other.
    ++next_;
    if (reply.throws) throw std::runtime_error("repository failure");
    BackupFilesReply result;
    result.status.code = reply.status;
    result.files.protobuf = reply.protobuf;
    return result;
  }

  // The remaining interface functions return default values and record nothing, so calls() counts
  // job-files requests alone.
  ServerCheckReply check_server_error(const std::string&) override { return {}; }
  DeviceFetchResult get_device_plans(const std::string&) override { return {}; }
  std::vector<PlanJob> get_plan_jobs(int64_t, const std::string&, const std::string&) override { return {}; }
  PlanJobsReply get_plan_revisions(const std::string&, const std::string&) override { return {}; }
  RepositoryStatus submit_activity(const std::string&, const std::string&, const std::string&, const std::string&,
                                   const std::string&, const std::string&, bool) override {
    return {};
  }
  RepositoryStatus submit_signal(const AgentSignal&) override { return {}; }

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Reply> replies_;
  size_t next_ = 0;
  std::vector<Request> requests_;
  bool held_ = false;
};

// The one logger at trace level into a file of a fresh folder.
class TraceLog : public testing::LogCapture {
public:
  TraceLog() : LogCapture(SeverityLevel::trace) {}
};

// Sets the server time offset through the path the object-storage client
// uses: an error reply's <ServerTime>.
void set_offset(int64_t offset) {
  // The reply names the instant kNow and the local time passed in is kNow - offset, so the
  // difference is the wanted offset: for 30 the local clock reads kNow - 30 and the result must be
  // 30.
  ASSERT_EQ(set_server_time_offset("<Error><ServerTime>2023-11-14T22:13:20Z</ServerTime></Error>", kNow - offset),
            offset);
}

// The cache is built from the repository and the address of the clock, so both are declared before
// it; members are destroyed in reverse order, which lets them outlive it too.
class StorageCredentialsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The offset is set through a free function and not through the cache, so a value left by
    // another test would shift the expiry arithmetic here.
    reset_server_time_offset();
    cache.set_job(kToken, kPlanId, kJobId);
  }
  void TearDown() override { reset_server_time_offset(); }

  std::shared_ptr<FakeRepository> repository = std::make_shared<FakeRepository>();
  // This machine's wall time, seconds since 1970.
  void set_now(int64_t seconds) { clock.set_wall(Clock::WallTime(std::chrono::seconds(seconds))); }

  FakeClock clock{Clock::WallTime(std::chrono::seconds(kNow))};
  ImageRestoreAwsCredentialsCache cache{repository, &clock};
};

// The message of the zuz_error that call throws; "" when it returns.
template <typename Call>
std::string error_of(Call call) {
  // Other exception types pass through to the test, so an unexpected kind of failure is not
  // mistaken for an expected message.
  try {
    call();
  } catch (const zuz_error& error) {
    return error.what();
  }
  return "";
}

// Nothing is held at first, so get_credentials() has to fetch. get_bucket() is then answered from
// the same plan, and the recorded request must carry the three values given to set_job().
TEST_F(StorageCredentialsTest, FirstRequestFetchesThePlanOfTheJob) {
  repository->script({{200, plan_text({.key = "AKIAFIRST", .expires = kNow + 3600})}});
  const AwsCredentials credentials = cache.get_credentials();
  EXPECT_EQ(credentials.access_key_id, "AKIAFIRST");
  EXPECT_EQ(credentials.secret_access_key, "secret-of-AKIAFIRST");
  EXPECT_EQ(credentials.session_token, "session-of-AKIAFIRST");
  EXPECT_EQ(credentials.expires, kNow + 3600);
  const S3Location location = cache.get_bucket();
  EXPECT_EQ(location.provider, ProviderKind::amazon);
  EXPECT_EQ(location.region, "eu-central-1");
  EXPECT_EQ(location.bucket, "backups-a");

  ASSERT_EQ(repository->calls(), 1); // the bucket came from the held plan
  const auto request = repository->requests()[0];
  EXPECT_EQ(request.token, kToken);
  EXPECT_EQ(request.plan_id, kPlanId);
  EXPECT_EQ(request.job_id, kJobId);
}

// Holds the first request in the repository while the other callers pile up on the cache. Once it
// is released, all of them must be served from that single reply.
TEST_F(StorageCredentialsTest, ConcurrentCallersShareOneFetch) {
  repository->script({{200, plan_text({.key = "AKIASHARED", .expires = kNow + 3600})}});
  // Has to come before the threads start, or the first fetch could finish before the others have
  // asked.
  repository->hold();
  constexpr int kCallers = 8;
  std::vector<std::string> keys(kCallers), buckets(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    // Each thread writes just its own vector element, and the elements are read after the joins,
    // so the vectors need no lock.
    callers.emplace_back([&, i] {
      // Even callers ask for credentials and odd ones for the bucket, which shows that both calls
      // share the fetch.
      if (i % 2 == 0)
        keys[i] = cache.get_credentials().access_key_id;
      else
        buckets[i] = cache.get_bucket().bucket;
    });
  }
  ASSERT_TRUE(repository->wait_for_calls(1, 10s));
  // The others are queued on the cache by now or soon; a second request
  // while the first is held would be the fault.
  EXPECT_FALSE(repository->wait_for_calls(2, 50ms));
  // Must precede the joins: the callers cannot finish while the request is held.
  repository->release();
  for (auto& caller : callers) caller.join();

  EXPECT_EQ(repository->calls(), 1);
  for (int i = 0; i < kCallers; ++i) {
    if (i % 2 == 0)
      EXPECT_EQ(keys[i], "AKIASHARED");
    else
      EXPECT_EQ(buckets[i], "backups-a");
  }
}

// Remaining time is expires - (local now + offset) - 120, and a renewal is due once it is 0 or
// less. With offset 30 and expiry in 150 s that is 150 - 30 - 120 = 0, so renewed; with 151 it is
// 1, so kept. With offset -30 the limit moves to 90: 90 + 30 - 120 = 0.
TEST_F(StorageCredentialsTest, RenewalIsDue120SecondsBeforeExpiryOnTheServersClock) {
  struct Case {
    int64_t offset;
    int64_t expires_in; // seconds after this machine's now
    bool renewed;
  };
  const Case cases[] = {
      {0, 120, true},                    // remaining 0
      {0, 121, false},                   // remaining 1
      {0, 119, true},   {30, 150, true}, // the server's clock is 30 s ahead: renewed 30 s earlier
      {30, 151, false}, {0, 150, false}, // the same expiry without the offset
      {-30, 91, false},                  // the server's clock behind
      {-30, 90, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + " expires in " + std::to_string(c.expires_in));
    // Clears the previous case's offset, and set_job() drops its credentials, so each case starts
    // with a first fetch.
    reset_server_time_offset();
    cache.set_job(kToken, kPlanId, kJobId);
    // The first reply is handed out even when it is already due, as with 119 s: freshly fetched
    // credentials are returned, and the judgement comes with the next call.
    repository->script({{200, plan_text({.key = "AKIAOLD", .expires = kNow + c.expires_in})},
                        {200, plan_text({.key = "AKIANEW", .expires = kNow + 7200})}});
    const int before = repository->calls();
    // The first fetch happens before the offset is known; that is fine, the
    // judgement of the held credentials below uses it.
    ASSERT_EQ(cache.get_credentials().access_key_id, "AKIAOLD");
    set_offset(c.offset);
    EXPECT_EQ(cache.get_credentials().access_key_id, c.renewed ? "AKIANEW" : "AKIAOLD");
    // One request for the first fetch, and a second one just when the held credentials were due.
    EXPECT_EQ(repository->calls() - before, c.renewed ? 2 : 1);
  }
}

// Moves the local clock across the renewal limit. With expiry at +200 the held key lasts through
// +79 (200 - 79 - 120 = 1) and is replaced at +80, together with its bucket.
TEST_F(StorageCredentialsTest, HeldCredentialsAreRenewedAsTheClockAdvances) {
  TraceLog log;
  repository->script({{200, plan_text({.key = "AKIAOLD", .expires = kNow + 200})},
                      {200, plan_text({.key = "AKIANEW", .expires = kNow + 1000, .bucket = "backups-b"})}});
  EXPECT_EQ(cache.get_credentials().access_key_id, "AKIAOLD");
  set_now(kNow + 79);
  EXPECT_EQ(cache.get_credentials().access_key_id, "AKIAOLD");
  EXPECT_EQ(repository->calls(), 1);
  set_now(kNow + 80);
  EXPECT_EQ(cache.get_credentials().access_key_id, "AKIANEW");
  EXPECT_EQ(cache.get_bucket().bucket, "backups-b");
  EXPECT_EQ(repository->calls(), 2);

  EXPECT_EQ(log.count("getting initial aws credentials"), 1u);
  EXPECT_EQ(log.count("credentials expired -- getting new temp credentials"), 1u);
  // The newline in the pattern matters: without it "in 80" would also match the later "in 800" and
  // the count would be 2.
  EXPECT_EQ(log.count("aws credentials will expire in 80\n"), 1u);    // 200 - 0 - 120
  EXPECT_EQ(log.count("get credentials remaining seconds: 1\n"), 1u); // at +79
  EXPECT_EQ(log.count("get credentials remaining seconds: 0\n"), 1u); // at +80
  EXPECT_EQ(log.count("aws credentials will expire in 800\n"), 1u);   // 1000 - 80 - 120
}

// An expiry of 0 switches the time check off, so neither ten years on the local clock nor a large
// server offset causes a fetch. Only invalidate() does so here.
TEST_F(StorageCredentialsTest, CredentialsWithoutExpiryAreKeptUntilInvalidated) {
  TraceLog log;
  repository->script({{200, plan_text({.key = "AKIAFOREVER", .expires = 0})}});
  EXPECT_EQ(cache.get_credentials().access_key_id, "AKIAFOREVER");
  set_now(kNow + 10LL * 365 * 24 * 3600);
  set_offset(100'000);
  EXPECT_EQ(cache.get_credentials().access_key_id, "AKIAFOREVER");
  EXPECT_EQ(cache.get_bucket().bucket, "backups-a");
  EXPECT_EQ(repository->calls(), 1);
  // No remaining time is worked out for such credentials, hence neither message appears.
  EXPECT_EQ(log.count("get credentials remaining seconds"), 0u);
  EXPECT_EQ(log.count("aws credentials will expire in"), 0u);

  cache.invalidate("AKIAFOREVER");
  // The one scripted reply repeats, so the key is the same as before; the request count and the
  // second "initial" message prove that it was fetched anew.
  EXPECT_EQ(cache.get_credentials().access_key_id, "AKIAFOREVER");
  EXPECT_EQ(repository->calls(), 2);
  EXPECT_EQ(log.count("getting initial aws credentials"), 2u);
}

// The comparison is exact. A different key, a shortened one, one with a trailing space, another
// letter case and the empty string all leave the held credentials alone, so a late complaint about
// an old key cannot discard a newer one.
TEST_F(StorageCredentialsTest, InvalidateDropsOnlyTheHeldKey) {
  repository->script({{200, plan_text({.key = "AKIAHELD", .expires = kNow + 3600})},
                      {200, plan_text({.key = "AKIANEXT", .expires = kNow + 3600})}});
  ASSERT_EQ(cache.get_credentials().access_key_id, "AKIAHELD");
  for (const std::string other : {"AKIAOTHER", "AKIAHEL", "AKIAHELD ", "akiaheld", ""}) {
    cache.invalidate(other);
    EXPECT_EQ(cache.get_credentials().access_key_id, "AKIAHELD") << "after invalidate(\"" << other << "\")";
  }
  EXPECT_EQ(repository->calls(), 1);

  cache.invalidate("AKIAHELD");
  EXPECT_EQ(cache.get_bucket().bucket, "backups-a"); // a bucket request fetches too
  EXPECT_EQ(repository->calls(), 2);
  // The bucket request above stored the whole new plan, so the credentials come from it without a
  // third fetch.
  EXPECT_EQ(cache.get_credentials().access_key_id, "AKIANEXT");
  EXPECT_EQ(repository->calls(), 2);
}

// A failed renewal must not overwrite the held plan. The test makes the plan due, lets the renewal
// fail, then turns the clock back to see that the old values are still served.
TEST_F(StorageCredentialsTest, RefusedJobFilesRequestFailsAndKeepsWhatIsHeld) {
  TraceLog log;
  for (const int32_t status : {204, 404, 500, 0}) {
    SCOPED_TRACE(status);
    cache.set_job(kToken, kPlanId, kJobId);
    set_now(kNow);
    // The refusal is the last reply and so repeats, which makes both failing calls below meet the
    // same status.
    repository->script({{200, plan_text({.key = "AKIAHELD", .expires = kNow + 300})}, {status, ""}});
    ASSERT_EQ(cache.get_credentials().access_key_id, "AKIAHELD");
    // 300 - 180 - 120 = 0, the first second at which renewal is due.
    set_now(kNow + 180); // due
    EXPECT_EQ(error_of([&] { cache.get_credentials(); }), "failed to get data");
    EXPECT_EQ(error_of([&] { cache.get_bucket(); }), "failed to get data");
    set_now(kNow); // no longer due: what was held is still there
    const int before = repository->calls();
    EXPECT_EQ(cache.get_credentials().access_key_id, "AKIAHELD");
    EXPECT_EQ(cache.get_bucket().bucket, "backups-a");
    EXPECT_EQ(repository->calls(), before);
  }
  // Accepted statuses besides 200.
  for (const int32_t status : {201, 202}) {
    // Without this the credentials held from the round before would answer, and the new status
    // would not be tried.
    cache.set_job(kToken, kPlanId, kJobId);
    repository->script({{status, plan_text({.key = "AKIAOK"})}});
    EXPECT_EQ(cache.get_credentials().access_key_id, "AKIAOK") << status;
  }
  // Four refused statuses with two failing calls each, one for the credentials and one for the
  // bucket.
  EXPECT_EQ(log.count("unable to get protobuf data for plan 11 job 22"), 8u);
}

// An exception from the repository reaches the caller with its type unchanged, and the held plan
// survives it just as it survives a refused request.
TEST_F(StorageCredentialsTest, RepositoryExceptionsPassThrough) {
  repository->script(
      {{200, plan_text({.key = "AKIAHELD", .expires = kNow + 300})}, {.status = 200, .protobuf = "", .throws = true}});
  ASSERT_EQ(cache.get_credentials().access_key_id, "AKIAHELD");
  set_now(kNow + 180);
  EXPECT_THROW(cache.get_credentials(), std::runtime_error);
  set_now(kNow);
  EXPECT_EQ(cache.get_credentials().access_key_id, "AKIAHELD");
  // The mutex was released on the way out.
  cache.set_job(kToken, kPlanId, "23");
}

// Each case answers a due renewal with a damaged plan. The error must name the reason, and the
// plan held before must still be served once the clock is turned back.
TEST_F(StorageCredentialsTest, UnreadablePlansFailWithTheReason) {
  TraceLog log;
  std::string truncated = base64_decode(plan_text({.key = "AKIACUT"})).value();
  // Cuts the decoded bytes and not the text, so the case re-encodes to well-formed Base64 and
  // fails at the later decoding step.
  truncated.resize(truncated.size() - 4);
  struct Case {
    std::string name;
    std::string protobuf;
    // The start of the reason only; the error may go on after it.
    std::string reason;
  };
  const Case cases[] = {
      {"no text", "", "the reply holds no plan"},
      {"not Base64", "@@not base64@@", "cannot decode it"},
      {"not a plan", base64_encode(std::string("\xff\xff\xff\xff\xff", 5)), "cannot decode it"},
      {"truncated frame", base64_encode(truncated), "cannot decode it"},
      {"empty plan", testbed::encode_restore_plan(vrk::ImageRestorePlan(), true), "it holds no access key id"},
      {"no key", plan_text({.key = ""}), "it holds no access key id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache.set_job(kToken, kPlanId, kJobId);
    set_now(kNow);
    repository->script({{200, plan_text({.key = "AKIAHELD", .expires = kNow + 300})}, {200, c.protobuf}});
    ASSERT_EQ(cache.get_credentials().access_key_id, "AKIAHELD");
    set_now(kNow + 180);
    const std::string error = error_of([&] { cache.get_credentials(); });
    // rfind() with position 0 can match nowhere but at the start, so a result of 0 means "begins
    // with".
    EXPECT_EQ(error.rfind("restore plan unreadable: " + c.reason, 0), 0u) << error;
    EXPECT_EQ(error_of([&] { cache.get_bucket(); }).rfind("restore plan unreadable: ", 0), 0u);
    set_now(kNow);
    const int before = repository->calls();
    EXPECT_EQ(cache.get_credentials().access_key_id, "AKIAHELD");
    EXPECT_EQ(cache.get_bucket().region, "eu-central-1");
    EXPECT_EQ(repository->calls(), before);
  }
  // Nothing held at all: the first request fails the same way.
  cache.set_job(kToken, kPlanId, kJobId);
  repository->script({{200, ""}});
  EXPECT_EQ(error_of([&] { cache.get_credentials(); }), "restore plan unreadable: the reply holds no plan");
  EXPECT_NE(log.text().find("restore plan unreadable: it holds no access key id (plan 11 job 22)"), std::string::npos);
}

// The first job's credentials still have an hour to run, so only set_job() can be the cause of the
// second fetch. That request must carry the new token and ids, and all values must come from the
// new plan.
TEST_F(StorageCredentialsTest, SetJobDropsWhatWasHeldForTheFormerJob) {
  repository->script({{200, plan_text({.key = "AKIAJOBA", .expires = kNow + 3600, .bucket = "bucket-a"})},
                      {200, plan_text({.key = "AKIAJOBB",
                                       .expires = kNow + 3600,
                                       .provider = vrk::WASABI,
                                       .region = "us-east-2",
                                       .bucket = "bucket-b"})}});
  ASSERT_EQ(cache.get_credentials().access_key_id, "AKIAJOBA");
  cache.set_job("token-b", "31", "32");
  const S3Location location = cache.get_bucket();
  EXPECT_EQ(location.bucket, "bucket-b");
  EXPECT_EQ(location.provider, ProviderKind::wasabi);
  EXPECT_EQ(location.region, "us-east-2");
  EXPECT_EQ(cache.get_credentials().access_key_id, "AKIAJOBB");
  ASSERT_EQ(repository->calls(), 2);
  const auto request = repository->requests()[1];
  EXPECT_EQ(request.token, "token-b");
  EXPECT_EQ(request.plan_id, "31");
  EXPECT_EQ(request.job_id, "32");
}

// Parks a fetch for the first job in the repository and changes the job from another thread. The
// change has to wait for the fetch and then drop its result; otherwise the new job would be served
// the old job's key.
TEST_F(StorageCredentialsTest, SetJobDuringAFetchWaitsAndThenDropsTheFetchedValues) {
  repository->script({{200, plan_text({.key = "AKIAJOBA", .expires = kNow + 3600})},
                      {200, plan_text({.key = "AKIAJOBB", .expires = kNow + 3600})}});
  repository->hold();
  std::thread reader([&] { cache.get_credentials(); });
  ASSERT_TRUE(repository->wait_for_calls(1, 10s));
  // Tells the test when set_job() has returned, which a join could not do without blocking.
  std::promise<void> switched;
  std::future<void> switch_done = switched.get_future();
  std::thread page([&] {
    cache.set_job("token-b", "31", "32");
    switched.set_value();
  });
  // set_job waits for the fetch; the window lets an unguarded one show.
  EXPECT_EQ(switch_done.wait_for(20ms), std::future_status::timeout);
  // Lets the fetch end, which in turn unblocks set_job(); both joins depend on it.
  repository->release();
  reader.join();
  page.join();

  EXPECT_EQ(cache.get_credentials().access_key_id, "AKIAJOBB");
  // A count of 1 here would mean that the first job's plan had outlived the change.
  ASSERT_EQ(repository->calls(), 2);
  EXPECT_EQ(repository->requests()[1].job_id, "32");
}

// The bucket name asked for plays no part in the answer: a matching, a foreign and an empty name
// all get the plan's region, from one shared fetch.
TEST_F(StorageCredentialsTest, BucketCacheServesThePlansBucket) {
  repository->script(
      {{200, plan_text({.key = "AKIAB", .expires = kNow + 3600, .region = "ap-south-1", .bucket = "the-bucket"})}});
  ImageRestoreBucketCache buckets(&cache);
  for (const std::string asked : {"the-bucket", "some-other-bucket", ""}) {
    EXPECT_EQ(buckets.get_bucket_region(asked), "ap-south-1") << asked;
  }
  EXPECT_EQ(buckets.get_bucket().bucket, "the-bucket");
  EXPECT_EQ(cache.get_credentials().access_key_id, "AKIAB");
  EXPECT_EQ(repository->calls(), 1);
}

// Counts its own destruction, to show that the caller's provider is released.
class OfferedProvider final : public CredentialsProvider {
public:
  explicit OfferedProvider(int* destroyed) : destroyed_(destroyed) {}
  ~OfferedProvider() override { ++*destroyed_; }
  AwsCredentials get_credentials(const std::string&) override { return {"AKIAOFFERED", "s", "t", 0}; }
  void invalidate(const std::string&) override {}

private:
  // Points at a counter of the test, which must outlive the provider.
  int* destroyed_;
};

// For each provider in a plan, checks which access class is built, which host it addresses or
// which error is raised. The provider offered by the caller is released in either case, and the
// access object uses the cache in its place.
TEST_F(StorageCredentialsTest, StorageAccessFollowsThePlansProvider) {
  struct Case {
    vrk::Provider provider;
    std::string host; // empty: refused
    std::string error;
  };
  const Case cases[] = {
      {vrk::AMAZON, "bucket-x.s3.us-west-2.amazonaws.com", ""},
      {vrk::WASABI, "bucket-x.s3.us-west-2.wasabisys.com", ""},
      {vrk::LOCAL_S3, "", "Invalid S3 storage provider: Local"},
      {static_cast<vrk::Provider>(7), "", "Invalid S3 storage provider: <UNKNOWN>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.provider));
    cache.set_job(kToken, kPlanId, kJobId);
    repository->script({{200, plan_text({.key = "AKIAPLAN",
                                         .expires = kNow + 3600,
                                         .provider = c.provider,
                                         .region = "us-west-2",
                                         .bucket = "bucket-x"})}});
    ImageRestoreS3StorageProvider storage(&cache);
    int destroyed = 0;
    std::shared_ptr<S3StorageAccess> access;
    const std::string error =
        error_of([&] { access = storage.create_storage_access(std::make_unique<OfferedProvider>(&destroyed)); });
    // Holds for refused providers as well, where create_storage_access() leaves by an exception.
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(error, c.error);
    // Credentials and bucket can be read whatever the provider.
    EXPECT_EQ(cache.get_credentials().access_key_id, "AKIAPLAN");
    EXPECT_EQ(static_cast<int>(storage.get_bucket().provider), static_cast<int>(c.provider));
    if (c.host.empty()) {
      EXPECT_EQ(access, nullptr);
      continue;
    }
    ASSERT_NE(access, nullptr);
    if (c.provider == vrk::AMAZON)
      EXPECT_NE(dynamic_cast<AwsS3StorageAccess*>(access.get()), nullptr);
    else
      EXPECT_NE(dynamic_cast<WasabiS3StorageAccess*>(access.get()), nullptr);
    EXPECT_EQ(access->endpoint_host(storage.get_bucket()), c.host);
    // It signs with the cache's credentials, and invalidation reaches the cache.
    EXPECT_EQ(access->credentials_provider()->get_credentials("bucket-x").access_key_id, "AKIAPLAN");
    const int before = repository->calls();
    // Invalidating through the access object drops the cache's held key, so the next request has
    // to fetch again: before + 1.
    access->credentials_provider()->invalidate("AKIAPLAN");
    EXPECT_EQ(cache.get_credentials().access_key_id, "AKIAPLAN");
    EXPECT_EQ(repository->calls(), before + 1);
  }
}

TEST(ProviderNameTest, NamesEachProvider) {
  const std::pair<int, const char*> cases[] = {
      {0, "AmazonCloud"}, {1, "WasabiCloud"}, {-1, "Local"}, {2, "<UNKNOWN>"}, {-2, "<UNKNOWN>"}, {100, "<UNKNOWN>"},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(provider_name(static_cast<ProviderKind>(value)), name) << value;
}

// Values without an enumerator keep their number (7 stays 7), so an unknown provider is not turned
// into a known one.
TEST(ProviderKindTest, ThePlansProviderKeepsItsMeaning) {
  const std::pair<vrk::Provider, ProviderKind> cases[] = {
      {vrk::AMAZON, ProviderKind::amazon},
      {vrk::WASABI, ProviderKind::wasabi},
      {vrk::LOCAL_S3, ProviderKind::local_s3},
      {static_cast<vrk::Provider>(7), static_cast<ProviderKind>(7)},
      {static_cast<vrk::Provider>(-2), static_cast<ProviderKind>(-2)},
  };
  for (const auto& [wire, kind] : cases) EXPECT_EQ(provider_kind(wire), kind) << static_cast<int>(wire);
}

// Takes the cache through a first fetch, a refused renewal, an unreadable plan, a good renewal, an
// invalidation and the creation of a storage access, then searches the whole log for each secret.
TEST_F(StorageCredentialsTest, TheLogHoldsNoSecret) {
  TraceLog log;
  const std::string plan = plan_text({.key = "AKIASECRETID", .expires = kNow + 300});
  repository->script({{200, plan}, {404, ""}, {200, "@@bad@@"}, {200, plan}});
  cache.get_credentials();
  // 300 - 200 - 120 = -20, so the calls that follow have to fetch and meet the scripted failures.
  set_now(kNow + 200);
  error_of([&] { cache.get_credentials(); });
  error_of([&] { cache.get_credentials(); });
  cache.get_credentials();
  cache.invalidate("AKIASECRETID");
  cache.get_bucket();
  ImageRestoreS3StorageProvider(&cache).create_storage_access(nullptr);

  const std::string text = log.text();
  // An empty log would pass the search below without proving anything.
  ASSERT_NE(text.find("getting initial aws credentials"), std::string::npos); // the log was written
  for (const std::string& secret : {kToken, std::string("AKIASECRETID"), std::string("secret-of-AKIASECRETID"),
                                    std::string("session-of-AKIASECRETID"), plan, std::string("kept out of the log")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

} // namespace
} // namespace virel
