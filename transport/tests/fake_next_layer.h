#pragma once
// FakeNextLayer: a stand-in for the TCP stream under RateLimitedStream. It
// records every transfer it is offered and moves bytes by a script: each step
// says how many of the offered bytes move (all by default), with which error,
// and how much time of the fake clock the transfer takes. Reads deliver a
// running byte pattern (byte k of the stream is k mod 251), writes keep what
// they were given. Asynchronous transfers complete through a post to the handler's
// executor. The state is shared, so the test keeps it after the layer has
// moved into the stream.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "common/testing/fake_clock.h"

namespace virel::testing {

struct FakeStep {
  std::optional<std::size_t> move; // bytes that move; all offered when empty
  boost::system::error_code error;
  int64_t duration = 0; // nanoseconds of the clock the transfer takes
};

struct FakeTransfer {
  bool write = false;
  bool async = false;
  std::size_t offered = 0;
  std::size_t moved = 0;
  int64_t started_at = 0; // the clock's elapsed nanoseconds
};

struct FakeLayerState {
  FakeClock* clock = nullptr; // may be empty: transfers take no time
  std::deque<FakeStep> script;
  // Used when the script is empty.
  std::function<FakeStep(const FakeTransfer&)> default_step;
  // Called as each transfer begins, before anything moves.
  std::function<void(const FakeTransfer&)> on_transfer;
  std::vector<FakeTransfer> transfers;
  std::string written;
  bool keep_written = true; // off for long runs that only count bytes
  uint64_t read_position = 0;

  FakeStep next_step(const FakeTransfer& transfer) {
    if (!script.empty()) {
      FakeStep step = script.front();
      script.pop_front();
      return step;
    }
    return default_step ? default_step(transfer) : FakeStep{};
  }
};

class FakeNextLayer {
public:
  using executor_type = boost::asio::any_io_executor;

  explicit FakeNextLayer(const boost::asio::any_io_executor& executor)
      : executor_(executor), state_(std::make_shared<FakeLayerState>()) {}

  executor_type get_executor() noexcept { return executor_; }
  const std::shared_ptr<FakeLayerState>& state() const noexcept { return state_; }

  template <typename MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    return run(false, false, buffers, ec, [this](const auto& b, std::size_t n) { fill(b, n); });
  }
  template <typename ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    return run(true, false, buffers, ec, [this](const auto& b, std::size_t n) { keep(b, n); });
  }
  template <typename MutableBufferSequence, typename Handler>
  void async_read_some(const MutableBufferSequence& buffers, Handler&& handler) {
    boost::system::error_code ec;
    const std::size_t n = run(false, true, buffers, ec, [this](const auto& b, std::size_t k) { fill(b, k); });
    complete(std::forward<Handler>(handler), ec, n);
  }
  template <typename ConstBufferSequence, typename Handler>
  void async_write_some(const ConstBufferSequence& buffers, Handler&& handler) {
    boost::system::error_code ec;
    const std::size_t n = run(true, true, buffers, ec, [this](const auto& b, std::size_t k) { keep(b, k); });
    complete(std::forward<Handler>(handler), ec, n);
  }

private:
  template <typename Buffers, typename Move>
  std::size_t run(bool write, bool async, const Buffers& buffers, boost::system::error_code& ec, Move&& move) {
    FakeTransfer transfer;
    transfer.write = write;
    transfer.async = async;
    transfer.offered = boost::asio::buffer_size(buffers);
    transfer.started_at = state_->clock ? state_->clock->elapsed().count() : 0;
    if (state_->on_transfer) state_->on_transfer(transfer);
    const FakeStep step = state_->next_step(transfer);
    transfer.moved = std::min(step.move.value_or(transfer.offered), transfer.offered);
    move(buffers, transfer.moved);
    if (state_->clock && step.duration > 0) state_->clock->advance(std::chrono::nanoseconds(step.duration));
    state_->transfers.push_back(transfer);
    ec = step.error;
    return transfer.moved;
  }

  template <typename Buffers>
  void fill(const Buffers& buffers, std::size_t n) {
    std::string bytes(n, '\0');
    for (auto& c : bytes) c = static_cast<char>(state_->read_position++ % 251);
    boost::asio::buffer_copy(buffers, boost::asio::buffer(bytes));
  }
  template <typename Buffers>
  void keep(const Buffers& buffers, std::size_t n) {
    if (!state_->keep_written) return;
    std::string bytes(n, '\0');
    boost::asio::buffer_copy(boost::asio::buffer(bytes), buffers, n);
    state_->written += bytes;
  }
  template <typename Handler>
  void complete(Handler&& handler, boost::system::error_code ec, std::size_t n) {
    auto executor = boost::asio::get_associated_executor(handler, executor_);
    boost::asio::post(executor, [h = std::forward<Handler>(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }

  executor_type executor_;
  std::shared_ptr<FakeLayerState> state_;
};

} // namespace virel::testing
