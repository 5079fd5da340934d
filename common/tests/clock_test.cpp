#include "common/clock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/fake_clock.h"

namespace virel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// An io_context run by a thread of its own, for the timers of a test.
class TimerThread {
public:
  TimerThread() : work_(context_.get_executor()), thread_([this] { context_.run(); }) {}
  ~TimerThread() {
    work_.reset();
    thread_.join();
  }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }

private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Records which waits ended, in order.
class WakeLog {
public:
  void add(const std::string& name) {
    std::lock_guard lock(mutex_);
    names_.push_back(name);
    changed_.notify_all();
  }
  // Waits (in real time, bounded) until `count` waits have ended.
  std::vector<std::string> wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return names_.size() >= count; });
    return names_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> names_;
};

enum class WaitKind { sleep, condition, timer };

struct StartedWait {
  WaitKind kind;
  Clock::Duration duration;
  std::string name;
};

struct WakeOrderCase {
  const char* title;
  std::vector<StartedWait> waits;
  std::vector<std::string> order;
};

TEST(FakeClockTest, WaitsOfEveryKindEndInTheOrderOfTheirEnds) {
  const std::vector<WakeOrderCase> cases = {
      {"one of each, started out of order",
       {{WaitKind::timer, 3s, "timer"}, {WaitKind::sleep, 1s, "sleep"}, {WaitKind::condition, 2s, "condition"}},
       {"sleep", "condition", "timer"}},
      {"hours apart", {{WaitKind::condition, 5h, "late"}, {WaitKind::sleep, 1min, "early"}}, {"early", "late"}},
      {"two timers and a sleep",
       {{WaitKind::timer, 10ms, "first"}, {WaitKind::timer, 30ms, "third"}, {WaitKind::sleep, 20ms, "second"}},
       {"first", "second", "third"}},
  };
  for (const WakeOrderCase& c : cases) {
    SCOPED_TRACE(c.title);
    FakeClock clock;
    TimerThread timers;
    WakeLog log;
    std::mutex mutex;
    std::condition_variable_any condition;
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<ClockTimer>> armed;
    for (const StartedWait& wait : c.waits) {
      switch (wait.kind) {
        case WaitKind::sleep:
          threads.emplace_back([&, wait] {
            clock.sleep_for(wait.duration);
            log.add(wait.name);
          });
          break;
        case WaitKind::condition:
          threads.emplace_back([&, wait] {
            std::unique_lock lock(mutex);
            const bool ready = clock.wait_for(lock, condition, wait.duration, [] { return false; });
            EXPECT_FALSE(ready);
            log.add(wait.name);
          });
          break;
        case WaitKind::timer: {
          armed.push_back(std::make_unique<ClockTimer>(clock, timers.executor()));
          ClockTimer& timer = *armed.back();
          boost::asio::post(timers.executor(), [&, wait] {
            timer.expires_after(wait.duration);
            timer.async_wait([&, wait](boost::system::error_code ec) {
              EXPECT_FALSE(ec) << ec.message();
              log.add(wait.name);
            });
          });
          break;
        }
      }
    }
    // Each step moves to the earliest running end; let its waiter record
    // itself before looking for the next one.
    for (size_t ended = 1; ended <= c.waits.size(); ++ended) {
      while (clock.running_waits() + ended - 1 < c.waits.size()) std::this_thread::yield();
      ASSERT_TRUE(clock.advance_to_next_wait().has_value());
      log.wait_for(ended);
    }
    EXPECT_THAT(log.wait_for(c.waits.size()), ElementsAreArray(c.order));
    for (std::thread& thread : threads) thread.join();
  }
}

TEST(FakeClockTest, AWaitDoesNotEndBeforeItsEnd) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleep_for(1min);
    woke = true;
  });
  while (clock.running_waits() == 0) std::this_thread::yield();
  clock.advance(1min - 1ns);
  EXPECT_EQ(clock.running_waits(), 1u) << "one nanosecond is still left";
  EXPECT_FALSE(woke);
  clock.advance(1ns);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.running_waits(), 0u);
  EXPECT_EQ(clock.elapsed(), 1min);
}

TEST(FakeClockTest, WallJumpsLeaveSteadyTimeAndRunningWaitsAlone) {
  FakeClock clock;
  const Clock::WallTime wall = clock.wall_now();
  const Clock::SteadyTime steady = clock.steady_now();
  EXPECT_EQ(wall, FakeClock::kDefaultWallStart);

  std::mutex mutex;
  std::condition_variable_any condition;
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    clock.wait_for(lock, condition, 10min, [] { return false; });
  });
  while (clock.running_waits() == 0) std::this_thread::yield();

  clock.jump_wall(-3h);
  EXPECT_EQ(clock.wall_now(), wall - 3h);
  EXPECT_EQ(clock.unjumped_wall_now(), wall);
  EXPECT_EQ(clock.steady_now(), steady);
  clock.set_wall(wall + 24h);
  EXPECT_EQ(clock.wall_now(), wall + 24h);
  EXPECT_EQ(clock.running_waits(), 1u) << "a jump of the wall clock ends no wait";

  clock.advance(10min);
  waiter.join();
  EXPECT_EQ(clock.wall_now(), wall + 24h + 10min);
  EXPECT_EQ(clock.steady_now(), steady + 10min);
  EXPECT_EQ(clock.unjumped_wall_now(), wall + 10min);
}

TEST(FakeClockTest, AConditionWaitEndsEarlyWhenItsPredicateHolds) {
  FakeClock clock;
  std::mutex mutex;
  std::condition_variable_any condition;
  bool flag = false;
  std::optional<bool> result;
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    result = clock.wait_for(lock, condition, 1h, [&] { return flag; });
  });
  while (clock.running_waits() == 0) std::this_thread::yield();
  {
    std::lock_guard lock(mutex);
    flag = true;
  }
  condition.notify_all();
  waiter.join();
  EXPECT_EQ(result, true);
  EXPECT_EQ(clock.elapsed(), 0ns);
}

TEST(FakeClockTest, AutoAdvanceMovesTimeBySleepsOnlyAndRecordsThem) {
  FakeClock clock;
  clock.set_auto_advance(true);
  std::vector<size_t> hooked;
  clock.on_sleep([&](size_t count) { hooked.push_back(count); });

  clock.sleep_for(2s);
  boost::asio::io_context context;
  boost::asio::spawn(context, [&](boost::asio::yield_context yield) { clock.async_sleep(5s, yield); });
  context.run();
  EXPECT_EQ(clock.elapsed(), 7s);
  EXPECT_THAT(clock.sleeps(), ElementsAre(2s, 5s));
  EXPECT_EQ(clock.slept(), 7s);
  EXPECT_THAT(hooked, ElementsAre(1u, 2u));

  // A timer is not a sleep: it still waits for the test to move time.
  context.restart();
  ClockTimer timer(clock, context.get_executor());
  std::optional<boost::system::error_code> done;
  timer.expires_after(1s);
  timer.async_wait([&](boost::system::error_code ec) { done = ec; });
  context.poll();
  EXPECT_FALSE(done.has_value());
  clock.advance(1s);
  context.poll();
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(*done);
}

TEST(FakeClockTest, TimersCancelRearmAndExpireAsAsioTimersDo) {
  FakeClock clock;
  boost::asio::io_context context;
  ClockTimer timer(clock, context.get_executor());
  std::vector<boost::system::error_code> results;
  auto record = [&](boost::system::error_code ec) { results.push_back(ec); };
  // An io_context stops whenever it runs out of work; restart it each time.
  auto settle = [&] {
    context.restart();
    context.poll();
  };

  // Cancelled: aborted, and the clock's later pass does not revive it.
  timer.expires_after(1s);
  timer.async_wait(record);
  EXPECT_EQ(timer.cancel(), 1u);
  clock.advance(1s);
  settle();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], boost::asio::error::operation_aborted);

  // Re-armed while waiting: the pending wait is aborted, the new one ends
  // at the new deadline only.
  timer.expires_after(1s);
  timer.async_wait(record);
  timer.expires_after(3s);
  timer.async_wait(record);
  clock.advance(1s);
  settle();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1], boost::asio::error::operation_aborted);
  clock.advance(2s);
  settle();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_FALSE(results[2]);

  // The deadline passed before the wait began: it completes at once.
  timer.expires_after(1s);
  clock.advance(1s);
  settle();
  timer.async_wait(record);
  settle();
  ASSERT_EQ(results.size(), 4u);
  EXPECT_FALSE(results[3]);

  // A deadline already past when armed.
  timer.expires_at(clock.steady_now() - 1s);
  timer.async_wait(record);
  settle();
  ASSERT_EQ(results.size(), 5u);
  EXPECT_FALSE(results[4]);
}

TEST(SystemClockTest, TimersAndWaitsRunOnTheMachinesClocks) {
  Clock& clock = system_clock();
  const auto wall = std::chrono::system_clock::now();
  EXPECT_LE(wall - clock.wall_now(), 1s);
  const Clock::SteadyTime steady = clock.steady_now();
  EXPECT_LE(steady, std::chrono::steady_clock::now());

  boost::asio::io_context context;
  ClockTimer timer(clock, context.get_executor());
  std::vector<boost::system::error_code> results;
  timer.expires_after(1ms);
  timer.async_wait([&](boost::system::error_code ec) { results.push_back(ec); });
  context.run();
  context.restart();
  timer.expires_after(1h);
  timer.async_wait([&](boost::system::error_code ec) { results.push_back(ec); });
  timer.cancel();
  context.run();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0]);
  EXPECT_EQ(results[1], boost::asio::error::operation_aborted);

  std::mutex mutex;
  std::condition_variable_any condition;
  std::unique_lock lock(mutex);
  EXPECT_TRUE(clock.wait_for(lock, condition, std::chrono::nanoseconds::max(), [] { return true; }))
      << "a predicate that holds ends the wait at once, however long it was asked to be";
  EXPECT_FALSE(clock.wait_for(lock, condition, 0ns, [] { return false; }));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(clock.wait_for(lock, condition, 1ms, [] { return false; }));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1ms);
  EXPECT_TRUE(lock.owns_lock());
}

} // namespace
} // namespace virel
