#pragma once
// RateLimitedStream: the pacing layer between the TLS stream and the TCP
// stream of an object-storage connection. It forwards every read and write
// (synchronous and asynchronous) to its next layer; while pacing is on
// (enabled()) and the rate function gives a rate above 0, it holds the
// traffic of both directions together to the byte budget of the current
// window (RateWindow): a transfer larger than what is left is cut down to it
// (always at least one byte), and a transfer that spends the budget holds the
// caller back until the next window begins. The synchronous path sleeps the
// calling thread; the asynchronous path delays the completion on the stream's
// timer and blocks nothing.
//
// The rate function is called once before every paced transfer; 0 (or an
// empty function) means no limit. The share of an overall limit between the
// connections is computed by its owner, the connection pool
// (AwsConnectionPool::rate_per_connection), not here: since 0 means "no
// limit" to this layer, the pool must give at least 1 whenever its overall
// limit is above 0.
//
// Threads: no locks. One chain of operations at a time per stream (a lease
// writes a request, then reads its response); no two transfers or
// completions of one stream may overlap, and set_enabled is called only
// between transfers. Completions run on the executor associated with the
// caller's handler (the stream's executor when it names none). Errors of the
// next layer reach the caller unchanged with the bytes moved; the stream
// raises and logs nothing of its own.
//
// Time comes from a Clock (system_clock() unless one is given; the fake in
// tests), which must outlive the stream: steady_now for the window, sleep_for
// on the synchronous path, a ClockTimer on the next layer's executor for the
// asynchronous one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/system/error_code.hpp>

#include "common/clock.h"
#include "transport/erased_transfer_handler.h"
#include "transport/rate_window.h"

namespace virel {

template <typename NextLayer>
class RateLimitedStream {
public:
  using next_layer_type = NextLayer;
  // What the TLS layer takes for its lowest layer is the TCP stream itself.
  using lowest_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;
  using RateFunction = std::function<uint64_t()>;

  // next_layer is made from executor (its socket not open yet), the timer on
  // the next layer's executor. Pacing starts off.
  RateLimitedStream(RateFunction rate_function, const boost::asio::any_io_executor& executor,
                    Clock& clock = system_clock())
      : next_layer_(executor),
        rate_function_(std::move(rate_function)),
        clock_(&clock),
        timer_(std::make_unique<ClockTimer>(clock, next_layer_.get_executor())) {}

  RateLimitedStream(const RateLimitedStream&) = delete;
  RateLimitedStream& operator=(const RateLimitedStream&) = delete;
  RateLimitedStream(RateLimitedStream&&) = default;
  RateLimitedStream& operator=(RateLimitedStream&&) = default;

  next_layer_type& next_layer() noexcept { return next_layer_; }
  const next_layer_type& next_layer() const noexcept { return next_layer_; }
  lowest_layer_type& lowest_layer() noexcept { return next_layer_; }
  const lowest_layer_type& lowest_layer() const noexcept { return next_layer_; }
  executor_type get_executor() noexcept { return next_layer_.get_executor(); }

  // The pacing switch, thrown by the lease's TransferGuard.
  bool enabled() const noexcept { return enabled_; }
  void set_enabled(bool on) noexcept { enabled_ = on; }

  // The window and the timer, for the stream's own operations, tests and
  // diagnostics. A moved-from stream has no timer.
  const RateWindow& window() const noexcept { return window_; }
  RateWindow& window() noexcept { return window_; }
  ClockTimer& timer() noexcept { return *timer_; }
  Clock& clock() noexcept { return *clock_; }

  // Brings the window up to date for a paced transfer at rate (> 0).
  void update_window(uint64_t rate) { window_.update(rate, now()); }

  template <typename MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    return transfer(buffers, ec,
                    [this](const auto& part, boost::system::error_code& e) { return next_layer_.read_some(part, e); });
  }

  template <typename ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    return transfer(buffers, ec,
                    [this](const auto& part, boost::system::error_code& e) { return next_layer_.write_some(part, e); });
  }

  template <typename MutableBufferSequence, typename ReadHandler>
  BOOST_ASIO_INITFN_AUTO_RESULT_TYPE(ReadHandler, void(boost::system::error_code, std::size_t))
  async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return boost::asio::async_initiate<ReadHandler, void(boost::system::error_code, std::size_t)>(
        Initiation<ReadDirection>{this}, handler, buffers);
  }

  template <typename ConstBufferSequence, typename WriteHandler>
  BOOST_ASIO_INITFN_AUTO_RESULT_TYPE(WriteHandler, void(boost::system::error_code, std::size_t))
  async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return boost::asio::async_initiate<WriteHandler, void(boost::system::error_code, std::size_t)>(
        Initiation<WriteDirection>{this}, handler, buffers);
  }

private:
  struct ReadDirection {
    template <typename Buffers, typename Handler>
    static void start(NextLayer& next, const Buffers& buffers, Handler&& handler) {
      next.async_read_some(buffers, std::forward<Handler>(handler));
    }
  };
  struct WriteDirection {
    template <typename Buffers, typename Handler>
    static void start(NextLayer& next, const Buffers& buffers, Handler&& handler) {
      next.async_write_some(buffers, std::forward<Handler>(handler));
    }
  };

  template <typename Direction>
  struct Initiation {
    RateLimitedStream* self;
    template <typename Handler, typename Buffers>
    void operator()(Handler&& handler, const Buffers& buffers) const {
      self->template start_async<Direction>(std::forward<Handler>(handler), buffers);
    }
  };

  // The completions below run on the executor of the caller's handler and
  // carry its allocator, so the handler completes where it expects to.
  template <typename Handler, typename Executor>
  class Completion {
  public:
    using executor_type = Executor;
    using allocator_type = boost::asio::associated_allocator_t<Handler>;
    executor_type get_executor() const noexcept { return executor_; }
    allocator_type get_allocator() const noexcept { return boost::asio::get_associated_allocator(handler_); }

  protected:
    Completion(Handler&& handler, const Executor& executor) : handler_(std::move(handler)), executor_(executor) {}
    // Takes the handler out before calling it: the call may end the stream.
    void deliver(boost::system::error_code ec, std::size_t bytes) {
      Handler handler(std::move(handler_));
      std::move(handler)(ec, bytes);
    }

    Handler handler_;
    Executor executor_;
  };

  // A transfer whose whole buffer fitted in the budget: counted, passed on.
  template <typename Handler, typename Executor>
  class OnTransferCounted : public Completion<Handler, Executor> {
  public:
    OnTransferCounted(RateLimitedStream& stream, Handler&& handler, const Executor& executor)
        : Completion<Handler, Executor>(std::move(handler), executor), stream_(&stream) {}
    void operator()(boost::system::error_code ec, std::size_t bytes) {
      stream_->window_.used += bytes;
      this->deliver(ec, bytes);
    }

  private:
    RateLimitedStream* stream_;
  };

  // The delayed delivery of a transfer that spent its budget. Expiry and
  // cancellation of the wait are alike: the transfer itself did complete.
  template <typename Handler, typename Executor>
  class OnWindowStart : public Completion<Handler, Executor> {
  public:
    OnWindowStart(Handler&& handler, const Executor& executor, std::size_t bytes)
        : Completion<Handler, Executor>(std::move(handler), executor), bytes_(bytes) {}
    void operator()(boost::system::error_code) { this->deliver(boost::system::error_code(), bytes_); }

  private:
    std::size_t bytes_;
  };

  // A transfer cut to its budget: books the bytes, closes the window when
  // the whole budget moved and holds the handler until the next window.
  template <typename Handler, typename Executor>
  class OnTransferComplete : public Completion<Handler, Executor> {
  public:
    OnTransferComplete(RateLimitedStream& stream, Handler&& handler, const Executor& executor, uint64_t budget)
        : Completion<Handler, Executor>(std::move(handler), executor), stream_(&stream), budget_(budget) {}

    void operator()(boost::system::error_code ec, std::size_t bytes) {
      RateWindow& window = stream_->window_;
      window.used += bytes;
      if (ec) return this->deliver(ec, bytes);
      if (bytes < budget_) return this->deliver(boost::system::error_code(), bytes);
      window.close();
      if (stream_->now() < window.start) {
        stream_->timer_->expires_at(Clock::SteadyTime(
            std::chrono::duration_cast<Clock::SteadyTime::duration>(std::chrono::nanoseconds(window.start))));
        stream_->timer_->async_wait(
            OnWindowStart<Handler, Executor>(std::move(this->handler_), this->executor_, bytes));
        return;
      }
      this->deliver(boost::system::error_code(), bytes);
    }

  private:
    RateLimitedStream* stream_;
    uint64_t budget_; // never 0
  };

  // The window's times are the clock's steady time in nanoseconds.
  int64_t now() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->steady_now().time_since_epoch()).count();
  }

  // Whether this transfer is paced; asks the rate function only while
  // enabled. An unpaced transfer ends the window, so the next paced one
  // starts a fresh window at its own time.
  bool paced(uint64_t& rate) {
    if (enabled_ && rate_function_) {
      rate = rate_function_();
      if (rate != 0) return true;
    }
    window_.started = false;
    return false;
  }

  template <typename Buffers, typename Operation>
  std::size_t transfer(const Buffers& buffers, boost::system::error_code& ec, Operation&& operation) {
    uint64_t rate = 0;
    if (!paced(rate)) return operation(buffers, ec);
    update_window(rate);
    uint64_t budget = window_.budget();
    if (boost::asio::buffer_size(buffers) < budget) {
      const std::size_t moved = operation(buffers, ec);
      window_.used += moved;
      return moved;
    }
    if (budget == 0) budget = 1;
    const std::size_t moved = operation(boost::beast::buffers_prefix(budget, buffers), ec);
    window_.used += moved;
    if (ec || moved < budget) return moved;
    window_.close();
    const int64_t now_ns = now();
    if (now_ns < window_.start) clock_->sleep_for(std::chrono::nanoseconds(window_.start - now_ns));
    return moved;
  }

  // Erases the caller's handler first (see erased_transfer_handler.h), so
  // the next layer's operations are built once per direction and buffer
  // type, not once per operation above this layer.
  template <typename Direction, typename Handler, typename Buffers>
  void start_async(Handler&& handler, const Buffers& buffers) {
    auto executor = boost::asio::get_associated_executor(handler, get_executor());
    start_erased<Direction>(ErasedTransferHandler(std::forward<Handler>(handler), std::move(executor)), buffers);
  }

  template <typename Direction, typename Buffers>
  void start_erased(ErasedTransferHandler handler, const Buffers& buffers) {
    using Executor = ErasedTransferHandler::executor_type;
    uint64_t rate = 0;
    if (!paced(rate)) {
      Direction::start(next_layer_, buffers, std::move(handler));
      return;
    }
    const Executor executor = handler.get_executor();
    update_window(rate);
    uint64_t budget = window_.budget();
    if (boost::asio::buffer_size(buffers) < budget) {
      Direction::start(next_layer_, buffers,
                       OnTransferCounted<ErasedTransferHandler, Executor>(*this, std::move(handler), executor));
      return;
    }
    if (budget == 0) budget = 1;
    Direction::start(next_layer_, boost::beast::buffers_prefix(budget, buffers),
                     OnTransferComplete<ErasedTransferHandler, Executor>(*this, std::move(handler), executor, budget));
  }

  NextLayer next_layer_;
  bool enabled_ = false;
  RateFunction rate_function_;
  Clock* clock_;
  // Held by pointer so that the stream moves (into the TLS stream) while
  // the timer keeps its place; a stream is moved only before its first
  // transfer.
  std::unique_ptr<ClockTimer> timer_;
  RateWindow window_;
};

} // namespace virel
