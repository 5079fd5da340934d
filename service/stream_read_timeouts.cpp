#include "service/stream_read_timeouts.h"

#include <utility>

#include <boost/asio/post.hpp>

#include "common/logging.h"

namespace virel {
namespace {

// A cancelled timer's handler runs at once on a working pool; this bound only
// matters when the pool no longer runs, and the detached context keeps the
// late handlers harmless then.
constexpr auto kHandlerWait = std::chrono::seconds(10);

} // namespace

StreamReadTimeouts::StreamReadTimeouts(grpc::ClientContext& context, IoService::executor_type executor,
                                       std::chrono::milliseconds read_timeout, Clock& clock)
    : shared_(std::make_shared<Shared>()),
      strand_(boost::asio::make_strand(boost::asio::any_io_executor(executor))),
      read_timeout_(read_timeout),
      clock_(clock) {
  shared_->context = &context;
}

StreamReadTimeouts::~StreamReadTimeouts() {
  read_done();
  std::unique_lock lock(shared_->mutex);
  shared_->context = nullptr;
  if (!shared_->idle.wait_for(lock, kHandlerWait, [&] { return shared_->outstanding == 0; })) {
    log_warning("stream read timers still pending after the call ended");
  }
}

void StreamReadTimeouts::arm() {
  read_done();
  auto read = std::make_shared<Read>();
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->outstanding;
  }
  boost::asio::post(strand_, [shared = shared_, read, strand = strand_, timeout = read_timeout_, &clock = clock_] {
    read->timer = std::make_unique<ClockTimer>(clock, strand);
    read->timer->expires_after(timeout);
    read->timer->async_wait([shared, read](const boost::system::error_code& error) {
      {
        std::lock_guard lock(shared->mutex);
        if (!error && !read->done && shared->context != nullptr) {
          log_error("stream read aborted on timeout");
          shared->context->TryCancel();
        }
        if (--shared->outstanding == 0) shared->idle.notify_all();
      }
      // Here, on the strand, where every use of the timer happens.
      read->timer.reset();
    });
  });
  read_ = std::move(read);
}

void StreamReadTimeouts::read_done() {
  if (!read_) return;
  {
    std::lock_guard lock(shared_->mutex);
    read_->done = true;
  }
  // After the arm on the strand (a strand keeps the order of its posts).
  boost::asio::post(strand_, [read = std::move(read_)] {
    if (read->timer) read->timer->cancel();
  });
  read_.reset();
}

} // namespace virel
