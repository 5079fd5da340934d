// A greedy sender on the fake clock: it writes buffers of random sizes as fast
// as the stream lets it, over a next layer that sometimes moves less than it
// is offered and takes a little time per transfer.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/testing/fake_clock.h"
#include "transport/rate_limited_stream.h"
#include "transport/tests/fake_next_layer.h"

namespace virel {
namespace {

using testing::FakeNextLayer;
using testing::FakeStep;
using testing::FakeTransfer;
using Stream = RateLimitedStream<FakeNextLayer>;

constexpr int64_t kMaxLinkTime = 20'000; // ns per transfer
constexpr std::size_t kMaxBuffer = 1 << 20;

struct Sender {
  explicit Sender(uint64_t seed) : rng(seed), stream([this] { return rate; }, io.get_executor(), clock) {
    clock.set_auto_advance(true); // the sender's sleeps move the clock
    auto& layer = *stream.next_layer().state();
    layer.clock = &clock;
    layer.keep_written = false;
    layer.default_step = [this](const FakeTransfer& transfer) {
      FakeStep step;
      if (rng() % 4 == 0) step.move = rng() % (transfer.offered + 1);
      step.duration = static_cast<int64_t>(rng() % (kMaxLinkTime + 1));
      return step;
    };
    stream.set_enabled(true);
  }

  // One greedy write of a random size up to about twice the allowance.
  int64_t elapsed() const { return clock.elapsed().count(); }

  std::size_t write() {
    const uint64_t allowance = RateWindow::allowance_of(kRateWindowLength, rate);
    const std::size_t limit = std::clamp<uint64_t>(2 * allowance, 10, kMaxBuffer);
    const std::size_t size = 1 + rng() % limit;
    boost::system::error_code ec;
    const std::size_t moved = stream.write_some(boost::asio::buffer(buffer.data(), size), ec);
    EXPECT_FALSE(ec);
    return moved;
  }

  std::mt19937_64 rng;
  boost::asio::io_context io;
  FakeClock clock;
  uint64_t rate = 0;
  std::string buffer = std::string(kMaxBuffer, 's');
  Stream stream;
};

TEST(RateLimitedStreamPropertyTest, ConstantRateStaysWithinOneWindowOfRateTimesTime) {
  for (const uint64_t rate : {1ull, 3ull, 1'000ull, 123'457ull, 1'000'000ull, 100'000'000ull}) {
    SCOPED_TRACE("rate " + std::to_string(rate));
    Sender sender(20240601 + rate);
    sender.rate = rate;
    const uint64_t allowance = RateWindow::allowance_of(kRateWindowLength, rate);
    const long double slack = static_cast<long double>(rate) * kMaxLinkTime / 1e9L + 1;
    uint64_t windows = 0;
    int64_t last_start = -1;
    sender.stream.next_layer().state()->on_transfer = [&](const FakeTransfer&) {
      if (sender.stream.window().start != last_start) ++windows;
      last_start = sender.stream.window().start;
    };
    uint64_t total = 0;
    for (int i = 0; i < 20'000 && sender.elapsed() < 100 * kRateWindowLength; ++i) {
      total += sender.write();
      const long double ideal = static_cast<long double>(rate) * sender.elapsed() / 1e9L;
      const long double bound = static_cast<long double>(allowance + windows);
      ASSERT_LE(static_cast<long double>(total), ideal + bound)
          << "after " << i + 1 << " writes, " << windows << " windows";
      ASSERT_GE(static_cast<long double>(total) + bound + slack, ideal)
          << "after " << i + 1 << " writes, " << windows << " windows";
    }
    EXPECT_GE(windows, 50u); // the run spanned many windows
  }
}

TEST(RateLimitedStreamPropertyTest, EveryWindowBooksAtMostItsAllowancePlusOneByte) {
  const std::vector<uint64_t> rates = {1, 2, 3, 7, 1'000, 333'333, 1'000'000, 7'777'777};
  Sender sender(77);
  struct Ledger {
    bool open = false;
    int64_t start = 0;
    uint64_t allowance = 0; // at the window's latest transfer
    uint64_t booked = 0;
  } ledger;
  uint64_t closed = 0;
  uint64_t stretched = 0;
  auto check_closed = [&] {
    ++closed;
    EXPECT_LE(ledger.booked, ledger.allowance + 1) << "window at " << ledger.start << ", rate " << sender.rate;
  };
  sender.stream.next_layer().state()->on_transfer = [&](const FakeTransfer&) {
    const RateWindow& window = sender.stream.window();
    if (ledger.open && window.start != ledger.start) {
      check_closed();
      ledger.open = false;
    }
    if (!ledger.open) {
      EXPECT_EQ(window.used, 0u); // a new window starts empty
      ledger = Ledger{true, window.start, 0, 0};
    }
    EXPECT_EQ(window.used, ledger.booked); // the window counts exactly what moved
    if (window.length != window.base_length) ++stretched;
    ledger.allowance = window.allowance();
  };
  int until_change = 0;
  for (int i = 0; i < 50'000; ++i) {
    if (until_change-- == 0) {
      sender.rate = rates[sender.rng() % rates.size()];
      until_change = static_cast<int>(sender.rng() % 5);
    }
    ledger.booked += sender.write();
  }
  check_closed();
  EXPECT_GE(closed, 1'000u);
  EXPECT_GE(stretched, 100u); // rate drops did stretch windows
}

} // namespace
} // namespace virel
