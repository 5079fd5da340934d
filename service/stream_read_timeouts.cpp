#include "service/stream_read_timeouts.h"

#include "common/logging.h"

namespace virel {
namespace {

// A cancelled timer's handler runs at once on a working pool; this bound only
// matters when the pool no longer runs, and the detached context keeps the
// late handlers harmless then.
constexpr auto kHandlerWait = std::chrono::seconds(10);

} // namespace

StreamReadTimeouts::StreamReadTimeouts(grpc::ClientContext& context, IoService::executor_type executor,
                                       std::chrono::milliseconds read_timeout)
    : shared_(std::make_shared<Shared>()), executor_(executor), read_timeout_(read_timeout) {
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
  auto timer = std::make_unique<boost::asio::steady_timer>(executor_, read_timeout_);
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->outstanding;
  }
  timer->async_wait([shared = shared_, read](const boost::system::error_code& error) {
    std::lock_guard lock(shared->mutex);
    if (!error && !read->done && shared->context != nullptr) {
      log_error("stream read aborted on timeout");
      shared->context->TryCancel();
    }
    if (--shared->outstanding == 0) shared->idle.notify_all();
  });
  timer_ = std::move(timer);
  read_ = std::move(read);
}

void StreamReadTimeouts::read_done() {
  if (!read_) return;
  {
    std::lock_guard lock(shared_->mutex);
    read_->done = true;
  }
  timer_->cancel();
  timer_.reset();
  read_.reset();
}

} // namespace virel
