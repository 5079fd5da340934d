/*
 * Drives RateLimitedStream over a scripted next layer and a fake clock, and checks how much of a
 * buffer is offered, what the window books and when the caller gets its result. Rig ties clock,
 * rate and stream together for synchronous calls, where a spent budget shows up as a sleep that
 * moves the clock. AsyncRig builds on it for completions: a parked one stays parked until the test
 * moves the clock or touches the timer. Expected times count from kT0, and the default rate of
 * 1,000,000 bytes per second gives 500,000 per window.
 */
#include "transport/rate_limited_stream.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/testing/fake_clock.h"
#include "transport/tests/fake_next_layer.h"

namespace virel {
namespace {

using testing::FakeLayerState;
using testing::FakeNextLayer;
using testing::FakeStep;
using Stream = RateLimitedStream<FakeNextLayer>;
using boost::system::error_code;

constexpr int64_t kMs = 1'000'000;
// The window's times are the clock's steady nanoseconds; the fake's start.
constexpr int64_t kT0 = std::chrono::nanoseconds(FakeClock::kSteadyStart.time_since_epoch()).count();
constexpr int64_t kWindow = 500 * kMs;

// A stream on a fake next layer and the fake clock, paced at `rate` once
// enabled. A synchronous sleep moves the clock by its length; sleep_ends
// keeps the time each one ended at.
struct Rig {
  // The default rate function captures this and reads rate and rate_calls. That works because
  // stream is the last member: io, clock and the rate fields are already initialised when it is
  // built, and are still there when it is destroyed. The fake layer gets its clock in the body,
  // since its state exists only after construction.
  explicit Rig(std::function<uint64_t()> rate_function = {})
      : stream(make_rate(std::move(rate_function)), io.get_executor(), clock) {
    clock.set_auto_advance(true);
    clock.on_sleep([this](std::size_t) { sleep_ends.push_back(kT0 + clock.elapsed().count()); });
    layer().clock = &clock;
    stream.set_enabled(true);
  }
  std::function<uint64_t()> make_rate(std::function<uint64_t()> given) {
    if (given) return given;
    return [this] {
      ++rate_calls;
      return rate;
    };
  }

  FakeLayerState& layer() { return *stream.next_layer().state(); }
  int64_t now() const { return kT0 + clock.elapsed().count(); }
  // Takes an absolute time on the kT0 scale, so the clock is moved by the difference from now.
  void advance_to(int64_t time) { clock.advance(std::chrono::nanoseconds(time - now())); }
  // Leaves the error to the caller, for tests that script a failure; the overload below expects
  // success.
  std::size_t write(std::size_t size, error_code& ec) {
    data.assign(size, 'w');
    return stream.write_some(boost::asio::buffer(data), ec);
  }
  std::size_t write(std::size_t size) {
    error_code ec;
    const std::size_t n = write(size, ec);
    EXPECT_FALSE(ec) << ec.message();
    return n;
  }
  std::size_t read(std::size_t size) {
    data.assign(size, '\0');
    error_code ec;
    const std::size_t n = stream.read_some(boost::asio::buffer(data), ec);
    EXPECT_FALSE(ec) << ec.message();
    return n;
  }
  // Needs at least one transfer so far, as back() on an empty vector is undefined.
  std::size_t last_offered() { return layer().transfers.back().offered; }

  boost::asio::io_context io;
  FakeClock clock;
  uint64_t rate = 1'000'000;
  int rate_calls = 0;
  std::string data;
  std::vector<int64_t> sleep_ends;
  Stream stream;
};

// ---------------------------------------------------------------------------
// Synchronous transfers

TEST(RateLimitedStreamTest, UnpacedTransfersPassWholeAndEndTheWindow) {
  struct Case {
    std::string name;
    bool enabled;
    bool has_function;
    uint64_t rate;
    int expected_rate_calls;
  };
  const std::vector<Case> cases = {
      {"pacing off", false, true, 1'000'000, 0},
      {"no rate function", true, false, 0, 0},
      {"rate 0", true, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    std::function<uint64_t()> function;
    if (c.has_function)
      function = [&] {
        ++calls;
        return c.rate;
      };
    boost::asio::io_context io;
    FakeClock clock;
    clock.set_auto_advance(true);
    Stream stream(function, io.get_executor(), clock);
    stream.set_enabled(c.enabled);
    // Pretends a window is open with 42 bytes booked. An unpaced transfer clears started but
    // leaves used as it is, since update zeroes used when it next starts a window.
    stream.window().started = true;
    stream.window().used = 42;
    std::string data(1'000'000, 'x');
    error_code ec;
    EXPECT_EQ(stream.write_some(boost::asio::buffer(data), ec), data.size());
    EXPECT_EQ(stream.read_some(boost::asio::buffer(data), ec), data.size());
    EXPECT_EQ(calls, 2 * c.expected_rate_calls);
    EXPECT_FALSE(stream.window().started);
    EXPECT_EQ(stream.window().used, 42u); // nothing counted
    const auto& transfers = stream.next_layer().state()->transfers;
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[0].offered, data.size());
    EXPECT_EQ(transfers[1].offered, data.size());
    EXPECT_TRUE(clock.sleeps().empty());
  }
}

TEST(RateLimitedStreamTest, ErrorsOfAnUnpacedTransferPassThrough) {
  Rig rig;
  rig.stream.set_enabled(false);
  rig.layer().script.push_back(FakeStep{7, boost::asio::error::connection_reset, 0});
  error_code ec;
  EXPECT_EQ(rig.write(100, ec), 7u);
  EXPECT_EQ(ec, boost::asio::error::connection_reset);
}

TEST(RateLimitedStreamTest, FirstWindowAllowsHalfASecondOfTheRate) {
  Rig rig;
  EXPECT_EQ(rig.write(400'000), 400'000u);
  EXPECT_EQ(rig.last_offered(), 400'000u);
  EXPECT_EQ(rig.rate_calls, 1);
  // A reference to the stream's own window, so the checks after the second write see its new
  // state.
  const RateWindow& window = rig.stream.window();
  EXPECT_TRUE(window.started);
  EXPECT_EQ(window.start, kT0);
  EXPECT_EQ(window.length, kWindow);
  EXPECT_EQ(window.allowance(), 500'000u);
  EXPECT_EQ(window.used, 400'000u); // open after a transfer that fitted

  // 100,000 left: a 200,000-byte buffer is cut to it, and moving all of it
  // closes the window; the caller sleeps until the next one begins.
  EXPECT_EQ(rig.write(200'000), 100'000u);
  EXPECT_EQ(rig.last_offered(), 100'000u);
  EXPECT_EQ(window.start, kT0 + kWindow);
  EXPECT_EQ(window.used, 0u);
  EXPECT_EQ(window.length, kWindow);
  EXPECT_EQ(rig.sleep_ends, std::vector<int64_t>{kT0 + kWindow});
  EXPECT_EQ(rig.now(), kT0 + kWindow);
}

TEST(RateLimitedStreamTest, ClampedSynchronousTransfers) {
  struct Case {
    std::string name;
    std::size_t first; // moved in the window beforehand (fits whole)
    std::size_t size;  // the buffer of the transfer under test
    FakeStep step;     // what the next layer does with it
    std::size_t offered;
    std::size_t moved;
    bool error;
    bool closed;
    std::vector<int64_t> sleeps;
  };
  const error_code reset = boost::asio::error::connection_reset;
  // At 500,000 per window, first = 100,000 leaves a budget of 400,000: moving 399,999 leaves the
  // window open, one byte more closes it. In the last case the transfer itself takes 600 ms, so
  // the window that begins at 500 ms is already running and there is nothing to sleep for.
  const std::vector<Case> cases = {
      {"buffer below the budget is whole and never closes", 0, 499'999, {}, 499'999, 499'999, false, false, {}},
      {"buffer equal to the budget is clamped and closes",
       0,
       500'000,
       {},
       500'000,
       500'000,
       false,
       true,
       {kT0 + kWindow}},
      {"larger buffer is cut to the budget", 100'000, 900'000, {}, 400'000, 400'000, false, true, {kT0 + kWindow}},
      {"moving less than the budget leaves it open",
       100'000,
       900'000,
       {399'999, {}, 0},
       400'000,
       399'999,
       false,
       false,
       {}},
      {"a failure keeps its bytes and leaves the window open",
       0,
       600'000,
       {500'000, reset, 0},
       500'000,
       500'000,
       true,
       false,
       {}},
      {"no sleep when the next window has begun",
       0,
       600'000,
       {std::nullopt, {}, 600 * kMs},
       500'000,
       500'000,
       false,
       true,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Runs before the step is queued; the layer takes steps from the front, so otherwise this
    // write would use up the one meant for the transfer under test.
    if (c.first != 0) rig.write(c.first);
    rig.layer().script.push_back(c.step);
    error_code ec;
    EXPECT_EQ(rig.write(c.size, ec), c.moved);
    EXPECT_EQ(rig.last_offered(), c.offered);
    EXPECT_EQ(static_cast<bool>(ec), c.error);
    if (c.error) {
      EXPECT_EQ(ec, reset);
    }
    const RateWindow& window = rig.stream.window();
    if (c.closed) {
      EXPECT_EQ(window.start, kT0 + kWindow);
      EXPECT_EQ(window.used, 0u);
    } else {
      EXPECT_EQ(window.start, kT0);
      EXPECT_EQ(window.used, c.first + c.moved);
    }
    EXPECT_EQ(rig.sleep_ends, c.sleeps);
    EXPECT_EQ(rig.layer().written.size(), c.first + c.moved);
  }
}

TEST(RateLimitedStreamTest, ASpentBudgetStillOffersOneByte) {
  Rig rig;
  // A failed transfer that moved the whole budget leaves used at the
  // allowance without closing the window.
  rig.layer().script.push_back(FakeStep{500'000, boost::asio::error::connection_reset, 0});
  error_code ec;
  rig.write(600'000, ec);
  ASSERT_EQ(rig.stream.window().used, 500'000u);
  // budget() is 0 here, yet one byte is offered, so the stream makes progress instead of issuing
  // an empty transfer. With that byte moved, the window closes and the next starts at its end.
  EXPECT_EQ(rig.write(1'000), 1u);
  EXPECT_EQ(rig.last_offered(), 1u);
  EXPECT_EQ(rig.stream.window().start, kT0 + kWindow); // the byte spent the budget of 1
}

TEST(RateLimitedStreamTest, RateDropStretchesTheWindowAndItsClose) {
  Rig rig;
  rig.write(400'000);
  // At 500,000 per second the window allows 250,000, less than the 400,000 booked. update
  // stretches it to 0.5 s x 400,000 / 250,000 = 0.8 s, which allows exactly 400,000 and leaves a
  // budget of 0, so one byte goes out.
  rig.rate = 500'000;
  EXPECT_EQ(rig.write(10'000), 1u);
  EXPECT_EQ(rig.last_offered(), 1u);
  // The window was stretched to 0.8 s before it closed.
  EXPECT_EQ(rig.stream.window().start, kT0 + 800 * kMs);
  EXPECT_EQ(rig.stream.window().length, kWindow);
  EXPECT_EQ(rig.sleep_ends, std::vector<int64_t>{kT0 + 800 * kMs});
}

TEST(RateLimitedStreamTest, ReadsAndWritesShareOneBudget) {
  Rig rig;
  rig.write(300'000);
  // 300,000 of the 500,000 are gone, so the read is cut to 200,000 and closes the window the write
  // opened.
  EXPECT_EQ(rig.read(300'000), 200'000u);
  EXPECT_EQ(rig.stream.window().start, kT0 + kWindow);
  // The bytes read are the next layer's, in order.
  for (std::size_t i = 0; i < 200'000; i += 9'999) EXPECT_EQ(static_cast<unsigned char>(rig.data[i]), i % 251);
}

TEST(RateLimitedStreamTest, AnUnpacedTransferMakesTheNextPacedOneStartAfresh) {
  Rig rig;
  rig.write(300'000);
  rig.stream.set_enabled(false);
  // This unpaced write clears started. Without that, the later paced write would join the old
  // window at kT0 with 300,010 bytes booked in the end; instead update opens one at 100 ms that
  // holds its own 10.
  rig.write(10);
  rig.advance_to(kT0 + 100 * kMs);
  rig.stream.set_enabled(true);
  rig.write(10);
  EXPECT_EQ(rig.stream.window().start, kT0 + 100 * kMs);
  EXPECT_EQ(rig.stream.window().used, 10u);
}

// update moves the window on when its end is before now: to the old end, unless even a further
// base length has passed. At 200 ms it has not; at 700 ms it has; at exactly 500 ms the strict
// comparison keeps the old end.
TEST(RateLimitedStreamTest, ATransferAfterTheWindowEndedMovesItOn) {
  struct Case {
    std::string name;
    int64_t after_end;
    int64_t expected_start; // relative to the end of the first window, -1 = now
  };
  const std::vector<Case> cases = {
      {"0.2 s after: at the old end", 200 * kMs, 0},
      {"0.7 s after: now", 700 * kMs, -1},
      {"exactly 0.5 s after: at the old end", 500 * kMs, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.write(1'000);
    rig.advance_to(kT0 + kWindow + c.after_end);
    rig.write(1'000);
    const int64_t expected = c.expected_start < 0 ? rig.now() : kT0 + kWindow;
    EXPECT_EQ(rig.stream.window().start, expected);
    EXPECT_EQ(rig.stream.window().used, 1'000u);
  }
}

TEST(RateLimitedStreamTest, MovesCarryTheWholeState) {
  Rig rig;
  rig.write(123);
  // The rate function still points into rig, and the clock is rig's too, so rig has to outlive
  // moved.
  Stream moved(std::move(rig.stream));
  EXPECT_TRUE(moved.enabled());
  EXPECT_EQ(moved.window().used, 123u);
  std::string data(500'000, 'm');
  error_code ec;
  // The moved stream goes on in the same window: 123 bytes are booked, so 499,877 are offered and
  // the budget is spent.
  EXPECT_EQ(moved.write_some(boost::asio::buffer(data), ec), 500'000u - 123u);
  EXPECT_EQ(rig.rate_calls, 2); // the rate function moved along
}

// ---------------------------------------------------------------------------
// Asynchronous transfers

struct Delivery {
  // Counts deliveries, so a check can tell one that is still waiting (0) from one made twice (2).
  int calls = 0;
  error_code ec;
  std::size_t bytes = 0;
};

// The handler holds a reference, so the Delivery must outlive the operation.
auto record(Delivery& delivery) {
  return [&delivery](error_code ec, std::size_t bytes) {
    ++delivery.calls;
    delivery.ec = ec;
    delivery.bytes = bytes;
  };
}

struct AsyncRig : Rig {
  void async_write(std::size_t size, Delivery& delivery) {
    buffers.emplace_back(size, 'a');
    stream.async_write_some(boost::asio::buffer(buffers.back()), record(delivery));
  }
  void async_read(std::size_t size, Delivery& delivery) {
    buffers.emplace_back(size, '\0');
    stream.async_read_some(boost::asio::buffer(buffers.back()), record(delivery));
  }
  void run() {
    // A context that ran out of work stays stopped until restart; poll would otherwise do nothing.
    io.restart();
    io.poll();
  }
  // Moves the clock and delivers what became due.
  void advance_to(int64_t time) {
    // The base version moves the clock but runs no handlers; without run() an expired timer's
    // completion would stay undelivered.
    Rig::advance_to(time);
    run();
  }
  // Whether a completion is parked on the stream's timer.
  bool waiting() const { return clock.running_waits() != 0; }

  std::vector<std::string> buffers;
};

TEST(RateLimitedStreamAsyncTest, ClampedTransferCompletions) {
  struct Case {
    std::string name;
    FakeStep step; // for a 600,000-byte buffer, budget 500,000
    bool closes;
    bool error;
    std::size_t bytes;
  };
  const error_code reset = boost::asio::error::connection_reset;
  const std::vector<Case> cases = {
      {"moving exactly the budget closes and waits for the next window", {500'000, {}, 0}, true, false, 500'000},
      {"one byte short leaves the window open", {499'999, {}, 0}, false, false, 499'999},
      {"a short read is delivered at once", {10, {}, 0}, false, false, 10},
      {"a failure that moved the budget is delivered at once", {500'000, reset, 0}, false, true, 500'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncRig rig;
    rig.layer().script.push_back(c.step);
    Delivery delivery;
    rig.async_write(600'000, delivery);
    // The fake layer transfers during initiation and posts just the completion, so the offer is
    // known before run().
    EXPECT_EQ(rig.last_offered(), 500'000u);
    rig.run();
    const RateWindow& window = rig.stream.window();
    if (c.closes) {
      EXPECT_EQ(delivery.calls, 0);
      EXPECT_EQ(window.start, kT0 + kWindow);
      EXPECT_EQ(window.used, 0u);
      EXPECT_TRUE(rig.waiting());
      // One nanosecond early the completion is still parked, which pins the wait to the start of
      // the next window.
      rig.advance_to(kT0 + kWindow - 1);
      EXPECT_EQ(delivery.calls, 0);
      rig.advance_to(kT0 + kWindow);
    } else {
      EXPECT_EQ(window.start, kT0);
      EXPECT_EQ(window.used, c.bytes);
      EXPECT_FALSE(rig.waiting());
    }
    EXPECT_EQ(delivery.calls, 1);
    EXPECT_EQ(delivery.bytes, c.bytes);
    EXPECT_EQ(delivery.ec, c.error ? reset : error_code());
  }
}

TEST(RateLimitedStreamAsyncTest, DeliveryIsImmediateOnceTheNextWindowHasBegun) {
  struct Case {
    std::string name;
    int64_t duration; // of the transfer that closes the window
    bool through_timer;
    int64_t next_start;
  };
  const std::vector<Case> cases = {
      {"new start 1 ns ahead: through the timer", kWindow - 1, true, kT0 + kWindow},
      {"new start equal to now: at once", kWindow, false, kT0 + kWindow},
      {"transfer longer than the window: at once", 2'000 * kMs, false, kT0 + kWindow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncRig rig;
    // The transfer moves the clock by duration while it runs, so the completion sees kT0 +
    // duration, to be compared with the next start at kT0 + 500 ms.
    rig.layer().script.push_back(FakeStep{std::nullopt, {}, c.duration});
    Delivery delivery;
    rig.async_write(500'000, delivery);
    rig.run();
    EXPECT_EQ(rig.stream.window().start, c.next_start);
    EXPECT_EQ(delivery.calls, c.through_timer ? 0 : 1);
    EXPECT_EQ(rig.waiting(), c.through_timer);
    rig.advance_to(c.next_start);
    EXPECT_EQ(delivery.calls, 1);
    EXPECT_EQ(delivery.bytes, 500'000u);
    EXPECT_FALSE(delivery.ec);
  }
}

TEST(RateLimitedStreamAsyncTest, AWindowFarBehindIsMovedToThePresent) {
  AsyncRig rig;
  rig.layer().script.push_back(FakeStep{std::nullopt, {}, 2'000 * kMs});
  Delivery first;
  rig.async_write(500'000, first);
  rig.run();
  ASSERT_EQ(first.calls, 1);
  Delivery second;
  rig.async_write(1'000, second);
  rig.run();
  // The close put the next window at 500 ms, so it ends at 1,000 ms. By 2,000 ms that end is more
  // than a base length old, and the second transfer starts its window at now.
  EXPECT_EQ(rig.stream.window().start, kT0 + 2'000 * kMs);
  EXPECT_EQ(rig.stream.window().used, 1'000u);
  EXPECT_EQ(second.calls, 1);
}

TEST(RateLimitedStreamAsyncTest, AStretchedWindowPushesTheNextBackByItsFullLength) {
  AsyncRig rig;
  Delivery first;
  rig.async_write(300'000, first);
  rig.run();
  rig.rate = 200'000; // allows 100,000 per 0.5 s: stretched to 1.5 s for 300,000
  Delivery second;
  rig.async_write(10, second);
  EXPECT_EQ(rig.last_offered(), 1u);
  EXPECT_EQ(rig.stream.window().length, 3 * kWindow);
  rig.run();
  // close moves start by the stretched length, 1.5 s, and then restores the base length for the
  // new window.
  EXPECT_EQ(rig.stream.window().start, kT0 + 3 * kWindow);
  EXPECT_EQ(rig.stream.window().length, kWindow);
  EXPECT_EQ(second.calls, 0);
  rig.advance_to(kT0 + 3 * kWindow);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(second.bytes, 1u);
}

TEST(RateLimitedStreamAsyncTest, CancellingTheTimerDeliversAtOnce) {
  AsyncRig rig;
  Delivery delivery;
  rig.async_read(500'000, delivery);
  rig.run();
  ASSERT_EQ(delivery.calls, 0);
  // Cancelling cuts the wait short, and the handler still gets the result of the read rather than
  // that of the wait. A caller that cancels the timer thus still learns of the bytes already
  // moved.
  rig.stream.timer().cancel();
  rig.run();
  EXPECT_EQ(delivery.calls, 1);
  EXPECT_FALSE(delivery.ec); // not operation_aborted: the transfer did complete
  EXPECT_EQ(delivery.bytes, 500'000u);
  EXPECT_EQ(rig.now(), kT0);
}

TEST(RateLimitedStreamAsyncTest, TransfersThatFitAreCountedAndPassedOnUnchanged) {
  AsyncRig rig;
  rig.layer().script.push_back(FakeStep{5, boost::asio::error::eof, 0});
  Delivery delivery;
  rig.async_read(400'000, delivery);
  EXPECT_EQ(rig.last_offered(), 400'000u);
  rig.run();
  EXPECT_EQ(delivery.calls, 1);
  EXPECT_EQ(delivery.ec, boost::asio::error::eof);
  EXPECT_EQ(delivery.bytes, 5u);
  // Bytes moved along with an error count as well, so 499,995 are left for the write below.
  EXPECT_EQ(rig.stream.window().used, 5u);

  Delivery whole;
  rig.async_write(499'995 - 1, whole); // one byte below what is left: never closes
  rig.run();
  EXPECT_EQ(whole.calls, 1);
  EXPECT_EQ(rig.stream.window().start, kT0);
  EXPECT_EQ(rig.stream.window().used, 499'999u);
}

TEST(RateLimitedStreamAsyncTest, UnpacedTransfersPassThroughUntouched) {
  AsyncRig rig;
  rig.stream.set_enabled(false);
  rig.layer().script.push_back(FakeStep{3, boost::asio::error::connection_reset, 0});
  Delivery delivery;
  // Four times a window's allowance, offered whole because pacing is off; the rate function is not
  // even asked.
  rig.async_write(2'000'000, delivery);
  EXPECT_EQ(rig.last_offered(), 2'000'000u);
  rig.run();
  EXPECT_EQ(delivery.calls, 1);
  EXPECT_EQ(delivery.ec, boost::asio::error::connection_reset);
  EXPECT_EQ(delivery.bytes, 3u);
  EXPECT_EQ(rig.stream.window().used, 0u);
  EXPECT_EQ(rig.rate_calls, 0);
}

TEST(RateLimitedStreamAsyncTest, CompletionsRunOnTheHandlersExecutor) {
  AsyncRig rig;
  // Handlers are bound to this second context, so polling the two separately shows on which one a
  // completion runs.
  boost::asio::io_context other;
  Delivery counted, clamped;
  rig.buffers.emplace_back(1'000, 'c');
  rig.stream.async_write_some(boost::asio::buffer(rig.buffers.back()),
                              boost::asio::bind_executor(other, record(counted)));
  rig.run();
  EXPECT_EQ(counted.calls, 0); // nothing runs on the stream's own context
  other.poll();
  EXPECT_EQ(counted.calls, 1);

  rig.buffers.emplace_back(600'000, 'c');
  rig.stream.async_write_some(boost::asio::buffer(rig.buffers.back()),
                              boost::asio::bind_executor(other, record(clamped)));
  // This context ran dry in the poll above and has to be restarted before it runs more handlers.
  other.restart();
  other.poll();
  EXPECT_EQ(clamped.calls, 0); // parked on the timer
  rig.advance_to(kT0 + kWindow);
  EXPECT_EQ(clamped.calls, 0); // the wait's completion goes to `other` as well
  other.restart();
  other.poll();
  EXPECT_EQ(clamped.calls, 1);
  EXPECT_EQ(clamped.bytes, 499'000u);
}

TEST(RateLimitedStreamAsyncTest, OverlappingReadAndWriteEachCompleteOnce) {
  AsyncRig rig;
  Delivery write, read;
  // Bytes are booked on completion, not on initiation, so both transfers get 500,000. The write's
  // completion closes the first window and moves start to 500 ms; the read's closes the one after
  // and moves it to 1,000 ms.
  rig.async_write(600'000, write); // both initiated with the budget 500,000
  rig.async_read(600'000, read);
  rig.run();
  // The read closed the window a second time; re-arming the timer cut the
  // write's wait short, and the read waits for the window after.
  EXPECT_EQ(write.calls, 1);
  EXPECT_FALSE(write.ec);
  EXPECT_EQ(write.bytes, 500'000u);
  EXPECT_EQ(read.calls, 0);
  EXPECT_EQ(rig.stream.window().start, kT0 + 2 * kWindow);
  rig.advance_to(kT0 + kWindow);
  EXPECT_EQ(read.calls, 0);
  rig.advance_to(kT0 + 2 * kWindow);
  EXPECT_EQ(read.calls, 1);
  EXPECT_EQ(read.bytes, 500'000u);
}

} // namespace
} // namespace virel
