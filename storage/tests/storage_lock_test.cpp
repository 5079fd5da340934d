#include "storage/node_storage_lock.h"
#include "storage/node_storage_read_lock_guard.h"

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/testing/fake_clock.h"
#include "common/tests/log_capture.h"
#include "testbed/storage_lock/image_restore_node_storage_lock_stand_in.h"

namespace virel {
namespace {

using testbed::ImageRestoreNodeStorageLockStandIn;
using testbed::LockServiceStandIn;
using Call = LockServiceStandIn::Call;

constexpr int64_t kSecond = kLockTicksPerSecond;

// The fake clock in lock ticks. now() is the machine's clock, which the
// lock reads and jump_clock() sets; true_now() is the time that really
// passed, which a service on another machine sees.
struct LockTime {
  static constexpr int64_t kDefaultStart = 1'700'000'000LL * kLockTicksPerSecond;
  static_assert(FakeClock::kDefaultWallStart.time_since_epoch() == std::chrono::seconds(1'700'000'000));

  int64_t now() const { return lock_ticks(clock.wall_now()); }
  int64_t true_now() const { return lock_ticks(clock.unjumped_wall_now()); }
  void advance(int64_t ticks) { clock.advance(lock_duration_of(ticks)); }
  void jump_clock(int64_t ticks) { clock.jump_wall(lock_duration_of(ticks)); }
  std::optional<int64_t> advance_to_next_wait() {
    const std::optional<Clock::Duration> passed = clock.advance_to_next_wait();
    if (!passed) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, kLockTicksPerSecond>>>(*passed)
        .count();
  }

  FakeClock clock;
};

int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::vector<int64_t> call_times(const LockServiceStandIn& service, Call call, int64_t origin) {
  std::vector<int64_t> times;
  for (const auto& record : service.calls()) {
    if (record.call == call) times.push_back((record.at - origin) / kSecond);
  }
  return times;
}

// The application's lock on virtual time: the service's clock is the time
// that really passes, the lock reads the machine's clock.
class StorageLockTest : public ::testing::Test {
protected:
  explicit StorageLockTest(const NodeStorageLockSettings& settings = kImageRestoreLockSettings)
      : lock_(service_, time_.clock, settings) {}

  ErrorOr<std::shared_ptr<NodeStorageReadLockGuard>> create_guard() {
    return NodeStorageReadLockGuard::create(lock_, request_);
  }

  testing::LogCapture log_;
  LockTime time_;
  LockServiceStandIn service_{[this] { return time_.true_now(); }};
  ImageRestoreNodeStorageLockStandIn lock_;
  NodeStorageLockRequest request_{1, "node-namespace-7"};
  const int64_t start_ = LockTime::kDefaultStart;
};

TEST_F(StorageLockTest, CreationRetriesWithPausesThenFails) {
  struct Case {
    int failures; // -1: every attempt fails
    int pauses;
    bool created;
  };
  for (const Case c : {Case{0, 0, true}, Case{2, 2, true}, Case{-1, 2, false}}) {
    SCOPED_TRACE(c.failures);
    LockServiceStandIn service([this] { return time_.true_now(); });
    ImageRestoreNodeStorageLockStandIn lock(service, time_.clock);
    service.fail_creates(c.failures);
    const int64_t origin = time_.now();

    auto pending = std::async(std::launch::async, [&] { return NodeStorageReadLockGuard::create(lock, request_); });
    for (int i = 0; i < c.pauses; ++i) EXPECT_EQ(time_.advance_to_next_wait(), 5 * kSecond);
    auto guard = pending.get();

    ASSERT_EQ(guard.has_value(), c.created);
    if (!c.created) {
      EXPECT_EQ(guard.error(), make_error_code(VR_STORAGE_LOCK_FAILURE));
    }
    std::vector<int64_t> expected_times;
    for (int i = 0; i <= c.pauses; ++i) expected_times.push_back(5 * i);
    EXPECT_EQ(call_times(service, Call::create, origin), expected_times);
    for (const auto& record : service.calls()) {
      if (record.call != Call::create) continue;
      EXPECT_EQ(record.namespace_id, "node-namespace-7");
      EXPECT_EQ(record.type, LockType::read_lock);
      EXPECT_EQ(record.seconds, 300);
    }
    if (c.created) {
      EXPECT_TRUE(guard.value()->access->is_valid());
    }
  }
  const std::string text = log_.text();
  for (const char* line :
       {"failed to create storage lock, attempt 1/3", "failed to create storage lock, attempt 2/3"}) {
    EXPECT_EQ(count_of(text, line), 2) << line;
  }
  EXPECT_EQ(count_of(text, "failed to create storage lock, attempt 3/3"), 1);
  EXPECT_EQ(count_of(text, "failed to create storage lock in 3 retries"), 1);
}

TEST_F(StorageLockTest, CreationOutlastingTheLockIsReleasedAndFails) {
  service_.set_latency(Call::create, 301 * kSecond, [this](int64_t ticks) { time_.advance(ticks); });
  auto guard = create_guard();
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error(), make_error_code(VR_STORAGE_LOCK_FAILURE));
  const auto calls = service_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].call, Call::release);
  EXPECT_EQ(calls[1].lock_id, calls[0].lock_id);
  EXPECT_NE(log_.text().find("lock creation took too long"), std::string::npos);
}

// After one successful prolong at 180 s every prolong fails. Whatever the
// latency of the calls, the client must never believe it holds a lock the
// service has let go, and it gives up when the prolonged lock (counted from
// the clock reading before the prolong call: 180 s + 300 s) runs out.
TEST_F(StorageLockTest, FailedProlongIsRetriedUntilTheLockEnds) {
  struct Case {
    int64_t latency;
    std::vector<int64_t> extends; // seconds after creation, when the service handled them
  };
  // With 20 s calls (the service handling each after 10 s) an overdue retry
  // follows at once, and the last one that fits ends just at the lock's end.
  const Case cases[] = {
      {0, {180, 360, 375, 390, 405, 420, 435, 450, 465, 480}},
      {20 * kSecond, {190, 370, 390, 410, 430, 450, 470}},
  };
  for (const Case& c : cases) {
    const int64_t latency = c.latency;
    SCOPED_TRACE(latency);
    LockTime time;
    LockServiceStandIn service([&] { return time.true_now(); });
    ImageRestoreNodeStorageLockStandIn lock(service, time.clock);
    service.set_latency(Call::extend, latency, [&](int64_t ticks) { time.advance(ticks); });

    auto guard = NodeStorageReadLockGuard::create(lock, request_);
    ASSERT_TRUE(guard.has_value());
    std::shared_ptr<NodeStorageReadAccess> access = guard.value()->access;
    const int64_t id = service.calls().at(0).lock_id;

    ASSERT_EQ(time.advance_to_next_wait(), 180 * kSecond);
    ASSERT_TRUE(service.wait_for_calls(2));
    service.fail_extends(-1);

    const int64_t lock_end = start_ + 480 * kSecond;
    for (int steps = 0; time.now() <= lock_end && steps < 100; ++steps) {
      ASSERT_TRUE(time.advance_to_next_wait().has_value());
      const bool valid = access->is_valid();
      EXPECT_EQ(valid, time.now() <= lock_end) << (time.now() - start_);
      if (valid) {
        EXPECT_TRUE(service.holds(id)) << (time.now() - start_);
      }
    }
    EXPECT_EQ(time.now(), lock_end + 1);
    EXPECT_FALSE(access->is_valid());
    access.reset();
    guard.value().reset();

    EXPECT_EQ(call_times(service, Call::extend, start_), c.extends);
    EXPECT_TRUE(call_times(service, Call::release, start_).empty()); // an expired lock is not released
  }
  const std::string text = log_.text();
  EXPECT_EQ(count_of(text, "failed to prolong lock: VR_RPC_FAILURE (thread times: "), 9 + 6);
  EXPECT_EQ(count_of(text, "lock expired, woke up 0ms too late"), 2);
  // The guard's own copy goes first: the refresher has either seen the
  // expiry by then or sees it when told to exit.
  EXPECT_EQ(count_of(text, "lock in error state on exit") + count_of(text, "lock not active at the end of operation"),
            2);
}

TEST_F(StorageLockTest, DroppingTheLastAccessReleasesTheLock) {
  for (const bool release_fails : {false, true}) {
    SCOPED_TRACE(release_fails);
    LockServiceStandIn service([this] { return time_.true_now(); });
    ImageRestoreNodeStorageLockStandIn lock(service, time_.clock);
    service.fail_releases(release_fails ? 1 : 0);
    auto guard = NodeStorageReadLockGuard::create(lock, request_);
    ASSERT_TRUE(guard.has_value());
    const int64_t id = service.calls().at(0).lock_id;

    std::shared_ptr<NodeStorageReadAccess> access = std::move(guard.value()->access);
    EXPECT_EQ(access->storage_kind, 1);
    EXPECT_EQ(access->namespace_id, "node-namespace-7");
    const std::function<bool()> is_valid = access->is_valid;
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
      readers.emplace_back([copy = access] { EXPECT_TRUE(copy->is_valid()); });
    }
    for (auto& reader : readers) reader.join();
    EXPECT_TRUE(service.holds(id));

    access.reset(); // the last copy: the release happens before this returns
    const auto calls = service.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].call, Call::release);
    EXPECT_EQ(calls[1].lock_id, id);
    EXPECT_EQ(service.holds(id), release_fails);
    EXPECT_FALSE(is_valid());

    guard.value().reset();
    EXPECT_EQ(service.calls().size(), 2u); // no further release at exit
    EXPECT_FALSE(is_valid());              // nor does a copy outliving the guard read as valid
    const std::string text = log_.text();
    EXPECT_NE(text.find("releasing read lock storage lock " + std::to_string(id)), std::string::npos);
    EXPECT_EQ(text.find("unlock failed error: VR_STORAGE_LOCK_FAILURE") != std::string::npos, release_fails);
  }
}

TEST_F(StorageLockTest, ClockSetBackIsDetectedAtTheNextProlong) {
  auto guard = create_guard();
  ASSERT_TRUE(guard.has_value());
  time_.jump_clock(-3600 * kSecond);
  // The wait lasts its 180 s although the clock now reads an hour earlier.
  ASSERT_EQ(time_.advance_to_next_wait(), 180 * kSecond);
  ASSERT_TRUE(service_.wait_for_calls(3));
  EXPECT_FALSE(guard.value()->access->is_valid());
  guard.value().reset();

  const auto calls = service_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].call, Call::extend);
  EXPECT_EQ(calls[2].call, Call::release);
  EXPECT_EQ(calls[2].lock_id, calls[0].lock_id);
  EXPECT_NE(log_.text().find("lock prolonged, but there is a gap: starts 3420000ms before old start"),
            std::string::npos);
}

// A service call can outlast the refresh interval; readers must still get
// their answer meanwhile, and the release must follow the call.
TEST_F(StorageLockTest, AProlongInProgressHoldsUpNeitherReadersNorTheRelease) {
  auto guard = create_guard();
  ASSERT_TRUE(guard.has_value());
  std::promise<void> entered;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<bool> first = true;
  service_.set_latency(Call::extend, 2, [&](int64_t) {
    if (!first.exchange(false)) return;
    entered.set_value();
    opened.wait();
  });
  ASSERT_EQ(time_.advance_to_next_wait(), 180 * kSecond);
  entered.get_future().wait(); // the prolong is now inside the service

  std::shared_ptr<NodeStorageReadAccess> access = std::move(guard.value()->access);
  auto check = std::async(std::launch::async, [&access] { return access->is_valid(); });
  const bool answered = check.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  open.set_value();
  EXPECT_TRUE(answered) << "a reader waited for the service call";
  EXPECT_TRUE(check.get());

  access.reset(); // the last copy: the release follows the prolong
  const auto calls = service_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].call, Call::extend);
  EXPECT_TRUE(calls[1].succeeded);
  EXPECT_EQ(calls[2].call, Call::release);
}

TEST_F(StorageLockTest, DestroyingTheGuardReleasesAnActiveLock) {
  auto guard = create_guard();
  ASSERT_TRUE(guard.has_value());
  const int64_t id = service_.calls().at(0).lock_id;
  guard.value().reset();
  const auto calls = service_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].call, Call::release);
  EXPECT_FALSE(service_.holds(id));
}

TEST_F(StorageLockTest, NasStorageIsLockedLocally) {
  request_.storage_kind = 0;
  auto guard = create_guard();
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(guard.value()->access->is_valid());
  EXPECT_NE(log_.text().find("created read lock storage lock id 0 refresh in 180 s"), std::string::npos);
  guard.value().reset();
  EXPECT_TRUE(service_.calls().empty());
}

TEST(StorageLockLogTest, CreationLineShowsTheRefreshInterval) {
  struct Case {
    int64_t refresh_interval;
    const char* shown;
  };
  for (const Case c : {Case{5'000'000, "refresh in 500 ms"}, Case{1'800'000'000, "refresh in 180 s"},
                       Case{25'000'000, "refresh in 2 s"}}) {
    testing::LogCapture log;
    LockTime time;
    LockServiceStandIn service([&] { return time.true_now(); });
    NodeStorageLockSettings settings = kImageRestoreLockSettings;
    settings.refresh_interval = c.refresh_interval;
    ImageRestoreNodeStorageLockStandIn lock(service, time.clock, settings);
    auto guard = NodeStorageReadLockGuard::create(lock, {1, "ns"});
    ASSERT_TRUE(guard.has_value());
    EXPECT_NE(log.text().find("created read lock storage lock id 1001 " + std::string(c.shown)), std::string::npos)
        << log.text();
  }
}

TEST(LockTypeTest, Texts) {
  struct Case {
    int value;
    const char* text;
  };
  for (const Case c : {Case{0, "read lock"}, Case{1, "write lock"}, Case{2, "delete lock"},
                       Case{3, "<invalid lock type>"}, Case{-1, "<invalid lock type>"}}) {
    EXPECT_STREQ(lock_type_text(static_cast<LockType>(c.value)), c.text) << c.value;
  }
}

TEST(LockTicksTest, WallTimesAndDurationsConvert) {
  EXPECT_EQ(lock_ticks(Clock::WallTime(std::chrono::seconds(1'700'000'000))), 1'700'000'000LL * kSecond);
  EXPECT_EQ(lock_ticks(Clock::WallTime(std::chrono::nanoseconds(250))), 2) << "whole ticks, rounded down";
  struct Case {
    int64_t ticks;
    Clock::Duration duration;
  };
  for (const Case c :
       {Case{0, Clock::Duration::zero()}, Case{5 * kSecond, std::chrono::seconds(5)},
        Case{-3, std::chrono::nanoseconds(-300)},
        // Past the nanoseconds' range (about 292 years): the longest
        // whole tick count that the clock can wait.
        Case{std::numeric_limits<int64_t>::max(), std::chrono::nanoseconds(9'223'372'036'854'775'800)},
        Case{std::numeric_limits<int64_t>::min(), std::chrono::nanoseconds(-9'223'372'036'854'775'800)}}) {
    SCOPED_TRACE(c.ticks);
    EXPECT_EQ(lock_duration_of(c.ticks), c.duration);
  }
}

} // namespace
} // namespace virel
