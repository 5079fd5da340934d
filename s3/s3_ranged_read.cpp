#include "s3/s3_ranged_read.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/errors.h"
#include "common/logging.h"

namespace virel {

namespace asio = boost::asio;

namespace {

constexpr size_t kCoroutineStack = 262'144;
// A rest of the range below this is read to its end on close, so that the
// connection can serve another GET; more is cheaper to drop.
constexpr uint64_t kDrainLimit = 2 * 1024 * 1024;

} // namespace

class S3RangedReadState final : public S3RangedGetReceiver, public std::enable_shared_from_this<S3RangedReadState> {
public:
  S3RangedReadState(AwsConnectionPool& pool, S3RangedReadRequest request)
      : pool_(pool), request_(std::move(request)), strand_(asio::make_strand(pool.executor())), wake_(strand_) {}

  size_t read(uint8_t* buffer, size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!started_) start();
    size_t placed = 0;
    while (placed < n) {
      changed_.wait(lock, [this] { return piece_left_ > 0 || done_; });
      if (piece_left_ == 0) break;
      const size_t count = std::min(n - placed, piece_left_);
      std::memcpy(buffer + placed, piece_, count);
      piece_ += count;
      piece_left_ -= count;
      placed += count;
      if (piece_left_ == 0) wake_get();
    }
    return placed;
  }

  void close() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!started_ || done_) return;
    const std::optional<uint64_t> rest =
        request_.length ? std::optional<uint64_t>(*request_.length - handed_on_) : std::nullopt;
    drain_ = rest && *rest < kDrainLimit;
    if (!drain_) {
      log_warning("{} outstanding bytes on AWS connection, will not reuse",
                  rest ? std::to_string(*rest) : std::string("unknown"));
    }
    closing_ = true;
    piece_left_ = 0;
    // Ends a wait for the reader, and a network step unless the rest is
    // drained: a body that stalls would hold the close for the watchdog's
    // whole limit.
    asio::post(strand_, [state = shared_from_this()] {
      state->wake_.cancel();
      if (state->stream_ == nullptr || state->drain_locked()) return;
      boost::system::error_code ignored;
      state->stream_->socket().cancel(ignored);
    });
    changed_.wait(lock, [this] { return done_; });
  }

  // Read once done_ was seen under the mutex; the coroutine no longer
  // writes it.
  const S3RangedGetResult& result() const { return result_; }

private:
  // With mutex_ held.
  void start() {
    started_ = true;
    asio::spawn(
        strand_, [state = shared_from_this()](asio::yield_context yield) { state->run(yield); },
        boost::coroutines::attributes(kCoroutineStack));
  }

  void run(asio::yield_context yield) {
    const S3RangedGetSource source{.access = *request_.access,
                                   .location = request_.location,
                                   .pool = pool_,
                                   .key = request_.key,
                                   .io_timeout = request_.io_timeout,
                                   .strand = strand_,
                                   .clock = *pool_.options().clock,
                                   .caller = request_.caller};
    uint64_t count = 0;
    S3RangedGetResult result = get_object_range(source, *this, request_.at, request_.length, count, yield);
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = std::move(result);
    done_ = true;
    piece_left_ = 0;
    changed_.notify_all();
  }

  // With mutex_ held: ends the coroutine's wait for the reader, if it waits
  // (a wake it does not need is harmless: it looks at the state again).
  void wake_get() {
    asio::post(strand_, [state = shared_from_this()] { state->wake_.cancel(); });
  }

  // The piece stays the reader's until it has taken all of it, or closes.
  std::error_code on_update(int64_t, const uint8_t* data, size_t size, asio::yield_context yield) override {
    std::unique_lock<std::mutex> lock(mutex_);
    handed_on_ += size;
    if (closing_) return drain_ ? std::error_code() : make_error_code(VR_CANCELED);
    piece_ = data;
    piece_left_ = size;
    changed_.notify_all();
    while (piece_left_ > 0 && !closing_) {
      lock.unlock();
      // The reader's wake is posted to this strand, so it cannot run
      // between the check above and the start of this wait.
      wake_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ignored;
      wake_.async_wait(yield[ignored]);
      lock.lock();
    }
    piece_left_ = 0;
    if (closing_ && !drain_) return make_error_code(VR_CANCELED);
    return {};
  }

  void on_last_modified(int64_t) override {}
  void on_stream(TcpStream* stream) override { stream_ = stream; }
  bool drain_locked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return drain_;
  }

  bool canceled() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return closing_ && !drain_;
  }

  AwsConnectionPool& pool_;
  const S3RangedReadRequest request_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer wake_;     // on strand_ alone
  TcpStream* stream_ = nullptr; // on strand_ alone: the GET's, while it holds one

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;           // guarded by mutex_
  bool done_ = false;              // guarded by mutex_
  bool closing_ = false;           // guarded by mutex_
  bool drain_ = false;             // guarded by mutex_
  const uint8_t* piece_ = nullptr; // guarded by mutex_
  size_t piece_left_ = 0;          // guarded by mutex_
  uint64_t handed_on_ = 0;         // guarded by mutex_: the bytes the GET delivered
  S3RangedGetResult result_;       // guarded by mutex_ until done_
};

S3RangedRead::S3RangedRead(AwsConnectionPool& pool, S3RangedReadRequest request)
    : state_(std::make_shared<S3RangedReadState>(pool, std::move(request))) {}

S3RangedRead::~S3RangedRead() { state_->close(); }

size_t S3RangedRead::read(uint8_t* buffer, size_t n) { return state_->read(buffer, n); }

const S3RangedGetResult& S3RangedRead::result() const { return state_->result(); }

} // namespace virel
