/*
 * Runs the replicator call wrappers against a scripted test server and compares what the server
 * recorded with what the wrappers returned, threw or logged. Before calling a wrapper, a test sets
 * up a ReplicatorClient on its server along with the server's data and faults, as the wrappers
 * take no client argument. The first call signs in with the restore token and later calls carry
 * the session token that came back, so token names and sign-in counts show whether a session was
 * reused or replaced. Further tests put a storage lock guard on top of the lock wrappers, or cut,
 * stall and retry streams.
 */
#include "service/replicator_calls.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/testing/fake_clock.h"
#include "common/tests/log_capture.h"
#include "service/grpc_errors.h"
#include "service/replicator_call_runner.h"
#include "service/tests/replicator_test_support.h"
#include "storage/node_storage_read_lock_guard.h"

namespace virel {
namespace {

using testbed::ReplicatorTestServer;
using testing::kRestoreToken;
using testing::LogCapture;
using testing::ReplicatorClient;
using Stub = vrk::Replicator::Stub;

constexpr const char* kMachine = "{0a1b2c3d-0000-4e5f-8a9b-00c0ffee0102}";

// GoogleTest builds a new fixture for each test, so sign-in counts and session numbers start over
// and a test may expect session-1 for its first session.
class ReplicatorCallsTest : public ::testing::Test {
protected:
  // A sign-in with a token the server was not told about is refused, so tests that create their
  // own server have to repeat this step.
  ReplicatorCallsTest() { server.accept_restore_token(kRestoreToken); }

  // Calls of one method, in order.
  std::vector<testbed::ReplicatorCall> calls_of(const std::string& method) const {
    // Gives a snapshot: calls made after this returns are not in it. Refused attempts are listed
    // too, which is how the tests count retries.
    std::vector<testbed::ReplicatorCall> found;
    for (const auto& call : server.calls()) {
      if (call.method == method) found.push_back(call);
    }
    return found;
  }

  // The clients are locals of the test bodies, so they are destroyed before this server is.
  ReplicatorTestServer server;
};

// Goes straight to call_replicator, so that a failure reaches the test as an exception. The
// wrapper get_job_id_by_guid catches the same failure and returns 0, which would hide the status
// code.
int64_t run_get_job_id(const std::string& restore_token) {
  vrk::GetJobIdByGuidRequest request;
  request.set_job_guid("job-guid");
  vrk::GetJobIdByGuidResponse response;
  // The last argument is the label put in front of the service's message, as in "get_job_id:
  // refused here".
  call_replicator(request, response, &Stub::GetJobIdByGuid, restore_token, 60, "get_job_id");
  return response.job_id();
}

TEST_F(ReplicatorCallsTest, ConcurrentFirstCallsShareOneSignIn) {
  ReplicatorClient client(server);
  server.set_job_id("job-guid", 42);
  // Long enough for all eight to queue up behind the first sign-in.
  server.set_sign_in_delay(std::chrono::milliseconds(300));

  // Starts from -1 so that an element no thread has written differs both from the id 42 and from
  // the wrapper's failure value 0.
  std::vector<int64_t> results(8, -1);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own element and the vector is not resized, so the results need no lock.
    threads.emplace_back([&, i] { results[i] = get_job_id_by_guid(kMachine, "job-guid", kRestoreToken); });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(results, std::vector<int64_t>(8, 42));
  const auto sign_ins = server.sign_ins();
  // Fatal on purpose: the next lines index the list, which would be out of bounds if no sign-in
  // had been recorded.
  ASSERT_EQ(sign_ins.size(), 1u);
  EXPECT_EQ(sign_ins[0].dxq_token(), kRestoreToken);
  EXPECT_EQ(sign_ins[0].machine_id(), client.manager().machine_uuid());
  const auto lookups = calls_of("GetJobIdByGuid");
  ASSERT_EQ(lookups.size(), 8u);
  for (const auto& call : lookups) EXPECT_EQ(call.token, "session-1");
  // The sign-in itself goes out before there is a session, so it carries no token at all, which is
  // not the same as an empty one.
  EXPECT_FALSE(calls_of("AuthenticateImageRestoreTool")[0].token.has_value());
  // The streamed part is evaluated only when the expectation fails, so violations()[0] is not
  // reached on an empty list.
  EXPECT_TRUE(server.violations().empty()) << server.violations()[0];
}

// A refused session leads to one new sign-in and one repeat of the call. With one refusal that
// makes two calls, two sign-ins and the result 42; with two refusals the counts are the same but
// the second error is thrown. The other codes end after a single call.
TEST_F(ReplicatorCallsTest, OnlyUnauthenticatedIsTriedAgainAndOnlyOnce) {
  struct Case {
    const char* name;
    grpc::StatusCode code;
    int count;
    int expected_calls;
    int expected_sign_ins;
    // The numeric gRPC status: 16 is UNAUTHENTICATED, 14 UNAVAILABLE and 4 DEADLINE_EXCEEDED.
    int error_code; // 0: success
  };
  const Case cases[] = {
      {"session refused once", grpc::StatusCode::UNAUTHENTICATED, 1, 2, 2, 0},
      {"session refused twice", grpc::StatusCode::UNAUTHENTICATED, 2, 2, 2, 16},
      {"service unavailable", grpc::StatusCode::UNAVAILABLE, -1, 1, 1, 14},
      {"deadline", grpc::StatusCode::DEADLINE_EXCEEDED, 1, 1, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own server, or calls, sign-ins and scripted failures of the previous row
    // would enter its counts.
    ReplicatorTestServer fresh;
    fresh.accept_restore_token(kRestoreToken);
    fresh.set_job_id("job-guid", 42);
    fresh.fail_next("GetJobIdByGuid", c.count, c.code, "refused here");
    ReplicatorClient client(fresh);
    try {
      EXPECT_EQ(run_get_job_id(kRestoreToken), 42);
      // Reached only when the call returned, so a row that should have failed is caught here.
      EXPECT_EQ(c.error_code, 0);
    } catch (const grpc_code_error& error) {
      EXPECT_EQ(error.code(), c.error_code);
      // what() has the label in front, while error_message() is the service's text alone.
      EXPECT_STREQ(error.what(), "get_job_id: refused here");
      EXPECT_EQ(error.error_message(), "refused here");
    }
    int calls = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& call : fresh.calls()) calls += call.method == "GetJobIdByGuid";
    EXPECT_EQ(calls, c.expected_calls);
    EXPECT_EQ(fresh.sign_ins().size(), static_cast<size_t>(c.expected_sign_ins));
    EXPECT_TRUE(fresh.violations().empty());
  }
}

// The client does not notice the expiry by itself: it sends session-1 once more, is refused, signs
// in and repeats the lookup with session-2. Two successful lookups therefore leave three calls and
// two sign-ins.
TEST_F(ReplicatorCallsTest, ExpiredSessionSignsInAgain) {
  ReplicatorClient client(server);
  server.set_job_id("job-guid", 42);
  EXPECT_EQ(run_get_job_id(kRestoreToken), 42);
  server.expire_sessions();
  EXPECT_EQ(run_get_job_id(kRestoreToken), 42);
  EXPECT_EQ(server.sign_ins().size(), 2u);
  const auto lookups = calls_of("GetJobIdByGuid");
  ASSERT_EQ(lookups.size(), 3u);
  EXPECT_EQ(lookups[1].token, "session-1"); // refused
  EXPECT_EQ(lookups[2].token, "session-2");

  // The same with an empty restore token: the new sign-in is refused and the
  // catching wrapper logs its text without details.
  server.expire_sessions();
  LogCapture log;
  // The refused sign-in is an exception inside the wrapper, which turns it into the return value 0
  // and a log line.
  EXPECT_EQ(get_job_id_by_guid(kMachine, "job-guid", ""), 0);
  EXPECT_EQ(server.sign_ins().back().dxq_token(), "");
  // The line break right after the full stop is part of the check: it proves that no detail was
  // appended.
  EXPECT_NE(log.text().find("get_job_id_by_guid failed to complete the request.\n"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("server authentication failed"), std::string::npos);
}

// Unlike get_job_id_by_guid, the lock wrappers let exceptions through, so callers can tell a
// refused sign-in from a refused lock.
TEST_F(ReplicatorCallsTest, RefusedSignInReachesTheLockWrappersAsAuthenticationError) {
  ReplicatorClient client(server);
  try {
    create_node_storage_lock("ns", LockType::read_lock, 300.0, "wrong key");
    ADD_FAILURE() << "no exception";
  } catch (const authentication_error& error) {
    EXPECT_STREQ(error.what(), "server authentication failed: invalid restore token");
  }
  // The sign-in comes before the lock request, so its refusal means that no lock call is sent.
  EXPECT_TRUE(calls_of("CreateNodeStorageLock").empty());

  // An empty session token is a session all the same; the service refuses it.
  server.issue_empty_session_tokens(true);
  EXPECT_THROW(run_get_job_id(kRestoreToken), grpc_code_error);
  const auto lookups = calls_of("GetJobIdByGuid");
  // One lookup with the first session and one after the new sign-in; the second refusal is what
  // was thrown.
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups[0].token, "");
}

TEST_F(ReplicatorCallsTest, SessionCredentialsAreNoneOnlyForASessionWithoutToken) {
  ReplicatorClient client(server);
  auto& manager = client.manager();
  EXPECT_NE(manager.create_session_credentials(kRestoreToken), nullptr);
  // The session held is used: no second sign-in.
  EXPECT_NE(manager.create_session_credentials(kRestoreToken), nullptr);
  EXPECT_EQ(server.sign_ins().size(), 1u);

  server.issue_empty_session_tokens(true);
  // Without this the session already held would be used again, and the server's new setting would
  // not show.
  manager.reset_session();
  EXPECT_EQ(manager.create_session_credentials(kRestoreToken), nullptr);
  EXPECT_EQ(server.sign_ins().size(), 2u);
  // The plain credentials still carry the empty session.
  EXPECT_NE(manager.create_credentials(kRestoreToken), nullptr);

  // Drops the session so that the wrong key has to pass a sign-in. The refusal comes out as an
  // exception, not as the null that stands for a session without a token.
  manager.reset_session();
  EXPECT_THROW(manager.create_session_credentials("wrong key"), authentication_error);
}

// The values 0, 1 and 2 keep their numbers in the service's enumeration. The neighbours on both
// sides, 3 and -1, throw, and the message ends with the offending number.
TEST(LockTypeConversionTest, ServiceValues) {
  struct Case {
    int value;
    int service_value; // -1: none, the conversion throws
  };
  // The service's numbers are spelt out: the schema could be renumbered
  // under a mapping that only names its enumerators.
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, -1}, Case{-1, -1}}) {
    const auto type = static_cast<LockType>(c.value);
    if (c.service_value >= 0) {
      EXPECT_EQ(static_cast<int>(convert_lock_type(type)), c.service_value) << c.value;
      continue;
    }
    try {
      (void)convert_lock_type(type);
      ADD_FAILURE() << c.value;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "invalid virel node storage lock type in convert_lock_type(): " + std::to_string(c.value));
    }
  }
}

TEST_F(ReplicatorCallsTest, LockRequestsOnTheWire) {
  ReplicatorClient client(server);
  // The storage layer counts in ticks of 100 nanoseconds, 10'000'000 to the second, so this is 300
  // seconds. The division below is done in double to keep fractions of a second.
  const int64_t ticks = 3'000'000'000;
  const int64_t id =
      create_node_storage_lock("ns-1", LockType::read_lock, static_cast<double>(ticks) / 10'000'000, kRestoreToken);
  update_node_storage_lock(id, 1.5, kRestoreToken);
  delete_node_storage_lock(id, kRestoreToken);
  const auto calls = server.lock_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "CreateNodeStorageLock");
  EXPECT_EQ(calls[0].namespace_id, "ns-1");
  EXPECT_EQ(calls[0].type, vrk::READ_LOCK);
  EXPECT_EQ(calls[0].seconds, 300.0);
  // The id handed to the caller is the one the service recorded, and the later update and delete
  // depend on it.
  EXPECT_EQ(calls[0].lock_id, id);
  EXPECT_EQ(calls[1].seconds, 1.5);
  EXPECT_TRUE(calls[2].granted);
  EXPECT_TRUE(server.held_locks().empty());

  // Failures come through with the wrapper's label.
  try {
    // The lock was deleted above, so its id is no longer held and both the update and the delete
    // must fail.
    update_node_storage_lock(id, 300.0, kRestoreToken);
    ADD_FAILURE() << "no exception";
  } catch (const grpc_code_error& error) {
    EXPECT_STREQ(error.what(), "update_node_storage_lock: lock not held");
    EXPECT_EQ(error.code(), grpc::StatusCode::FAILED_PRECONDITION);
  }
  try {
    delete_node_storage_lock(id, kRestoreToken);
    ADD_FAILURE() << "no exception";
  } catch (const grpc_code_error& error) {
    EXPECT_STREQ(error.what(), "delete_node_storage_lock: no such lock");
  }
  // A lock type outside 0..2 fails before any traffic.
  EXPECT_THROW(create_node_storage_lock("ns-1", static_cast<LockType>(3), 300.0, kRestoreToken), std::runtime_error);
  // Three calls that succeeded and two that the service refused. The invalid lock type adds none,
  // because the conversion throws first.
  EXPECT_EQ(server.lock_calls().size(), 5u);
  EXPECT_TRUE(server.violations().empty());
}

// The storage layer's lock interface over the lock wrappers, as the
// application's adapter does it: storage in the cloud only, durations in
// seconds with their fraction, failures logged and reported as
// VR_STORAGE_LOCK_FAILURE.
class WrapperBackedLock final : public NodeStorageLock {
public:
  // The first value is the duration that reaches create_lock: 3'000'000'000 ticks, sent as 300.0
  // seconds.
  WrapperBackedLock() : NodeStorageLock(NodeStorageLockSettings{3'000'000'000, 1'800'000'000, 1, 0, 150'000'000}) {}

  // For any storage kind but 1 this succeeds with lock id 0 and does not contact the service.
  // Otherwise the exception's text goes to the log and the caller gets only the error code.
  ErrorOr<int64_t> create_lock(const NodeStorageLockRequest& request, LockType type, int64_t duration) override {
    if (request.storage_kind != 1) return int64_t{0};
    try {
      return create_node_storage_lock(request.namespace_id, type, static_cast<double>(duration) / 10'000'000,
                                      kRestoreToken);
    } catch (const std::exception& error) {
      log_error("error creating storage lock: {}", error.what());
      return VR_STORAGE_LOCK_FAILURE;
    }
  }
  // Uses the same storage kind test as create_lock, so the placeholder id 0 is not sent to the
  // service. An empty error_code means success.
  [[nodiscard]] std::error_code extend_lock(const NodeStorageLockRequest& request, int64_t lock_id,
                                            int64_t duration) override {
    if (request.storage_kind != 1) return {};
    try {
      update_node_storage_lock(lock_id, static_cast<double>(duration) / 10'000'000, kRestoreToken);
      return {};
    } catch (const std::exception& error) {
      log_error("error updating storage lock: {}", error.what());
      return VR_STORAGE_LOCK_FAILURE;
    }
  }
  // Returns an error instead of throwing, as the other two methods do, so a failed release does
  // not leave here as a std::exception.
  [[nodiscard]] std::error_code release_lock(const NodeStorageLockRequest& request, int64_t lock_id) override {
    if (request.storage_kind != 1) return {};
    try {
      delete_node_storage_lock(lock_id, kRestoreToken);
      return {};
    } catch (const std::exception& error) {
      log_error("error releasing storage lock: {}", error.what());
      return VR_STORAGE_LOCK_FAILURE;
    }
  }
};

TEST_F(ReplicatorCallsTest, StorageReadLockHeldAndReleasedAtTheService) {
  ReplicatorClient client(server);
  WrapperBackedLock lock;
  {
    // The guard takes the lock on creation and gives it up at the end of this block, which is why
    // the release is checked only after the closing brace.
    auto guard = NodeStorageReadLockGuard::create(lock, NodeStorageLockRequest{1, "ns-7"});
    ASSERT_TRUE(guard.has_value());
    const auto held = server.held_locks();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].namespace_id, "ns-7");
    EXPECT_TRUE((*guard)->access->is_valid());
  }
  const auto calls = server.lock_calls();
  // Just the create and the release: nothing extended the lock in between.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].seconds, 300.0);
  EXPECT_EQ(calls[1].method, "ReleaseNodeStorageLock");
  EXPECT_TRUE(server.held_locks().empty());
  EXPECT_TRUE(server.violations().empty());
}

TEST_F(ReplicatorCallsTest, RefusedLockGivesStorageLockFailure) {
  ReplicatorClient client(server);
  server.fail_next("CreateNodeStorageLock", -1, grpc::StatusCode::FAILED_PRECONDITION, "namespace is being deleted");
  WrapperBackedLock lock;
  LogCapture log;
  auto guard = NodeStorageReadLockGuard::create(lock, NodeStorageLockRequest{1, "ns-7"});
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error(), make_error_code(VR_STORAGE_LOCK_FAILURE));
  // The text grows layer by layer: the adapter's prefix, then the wrapper's label, then the
  // service's message.
  EXPECT_NE(log.text().find("error creating storage lock: create_node_storage_lock: namespace is being deleted"),
            std::string::npos)
      << log.text();
}

// The same arguments give equal jobs, so a test can build a job again and compare it with what was
// listed.
vrk::Job plan_job(int64_t plan_id, int64_t id) {
  vrk::Job job;
  job.set_plan_id(plan_id);
  job.set_id(id);
  job.set_guid("job-" + std::to_string(id));
  job.set_status(vrk::COMPLETED);
  job.set_layout_json("{\"volumes\":[]}");
  return job;
}

std::vector<int64_t> job_ids(const std::vector<ImageJobRecord>& jobs) {
  std::vector<int64_t> ids;
  for (const auto& job : jobs) ids.push_back(job.job_id);
  return ids;
}

// Three pauses of 400 ms exceed the configured second, yet the listing succeeds, so the time-out
// applies to one read and starts afresh with the next. The job of plan 6 must not appear in the
// list for plan 5.
TEST_F(ReplicatorCallsTest, PlanJobsAreListedFromTheStream) {
  ReplicatorClient client(server, "replication_server:\n  stream_read_timeout_seconds: 1\n");
  for (int64_t id : {11, 12, 13}) server.add_plan_job(plan_job(5, id));
  server.add_plan_job(plan_job(6, 21));
  // Each read waits less than the read time-out, the whole stream longer.
  server.set_stream_pause(std::chrono::milliseconds(400));

  const auto jobs = get_image_jobs_with_data(5, kMachine, kRestoreToken);
  EXPECT_EQ(job_ids(jobs), (std::vector<int64_t>{11, 12, 13}));
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0], ImageJobRecord::from_proto(plan_job(5, 11)));
  EXPECT_EQ(calls_of("GetImageJobsWithData").at(0).token, "session-1");
  EXPECT_TRUE(server.violations().empty());
}

// The read time-outs run on a fake clock, which the stalled case moves once
// the stream stalls; the deadline is gRPC's, in real time, which a slow
// machine only makes pass sooner.
TEST_F(ReplicatorCallsTest, FailedStreamsGiveEmptyLists) {
  struct Case {
    const char* name;
    const char* settings;
    std::function<void(ReplicatorTestServer&)> fault;
    const char* logged;
    // True only for the stalled row, the one that needs the fake clock moved.
    bool read_times_out;
  };
  const Case cases[] = {
      {"stalled stream", "replication_server:\n  stream_read_timeout_seconds: 1\n",
       [](ReplicatorTestServer& s) { s.stall_stream_after("GetImageJobsWithData", 1); },
       "stream read aborted on timeout", true},
      {"deadline over a stream still delivering", "replication_server:\n  deadline_seconds: 1\n",
       [](ReplicatorTestServer& s) { s.set_stream_pause(std::chrono::milliseconds(400)); },
       "get_image_jobs_with_data failed to complete the request. Deadline Exceeded", false},
      {"stream cut after some messages", "",
       [](ReplicatorTestServer& s) {
         s.end_stream_after("GetImageJobsWithData", 2, grpc::StatusCode::INTERNAL, "storage went away");
       },
       "get_image_jobs_with_data failed to complete the request. storage went away", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplicatorTestServer fresh;
    fresh.accept_restore_token(kRestoreToken);
    for (int64_t id : {11, 12, 13, 14}) fresh.add_plan_job(plan_job(5, id));
    c.fault(fresh);
    FakeClock reads; // outlives the client's calls
    ReplicatorClient client(fresh, c.settings);
    client.manager().clock = &reads;
    LogCapture log;
    // Ends each read's time-out as soon as it is armed, until the call
    // returns: a read that got its message meanwhile is not cancelled, the
    // stalled one is.
    std::atomic<bool> finished{false};
    std::future<void> driver;
    if (c.read_times_out) {
      // The listing below blocks this thread until its read times out, so the clock has to be
      // moved from another one.
      driver = std::async(std::launch::async, [&] {
        while (!finished.load()) reads.advance_to_next_wait(std::chrono::milliseconds(20));
      });
    }
    EXPECT_TRUE(get_image_jobs_with_data(5, kMachine, kRestoreToken).empty());
    // Must come before driver.get(), which waits for the loop that this flag ends.
    finished = true;
    if (driver.valid()) {
      driver.get();
      EXPECT_GE(reads.elapsed(), std::chrono::seconds(1));
    }
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
  }
}

// Messages from a refused pass are dropped before the stream is read again, while entries the
// caller already had stay. Appending without that step would give 99, 11, 12, 11, 12, 13.
TEST_F(ReplicatorCallsTest, RetriedStreamStartsAgainFromTheListOnEntry) {
  ReplicatorClient client(server);
  for (int64_t id : {11, 12, 13}) server.add_plan_job(plan_job(5, id));
  // The first pass delivers two messages, then the session is refused.
  server.end_stream_after("GetImageJobsWithData", 2, grpc::StatusCode::UNAUTHENTICATED, "session expired");

  vrk::GetImageJobsWithDataRequest request;
  request.set_plan_id(5);
  vrk::GetImageJobsWithDataResponse buffer;
  std::vector<vrk::GetImageJobsWithDataResponse> list(1); // what the caller had already
  list[0].mutable_job()->set_id(99);
  read_replicator_stream(request, buffer, list, &Stub::GetImageJobsWithData, kRestoreToken, 60, 60);

  std::vector<int64_t> ids;
  for (const auto& message : list) ids.push_back(message.job().id());
  EXPECT_EQ(ids, (std::vector<int64_t>{99, 11, 12, 13}));
  EXPECT_EQ(server.sign_ins().size(), 2u);

  // Twice refused: the runner gives up after the second pass.
  server.end_stream_after("GetImageJobsWithData", 0, grpc::StatusCode::UNAUTHENTICATED, "session expired");
  // The expired session makes the first pass fail, and the end scripted above then meets the
  // second. With only one of the two, the retry would succeed.
  server.expire_sessions();
  try {
    std::vector<vrk::GetImageJobsWithDataResponse> more;
    read_replicator_stream(request, buffer, more, &Stub::GetImageJobsWithData, kRestoreToken, 60, 60);
    ADD_FAILURE() << "no exception";
  } catch (const grpc_code_error& error) {
    EXPECT_EQ(error.code(), grpc::StatusCode::UNAUTHENTICATED);
    // read_replicator_stream takes no label, so the message has no prefix.
    EXPECT_STREQ(error.what(), "session expired"); // the second pass's answer
  }
  // Two sign-ins from the first half and one between the two refused passes.
  EXPECT_EQ(server.sign_ins().size(), 3u);
}

} // namespace
} // namespace virel
