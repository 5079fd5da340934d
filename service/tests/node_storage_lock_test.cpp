#include "service/image_restore_node_storage_lock.h"

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/testing/fake_clock.h"
#include "common/tests/log_capture.h"
#include "service/replicator_calls.h"
#include "service/tests/replicator_test_support.h"
#include "storage/node_storage_read_lock_guard.h"

namespace virel {
namespace {

using testbed::ReplicatorTestServer;
using testing::kRestoreToken;
using testing::LogCapture;
using testing::ReplicatorClient;

constexpr int64_t kSecond = kLockTicksPerSecond;
const NodeStorageLockRequest kCloud{1, "ns-cloud"};
const NodeStorageLockRequest kShare{0, "ns-share"};

// The restore token as the application holds it: replaced by the user at
// any time, read by the adapter before every call.
class CurrentToken {
public:
  void set(const std::string& token) {
    std::lock_guard lock(mutex_);
    token_ = token;
  }
  int asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  ImageRestoreNodeStorageLock::TokenSource source() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++asked_;
      return token_;
    };
  }

private:
  mutable std::mutex mutex_;
  std::string token_ = kRestoreToken;
  int asked_ = 0;
};

class NodeStorageLockTest : public ::testing::Test {
protected:
  NodeStorageLockTest() { server.accept_restore_token(kRestoreToken); }

  std::vector<testbed::ReplicatorLockCall> lock_calls_of(const std::string& method) const {
    std::vector<testbed::ReplicatorLockCall> found;
    for (const auto& call : server.lock_calls()) {
      if (call.method == method) found.push_back(call);
    }
    return found;
  }

  ReplicatorTestServer server;
  CurrentToken token;
};

TEST_F(NodeStorageLockTest, RegisteredAdapterLeavesNetworkShareStorageAlone) {
  ReplicatorClient client(server);
  register_node_storage_lock(token.source());
  ImageRestoreNodeStorageLock& lock = *get_service<ImageRestoreNodeStorageLock>();
  EXPECT_EQ(lock.settings().lock_duration, 300 * kSecond);
  EXPECT_EQ(lock.settings().refresh_interval, 180 * kSecond);
  EXPECT_EQ(lock.settings().create_attempts, 3);
  EXPECT_EQ(lock.settings().create_retry_pause, 5 * kSecond);
  EXPECT_EQ(lock.settings().prolong_retry_interval, 15 * kSecond);

  const ErrorOr<int64_t> created = lock.create_lock(kShare, LockType::read_lock, 300 * kSecond);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created.value(), 0);
  EXPECT_FALSE(lock.extend_lock(kShare, 0, 300 * kSecond));
  EXPECT_FALSE(lock.release_lock(kShare, 0));
  EXPECT_TRUE(server.calls().empty());
  EXPECT_EQ(token.asked(), 0);

  const int64_t before = lock_ticks(std::chrono::system_clock::now());
  const int64_t now = lock.now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, lock_ticks(std::chrono::system_clock::now()));
}

// The service's clock stands still here: a lock of 1.5 s must not lapse
// while a slow machine carries the calls, since lapses are not the point.
TEST_F(NodeStorageLockTest, DurationsGoOutInSecondsWithTheirFraction) {
  FakeClock service_time;
  testbed::ReplicatorTestServerOptions options;
  options.clock = &service_time;
  ReplicatorTestServer service(options);
  service.accept_restore_token(kRestoreToken);
  ReplicatorClient client(service);
  ImageRestoreNodeStorageLock lock(token.source());
  struct Case {
    int64_t ticks;
    double seconds;
  };
  for (const Case& c : {Case{3'000'000'000, 300.0}, Case{15'000'000, 1.5}, Case{1'800'000'000, 180.0}}) {
    SCOPED_TRACE(c.ticks);
    const ErrorOr<int64_t> created = lock.create_lock(kCloud, LockType::read_lock, c.ticks);
    ASSERT_TRUE(created.has_value());
    const ErrorOr<int64_t> prolonged = lock.create_lock(kCloud, LockType::read_lock, 300 * kSecond);
    ASSERT_TRUE(prolonged.has_value());
    EXPECT_FALSE(lock.extend_lock(kCloud, prolonged.value(), c.ticks));
    EXPECT_FALSE(lock.release_lock(kCloud, created.value()));
    EXPECT_FALSE(lock.release_lock(kCloud, prolonged.value()));

    const auto calls = service.lock_calls();
    ASSERT_GE(calls.size(), 5u);
    const auto* last = &calls[calls.size() - 5];
    EXPECT_EQ(last[0].method, "CreateNodeStorageLock");
    EXPECT_EQ(last[0].namespace_id, "ns-cloud");
    EXPECT_EQ(last[0].type, vrk::READ_LOCK);
    EXPECT_EQ(last[0].seconds, c.seconds);
    EXPECT_EQ(last[0].lock_id, created.value());
    EXPECT_EQ(last[2].method, "ExtendNodeStorageLock");
    EXPECT_EQ(last[2].seconds, c.seconds);
    EXPECT_EQ(last[2].lock_id, prolonged.value());
    EXPECT_EQ(last[3].method, "ReleaseNodeStorageLock");
    EXPECT_EQ(last[3].lock_id, created.value());
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(last[i].granted) << last[i].method;
  }
  // Write locks are asked for under their own type.
  const ErrorOr<int64_t> write = lock.create_lock(kCloud, LockType::write_lock, 300 * kSecond);
  ASSERT_TRUE(write.has_value());
  EXPECT_EQ(service.lock_calls().back().method, "CreateNodeStorageLock");
  EXPECT_EQ(service.lock_calls().back().type, vrk::WRITE_LOCK);
  EXPECT_FALSE(lock.release_lock(kCloud, write.value()));
  EXPECT_TRUE(service.held_locks().empty());
  EXPECT_TRUE(service.violations().empty()) << service.violations()[0];
}

TEST_F(NodeStorageLockTest, RefusalsAreLoggedAndReportedAsLockFailure) {
  ReplicatorClient client(server);
  ImageRestoreNodeStorageLock lock(token.source());
  const ErrorOr<int64_t> held = lock.create_lock(kCloud, LockType::read_lock, 300 * kSecond);
  ASSERT_TRUE(held.has_value());

  struct Case {
    const char* method;
    std::function<std::error_code()> operation;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"CreateNodeStorageLock", [&] { return lock.create_lock(kCloud, LockType::read_lock, 300 * kSecond).error(); },
       "error creating storage lock: create_node_storage_lock: namespace is being deleted"},
      {"ExtendNodeStorageLock", [&] { return lock.extend_lock(kCloud, held.value(), 300 * kSecond); },
       "error updating storage lock: update_node_storage_lock: namespace is being deleted"},
      {"ReleaseNodeStorageLock", [&] { return lock.release_lock(kCloud, held.value()); },
       "error releasing storage lock: delete_node_storage_lock: namespace is being deleted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    LogCapture log;
    server.fail_next(c.method, 1, grpc::StatusCode::FAILED_PRECONDITION, "namespace is being deleted");
    EXPECT_EQ(c.operation(), make_error_code(VR_STORAGE_LOCK_FAILURE));
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
  }

  // A lock type the service has no word for fails before any traffic.
  const size_t calls_before = server.calls().size();
  LogCapture log;
  const ErrorOr<int64_t> invalid = lock.create_lock(kCloud, static_cast<LockType>(7), 300 * kSecond);
  EXPECT_EQ(invalid.error(), make_error_code(VR_STORAGE_LOCK_FAILURE));
  EXPECT_NE(log.text().find("error creating storage lock: invalid virel node storage lock type in "
                            "convert_lock_type(): 7"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(server.calls().size(), calls_before);
}

TEST_F(NodeStorageLockTest, EveryCallSignsInWithTheTokenCurrentAtItsStart) {
  ReplicatorClient client(server);
  ImageRestoreNodeStorageLock lock(token.source());
  const ErrorOr<int64_t> held = lock.create_lock(kCloud, LockType::read_lock, 300 * kSecond);
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(server.sign_ins().size(), 1u);
  EXPECT_EQ(server.sign_ins()[0].dxq_token(), kRestoreToken);

  // The user enters a new key; the service has forgotten the old session.
  server.accept_restore_token("restore-key-2");
  token.set("restore-key-2");
  server.expire_sessions();
  EXPECT_FALSE(lock.extend_lock(kCloud, held.value(), 300 * kSecond));
  ASSERT_EQ(server.sign_ins().size(), 2u);
  EXPECT_EQ(server.sign_ins()[1].dxq_token(), "restore-key-2");

  // A key the service does not know: the prolong's sign-in is refused.
  token.set("unknown-key");
  server.expire_sessions();
  LogCapture log;
  EXPECT_EQ(lock.extend_lock(kCloud, held.value(), 300 * kSecond), make_error_code(VR_STORAGE_LOCK_FAILURE));
  EXPECT_NE(log.text().find("error updating storage lock: server authentication failed: invalid restore token"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(server.sign_ins().back().dxq_token(), "unknown-key");
  EXPECT_EQ(token.asked(), 3);
}

// A prolong is bounded by the lock's end (less the margin), not by the 60 s
// of each sign-in and try: with a sign-in that does not answer, it gives up
// while the lock is still held. gRPC's deadlines are real time, so the lock
// is long enough (8 s, a deadline 6 s after the create began) for a slow
// machine to make the create and the prolong's first steps in time; the
// sign-in waits until the test lets it answer, so no race of sleeps
// decides the outcome.
class ProlongDeadlineTest : public NodeStorageLockTest {
protected:
  // another_thread: the sign-in is another thread's, which the prolong would
  // have to wait for; otherwise the prolong's own, after UNAUTHENTICATED.
  void check_prolong_gives_up(bool another_thread) {
    constexpr int64_t kLockSeconds = 8;
    server.set_job_id("job-guid", 42);
    ReplicatorClient client(server);
    ImageRestoreNodeStorageLock lock(token.source());

    const auto lock_end = std::chrono::steady_clock::now() + std::chrono::seconds(kLockSeconds);
    const ErrorOr<int64_t> held = lock.create_lock(kCloud, LockType::read_lock, kLockSeconds * kSecond);
    ASSERT_TRUE(held.has_value());

    // Until the test shortens it again: longer than any deadline here.
    server.set_sign_in_delay(std::chrono::minutes(10));
    struct AnswerSignIns {
      ReplicatorTestServer& server;
      ~AnswerSignIns() { server.set_sign_in_delay(std::chrono::milliseconds(0)); }
    } answer{server};
    std::future<int64_t> other;
    if (another_thread) {
      client.manager().reset_session();
      other = std::async(std::launch::async, [] { return get_job_id_by_guid("machine", "job-guid", kRestoreToken); });
      // Its sign-in has reached the service, so it holds the session's lock.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (server.sign_ins().size() < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_EQ(server.sign_ins().size(), 2u);
    } else {
      server.expire_sessions();
    }

    LogCapture log;
    std::future<std::error_code> extended =
        std::async(std::launch::async, [&] { return lock.extend_lock(kCloud, held.value(), kLockSeconds * kSecond); });
    ASSERT_EQ(extended.wait_until(lock_end), std::future_status::ready) << "the prolong outlived the lock";
    EXPECT_EQ(extended.get(), make_error_code(VR_STORAGE_LOCK_FAILURE));
    EXPECT_NE(log.text().find("error updating storage lock: server authentication failed: "), std::string::npos)
        << log.text();
    for (const auto& call : lock_calls_of("ExtendNodeStorageLock")) EXPECT_FALSE(call.granted);
    // The other thread's call is not disturbed: its sign-in answers now.
    server.set_sign_in_delay(std::chrono::milliseconds(0));
    if (other.valid()) {
      EXPECT_EQ(other.get(), 42);
    }
  }
};

TEST_F(ProlongDeadlineTest, OwnSignInAfterExpiredSession) { check_prolong_gives_up(false); }

TEST_F(ProlongDeadlineTest, AnotherThreadsSignIn) { check_prolong_gives_up(true); }

TEST_F(NodeStorageLockTest, ProlongWithNoTimeLeftFailsWithoutTraffic) {
  ReplicatorClient client(server);
  ImageRestoreNodeStorageLock lock(token.source());
  // A lock shorter than the margin has no time for a prolong from the start.
  const ErrorOr<int64_t> held = lock.create_lock(kCloud, LockType::read_lock, kLockCallMargin / 2);
  ASSERT_TRUE(held.has_value());
  const size_t calls_before = server.calls().size();
  const int asked_before = token.asked();

  LogCapture log;
  EXPECT_EQ(lock.extend_lock(kCloud, held.value(), 300 * kSecond), make_error_code(VR_STORAGE_LOCK_FAILURE));
  EXPECT_NE(log.text().find("error updating storage lock: update_node_storage_lock: too little time left before "
                            "lock " +
                            std::to_string(held.value()) + " ends"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(server.calls().size(), calls_before);
  EXPECT_EQ(token.asked(), asked_before);

  // Of a lock it did not create, an instance knows no end: the call gets the
  // usual deadline.
  ImageRestoreNodeStorageLock other(token.source());
  EXPECT_FALSE(other.extend_lock(kCloud, held.value(), 300 * kSecond));
  EXPECT_EQ(lock_calls_of("ExtendNodeStorageLock").size(), 1u);
}

TEST_F(NodeStorageLockTest, ReadLockGuardCreatesProlongsAndReleasesAtTheService) {
  ReplicatorClient client(server);
  // Prolonged every 0.1 s: on a slow machine each call outlasts that, and
  // the prolongs then follow each other without a pause. The lock lasts long
  // enough that none of them misses its end.
  const NodeStorageLockSettings quick{60 * kSecond, kSecond / 10, 1, 0, kSecond / 10};
  ImageRestoreNodeStorageLock lock(token.source(), quick);
  {
    auto guard = NodeStorageReadLockGuard::create(lock, kCloud);
    ASSERT_TRUE(guard.has_value()) << guard.error().message();
    EXPECT_TRUE((*guard)->access->is_valid());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lock_calls_of("ExtendNodeStorageLock").size() < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE((*guard)->access->is_valid());
  }
  const auto calls = server.lock_calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls.front().method, "CreateNodeStorageLock");
  EXPECT_EQ(calls.front().seconds, 60.0);
  for (size_t i = 1; i + 1 < calls.size(); ++i) {
    EXPECT_EQ(calls[i].method, "ExtendNodeStorageLock");
    EXPECT_EQ(calls[i].lock_id, calls.front().lock_id);
  }
  EXPECT_EQ(calls.back().method, "ReleaseNodeStorageLock");
  EXPECT_EQ(calls.back().lock_id, calls.front().lock_id);
  for (const auto& call : calls) EXPECT_TRUE(call.granted) << call.method;
  EXPECT_TRUE(server.held_locks().empty());
  EXPECT_TRUE(server.violations().empty()) << server.violations()[0];
}

} // namespace
} // namespace virel
