/*
 * Drives RetryBackoff on a fake clock, so that waits of minutes take no real time. A test reports
 * failures with on_failure, reads the chosen delay, and lets sleep move the clock to the next
 * attempt. The delay depends on the time since the window opened, on the internet check passed in
 * the hooks, and on the machine's wake-up time. The internet check, the service registry and the
 * store's retry status are shared by the whole process, so tests that touch them put them back or
 * compare with a value read beforehand.
 */
#include "s3/retry_backoff.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "common/service_registry.h"
#include "common/testing/fake_clock.h"
#include "common/tests/log_capture.h"
#include "s3/node_runtime_information.h"

namespace virel {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// Steady time that moves by the back-off's waits and the test's steps.
class FakeTime {
public:
  // With auto-advance a wait moves the clock by its own length and returns, so sleep() needs no
  // second thread to wake it.
  FakeTime() { clock.set_auto_advance(true); }
  // The hooks hold a pointer to this clock, so a FakeTime must outlive each back-off built from
  // it. The tests declare it first for that reason.
  RetryBackoffHooks hooks(std::function<bool()> online) { return RetryBackoffHooks{&clock, std::move(online)}; }
  TimePoint now() const { return clock.steady_now(); }
  void pass(std::chrono::nanoseconds duration) { clock.advance(duration); }
  // One entry per wait on the clock, in order, which shows how a long delay was cut up.
  std::vector<std::chrono::nanoseconds> steps() const { return clock.sleeps(); }

  FakeClock clock;
};

// Wraps the error in an exception_ptr, as a caller would have it from std::current_exception() in
// its catch block.
std::exception_ptr failure(const std::string& what = "boom") {
  return std::make_exception_ptr(std::runtime_error(what));
}

// The delay that on_failure chose, or nullopt when it gave up.
std::optional<std::chrono::nanoseconds> fail(RetryBackoff& backoff) {
  // Giving up shows as on_failure throwing the exception it was handed. Only std::runtime_error is
  // caught here, so a failure reported with another type would pass through.
  try {
    backoff.on_failure("boom", failure());
    return backoff.delay();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "boom") << "the caught exception itself is rethrown";
    return std::nullopt;
  }
}

// One row of the table: online and delays_ms run in parallel, entry 0 for the first failure.
// online therefore needs an entry for each failure that is run, including the one that gives up.
struct SequenceCase {
  const char* name;
  std::chrono::nanoseconds base;
  std::chrono::nanoseconds window;
  std::chrono::nanoseconds attempt_time; // each attempt takes this long before it fails
  std::vector<bool> online;              // per failure
  std::vector<int64_t> delays_ms;        // per failure; -1: gave up (the rest is not run)
};

// Offline delays double from the base up to sixteen times the base, and never beyond 300 s. Base 5
// s stops at 80 s; base 20 s would reach 320 s after 160 s and gets 300 s instead.
TEST(RetryBackoffTest, DelaySequencesOnlineAndOffline) {
  const std::vector<SequenceCase> cases = {
      {"online: at once, then the base delay until the window ends (inclusive)", 5s, 300s, 0s,
       std::vector<bool>(63, true),
       [] {
         // Failures at 0, 5, ..., 300 s are 61, and the immediate retry adds a second one at 0 s,
         // which makes 62 delays. The 63rd failure comes at 305 s, past the 300 s window.
         std::vector<int64_t> delays(62, 5000); // failures at 0, 0, 5, ..., 300 s after the start
         delays[0] = 0;
         delays.push_back(-1); // at 305 s
         return delays;
       }()},
      {"online, a failure exactly at the window's end is retried",
       5s,
       10s,
       0s,
       std::vector<bool>(5, true),
       {0, 5000, 5000, 5000, -1}}, // failures at 0, 0, 5, 10, 15 s
      {"offline: 5, 10, 20, 40, 80, 80 s and never gives up",
       5s,
       300s,
       0s,
       std::vector<bool>(10, false),
       {0, 5000, 10000, 20000, 40000, 80000, 80000, 80000, 80000, 80000}},
      {"offline attempts that take long still never give up",
       5s,
       10s,
       60s,
       std::vector<bool>(5, false),
       {0, 5000, 10000, 20000, 40000}},
      {"online resets the exponent",
       5s,
       300s,
       0s,
       {false, false, false, true, false, false},
       {0, 5000, 10000, 5000, 5000, 10000}},
      {"no delay above 300 s",
       20s,
       3000s,
       0s,
       std::vector<bool>(8, false),
       {0, 20000, 40000, 80000, 160000, 300000, 300000, 300000}},
      {"the first failure opens the window even offline", 5s, 1s, 0s, {false}, {0}},
  };
  for (const SequenceCase& row : cases) {
    FakeTime time;
    size_t index = 0;
    // The check reads index by reference when a failure is handled. The loop raises index before
    // it reports the failure, so index - 1 picks the entry of the failure now being handled.
    RetryBackoff backoff(row.base, row.window, "uploading", time.hooks([&] { return row.online.at(index - 1); }));
    for (const int64_t expected : row.delays_ms) {
      // Time spent in the attempt counts against the window as well. With 60 s attempts and a 10 s
      // window, only being offline keeps the row going.
      time.pass(row.attempt_time);
      ++index;
      const std::optional<std::chrono::nanoseconds> delay = fail(backoff);
      if (expected < 0) {
        EXPECT_FALSE(delay) << row.name << ", failure " << index;
        // Leaves only this row's failures; the check of its steps below still runs.
        break;
      }
      ASSERT_TRUE(delay) << row.name << ", failure " << index;
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*delay).count(), expected)
          << row.name << ", failure " << index;
      // Moves the clock by the chosen delay, which is what places the next failure in time.
      backoff.sleep();
    }
    for (const auto step : time.steps()) EXPECT_LE(step, 1s) << row.name << ": the wait is cut into steps";
  }
}

TEST(RetryBackoffTest, FirstFailureRetriesAtOnceAndLogsInOrder) {
  testing::LogCapture log;
  FakeTime time;
  RetryBackoff backoff(5s, 300s, "uploading", time.hooks([] { return true; }));
  EXPECT_FALSE(backoff.started());
  // Before any failure delay() is the base. The first failure then sets it to 0, so the sleep
  // below waits for nothing.
  EXPECT_EQ(backoff.delay(), 5s) << "the base delay at construction";
  backoff.on_failure("request failed", failure());
  backoff.sleep();
  EXPECT_TRUE(backoff.started());
  EXPECT_EQ(backoff.window_start(), time.now());
  const std::string text = log.text();
  const size_t restart = text.find(" D ");
  const size_t first = text.find("error uploading request failed -- setting retry start time\n");
  const size_t error = text.find("E ", first);
  // The newline right after the message tells this line from the window line, where " -- setting
  // retry start time" follows the same words.
  const size_t error_line = text.find("error uploading request failed\n", first + 1);
  const size_t wait = text.find("retry in 0 ms");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_LT(restart, first) << "the window line is a debug line";
  EXPECT_LT(first, error_line);
  EXPECT_LT(error, error_line);
  EXPECT_LT(error_line, wait);
  EXPECT_TRUE(time.steps().empty()) << "nothing waited";
}

TEST(RetryBackoffTest, GivingUpLogsAndRethrowsTheCaughtException) {
  testing::LogCapture log;
  FakeTime time;
  RetryBackoff backoff(5s, 10s, "uploading", time.hooks([] { return true; }));
  backoff.on_failure("first", failure("first"));
  // 11 s after the first failure is past the 10 s window, and the check says online, so the next
  // failure must give up.
  time.pass(11s);
  // Has no base class, so the handler below matches only if the very exception passed in is
  // rethrown, not a new one made from its text.
  struct Marker {};
  try {
    backoff.on_failure("second", std::make_exception_ptr(Marker{}));
    ADD_FAILURE() << "the window was over";
  } catch (const Marker&) {
  }
  const std::string text = log.text();
  EXPECT_NE(text.find("error uploading second\n"), std::string::npos);
  EXPECT_NE(text.find("uploading retry timeout"), std::string::npos);
}

TEST(RetryBackoffTest, WaitLogsItsUnit) {
  // Below one second the log line counts milliseconds, from there on whole seconds, rounded down:
  // 1900 ms reads as 1 s.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {999ms, "retry in 999 ms"}, {1900ms, "retry in 1 s"}, {0ns, "retry in 0 ms"}, {80s, "retry in 80 s"}};
  for (const auto& [delay, line] : cases) {
    testing::LogCapture log;
    FakeTime time;
    RetryBackoff backoff(delay, 300s, "uploading", time.hooks([] { return true; }));
    backoff.sleep(); // the base delay, before any failure
    EXPECT_NE(log.text().find(line + "\n"), std::string::npos) << line;
    std::chrono::nanoseconds total{0};
    for (const auto step : time.steps()) total += step;
    // Only the log text is rounded. The steps add up to the exact delay, 1900 ms in the second
    // case.
    EXPECT_EQ(total, delay);
  }
}

TEST(RetryBackoffTest, CallbackRunsEverySecondAndEndsTheWait) {
  FakeTime time;
  RetryBackoff backoff(300s, 300s, "uploading", time.hooks([] { return true; }));
  const TimePoint start = time.now();
  int calls = 0;
  struct Cancelled {};
  EXPECT_THROW(backoff.sleep([&] {
    ++calls;
    // The callback runs at 0, 1, 2 and 3 s. The fourth call throws, and the exception leaves
    // sleep() with 297 s of the delay not waited.
    if (time.now() - start >= 3s) throw Cancelled{};
  }),
               Cancelled);
  EXPECT_EQ(time.now() - start, 3s) << "cancelled within a second";
  EXPECT_EQ(calls, 4);

  // Without a cancellation: before every step and once at the end.
  RetryBackoff short_wait(2500ms, 300s, "uploading", time.hooks([] { return true; }));
  calls = 0;
  short_wait.sleep([&] { ++calls; });
  // 2500 ms is cut into 1 s, 1 s and 500 ms: three calls before the steps and one after the last.
  EXPECT_EQ(calls, 4);
}

// Reports the wake-up time the test chooses. at_ is public so that the test can change it after
// the registry has taken ownership.
class WokeUp final : public NodeRuntimeInformation {
public:
  explicit WokeUp(std::optional<std::chrono::steady_clock::time_point> at) : at_(at) {}
  std::optional<std::chrono::steady_clock::time_point> wake_up_time() override { return at_; }
  std::optional<std::chrono::steady_clock::time_point> at_;
};

TEST(RetryBackoffTest, AWakeUpAfterTheWindowOpenedReopensIt) {
  testing::LogCapture log;
  FakeTime time;
  RetryBackoff backoff(5s, 10s, "uploading", time.hooks([] { return true; }));
  backoff.on_failure("boom", failure());
  const TimePoint opened = time.now();
  time.pass(8s);
  push_stack();
  auto service = std::make_unique<WokeUp>(opened); // not later than the start: no restart
  // Taken before the move empties service. Moving the unique_ptr leaves the object where it is, so
  // the pointer stays good while the service lives.
  WokeUp* woke = service.get();
  push_service(std::make_unique<Initializer<NodeRuntimeInformation>>(std::move(service)));
  // 8 s into a 10 s window: an ordinary retry, with the base delay and an unchanged window start.
  backoff.on_failure("boom", failure());
  EXPECT_EQ(backoff.delay(), 5s);
  EXPECT_EQ(backoff.window_start(), opened);

  // This is 7 s after the window opened, hence later than its start. The failure at 38 s then
  // counts as a first one: no delay, and a window that starts anew.
  woke->at_ = time.now() - 1s;
  time.pass(30s); // well past the window, but the machine slept
  ASSERT_TRUE(fail(backoff));
  EXPECT_EQ(backoff.delay(), 0s);
  EXPECT_EQ(backoff.window_start(), time.now());
  EXPECT_NE(log.text().find("error uploading boom -- setting retry start time after machine woke up"),
            std::string::npos);
  destroy_stack();
}

TEST(RetryBackoffTest, TheProcessWideInternetCheckDecides) {
  FakeTime time;
  // An empty function here makes the back-off ask the process-wide check instead of one of its
  // own.
  RetryBackoffHooks hooks = time.hooks({});
  {
    RetryBackoff backoff(5s, 10s, "uploading", hooks);
    EXPECT_TRUE(backoff_internet_check()) << "assumed online until the application wires its check";
    backoff.on_failure("boom", failure());
    time.pass(11s);
    EXPECT_FALSE(fail(backoff)) << "online: the window ends";
  }
  set_backoff_internet_check([] { return false; });
  {
    RetryBackoff backoff(5s, 10s, "uploading", hooks);
    backoff.on_failure("boom", failure());
    time.pass(11s);
    ASSERT_TRUE(fail(backoff)) << "offline: the window moves";
    EXPECT_EQ(backoff.delay(), 5s);
  }
  set_backoff_internet_check([]() -> bool { throw std::runtime_error("no resolver"); });
  {
    RetryBackoff backoff(5s, 10s, "uploading", hooks);
    backoff.on_failure("boom", failure());
    time.pass(11s);
    EXPECT_TRUE(fail(backoff)) << "a check that fails shows no connection";
  }
  // An empty function brings back the assumed-online default, so later tests in this process don't
  // inherit the throwing check.
  set_backoff_internet_check({});
  EXPECT_TRUE(backoff_internet_check());
}

// The coroutine form waits on a timer: other work of the same single I/O
// thread runs during the wait, and the wait ends when its time has passed.
TEST(RetryBackoffTest, AsyncSleepLeavesTheIoThreadFree) {
  // No auto-advance here: the coroutine stays suspended until the test moves the clock, which
  // gives the posted work its chance to run.
  FakeClock clock;
  boost::asio::io_context io;
  std::vector<std::string> events;
  bool over = false;
  boost::asio::spawn(io, [&](boost::asio::yield_context yield) {
    RetryBackoff backoff(2500ms, 300s, "uploading", RetryBackoffHooks{&clock, [] { return true; }});
    int checks = 0;
    backoff.async_sleep([&] { ++checks; }, yield);
    events.push_back("wait over after " + std::to_string(checks) + " checks");
    over = true;
  });
  io.poll(); // the coroutine is in its first one-second step now
  boost::asio::post(io, [&] { events.push_back("other work"); });
  io.poll();
  EXPECT_EQ(events, std::vector<std::string>{"other work"});
  // Three advances end the wait: 1 s, 1 s and 500 ms. The limit of 10 keeps a wait that never ends
  // from hanging the test.
  for (int steps = 0; !over && steps < 10; ++steps) {
    ASSERT_TRUE(clock.advance_to_next_wait().has_value());
    // An io_context that has run out of work counts as stopped, and poll() on it runs nothing
    // until restart().
    io.restart();
    io.poll();
  }
  EXPECT_EQ(clock.elapsed(), 2500ms);
  EXPECT_EQ(events, (std::vector<std::string>{"other work", "wait over after 4 checks"}));
}

} // namespace
} // namespace virel

namespace virel {
namespace {

// A back-off is a wait for the store from its first failure until its last
// copy goes, with the time of its next attempt; two at once give the
// sooner attempt.
TEST(RetryBackoffStoreWaitTest, ABackOffIsAWaitForTheStoreFromItsFirstFailureUntilItGoes) {
  FakeTime time;
  const auto online = [] { return true; };
  // The count covers the whole process, so the test compares with this value rather than with
  // zero.
  const size_t before = store_retry_status().waiting;
  {
    RetryBackoff backoff(5s, 300s, "test", time.hooks(online));
    EXPECT_EQ(store_retry_status().waiting, before) << "no failure yet";
    ASSERT_TRUE(fail(backoff));
    EXPECT_EQ(store_retry_status().waiting, before + 1);
    EXPECT_EQ(store_retry_status().next_retry, time.now()) << "the first failure is retried at once";
    time.pass(1s);
    ASSERT_TRUE(fail(backoff));
    EXPECT_EQ(store_retry_status().next_retry, time.now() + 5s);
    {
      RetryBackoff other(5s, 300s, "other", time.hooks(online));
      ASSERT_TRUE(fail(other));
      const RetryBackoff copy = other;
      EXPECT_EQ(store_retry_status().waiting, before + 2) << "a copy is the same wait";
      // The other back-off is due at once and the outer one in 5 s, so the sooner time is
      // reported.
      EXPECT_EQ(store_retry_status().next_retry, time.now());
    }
    EXPECT_EQ(store_retry_status().waiting, before + 1);
    // The inner back-off and its copy are both gone, so the outer one's attempt is the next again.
    EXPECT_EQ(store_retry_status().next_retry, time.now() + 5s);
  }
  // Destroying the back-off is enough to end the wait; no success has to be reported.
  EXPECT_EQ(store_retry_status().waiting, before);
}

} // namespace
} // namespace virel
