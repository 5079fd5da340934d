/*
 * Gives a blocking reader a buffered, seekable view of one S3 object. A read that finds too little
 * in the buffer starts an operation, a coroutine that fetches the missing bytes plus some
 * read-ahead and repeats failed GETs within a time window. The coroutine appends to the shared
 * buffer and wakes the reader once the bytes it lacked are there, or when the operation ends. One
 * mutex guards what the two sides share, and at most one operation runs at a time. Seeking out of
 * the buffer, or destroying the reader, first stops the operation and waits for it.
 */
#include "s3/s3_reader.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <limits>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/strand.hpp>

#include "common/errors.h"
#include "common/logging.h"
#include "s3/s3_ranged_get.h"
#include "s3/store_retry_status.h"

namespace virel {

namespace asio = boost::asio;

namespace {

constexpr size_t kCoroutineStack = 262'144;

} // namespace

// One read operation: what it fetches and how far it got. Written by
// start_read before the coroutine starts, then read by the coroutine alone
// (cancel_requested excepted).
struct S3ReadOperation {
  // Not owned: the state's destructor waits until the operation has ended, so the pointer holds
  // for as long as the coroutine uses it.
  S3ReaderState* state = nullptr;
  int64_t offset = 0;
  // The bytes the read still lacked when the operation began; the reader is not woken by arriving
  // data before they are in.
  uint64_t minimal = 0;
  // The distance from offset to the maximum read position, copied at the start, so a later change
  // of that position does not affect a running operation.
  std::optional<uint64_t> limit;
  // Counts over all GETs of the operation, not per GET.
  uint64_t received = 0;
  std::atomic<bool> cancel_requested{false};
  // The coroutine's strand: its timers and every I/O step of its GETs.
  asio::strand<asio::any_io_executor> strand;
  // The timer of a retry pause while one runs; used on the strand only, so
  // that a stop can end the pause instead of waiting for its end.
  ClockTimer* pause_timer = nullptr;

  S3ReadOperation(S3ReaderState* state, int64_t offset, uint64_t minimal, std::optional<uint64_t> limit,
                  asio::strand<asio::any_io_executor> strand)
      : state(state), offset(offset), minimal(minimal), limit(limit), strand(std::move(strand)) {}
};

// The state behind S3Reader, shared by the reader's thread and the coroutine. The buffer holds the
// object's bytes from position on, without gaps, and a running operation appends at its end; every
// change to position or buffer has to keep that true.
class S3ReaderState {
public:
  S3ReaderState(std::shared_ptr<S3StorageAccess> access, const S3Location& location, AwsConnectionPool& pool,
                std::string key, S3Reader::CancelCheck is_canceled, std::chrono::nanoseconds retry_delay,
                std::chrono::nanoseconds retry_window, asio::any_io_executor executor, S3ReaderOptions options)
      : access(std::move(access)),
        location(location),
        pool(pool),
        key(std::move(key)),
        is_canceled(std::move(is_canceled)),
        executor(std::move(executor)),
        retry_delay(retry_delay),
        retry_window(retry_window),
        options(options),
        clock(options.clock != nullptr ? *options.clock : system_clock()) {}

  // Blocks until the coroutine has reported its end, because the coroutine works on this object
  // through a plain reference.
  ~S3ReaderState() { stop_operation(); }

  ErrorOr<size_t> read_buffered(uint8_t* destination, uint64_t length);
  void seek(int64_t target);
  std::optional<int64_t> get_timestamp() {
    std::lock_guard<std::mutex> lock(mutex);
    return timestamp;
  }

  const std::shared_ptr<S3StorageAccess> access;
  const S3Location location;
  AwsConnectionPool& pool;
  const std::string key;
  const S3Reader::CancelCheck is_canceled;
  const asio::any_io_executor executor;
  const std::chrono::nanoseconds retry_delay;
  const std::chrono::nanoseconds retry_window;
  const S3ReaderOptions options;
  Clock& clock;

  std::optional<int64_t> max_read_position;

private:
  friend class S3ReadLoop;

  [[nodiscard]] std::error_code start_read(uint64_t length);
  // With mutex held: asks an operation in flight to stop and waits for it.
  void stop_operation_locked(std::unique_lock<std::mutex>& lock);
  void stop_operation() {
    std::unique_lock<std::mutex> lock(mutex);
    stop_operation_locked(lock);
  }

  [[nodiscard]] std::error_code append_buffered(const uint8_t* data, size_t size, uint64_t remaining);
  void on_read_complete(std::error_code result, bool at_end);
  void set_timestamp(int64_t value) {
    std::lock_guard<std::mutex> lock(mutex);
    timestamp = value;
  }
  // An empty check means never canceled. The coroutine calls this, so the check runs on the
  // executor's threads and not on the reader's.
  bool canceled() const { return is_canceled && is_canceled(); }

  // Guards the members below it.
  std::mutex mutex;
  // Notified when enough bytes have arrived and when an operation ends; both the read and the stop
  // wait on it, so each tests its own condition again.
  std::condition_variable wake;
  // Null when no operation is in flight; a new one is started only then.
  std::shared_ptr<S3ReadOperation> operation;
  std::optional<int64_t> timestamp;
  boost::beast::multi_buffer buffer;
  // The object offset of the buffer's first byte, which is the next one the reader gets.
  int64_t position = 0;
  // The object has no bytes past the end of the buffer; bytes still buffered can be read.
  bool eof = false;
  // The last operation's failure. Reads return it, even ahead of buffered bytes, until a seek out
  // of the buffer clears it.
  std::error_code error;
};

// The coroutine of one operation: read_loop, which repeats ranged GETs
// (s3/s3_ranged_get.h) and receives their bytes.
class S3ReadLoop final : private S3RangedGetReceiver {
public:
  S3ReadLoop(std::shared_ptr<S3ReadOperation> operation) : op_(std::move(operation)), state_(*op_->state) {}

  void run(asio::yield_context yield);

private:
  [[nodiscard]] std::error_code get_object_range(int64_t at, uint64_t length, uint64_t& count,
                                                 asio::yield_context yield);
  [[nodiscard]] std::error_code pause_until(Clock::SteadyTime retry_time, asio::yield_context yield);

  // The GET's bytes go into the buffer.
  [[nodiscard]] std::error_code on_update(int64_t at, const uint8_t* piece, size_t size,
                                          asio::yield_context yield) override;
  void on_last_modified(int64_t seconds) override { state_.set_timestamp(seconds); }
  bool canceled() const override { return state_.canceled(); }

  std::shared_ptr<S3ReadOperation> op_;
  S3ReaderState& state_;
};

// Blocks until length bytes are buffered or the object's end is known, so a short count means the
// end: with 30 bytes left, a read of 100 returns 30 and the next one 0. The conditions are tested
// anew after each wake, since an operation started for a smaller read may end before it has
// brought enough for this one.
ErrorOr<size_t> S3ReaderState::read_buffered(uint8_t* destination, uint64_t length) {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    if (error) return error;
    if (length <= buffer.size() || eof) break;
    if (operation) {
      wake.wait(lock);
      continue;
    }
    if (std::error_code started = start_read(length)) return started;
  }
  const size_t count = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
  asio::buffer_copy(asio::buffer(destination, count), buffer.data(), count);
  buffer.consume(count);
  position += static_cast<int64_t>(count);
  return count;
}

// Called with mutex held and fewer than length bytes buffered, so minimal is at least 1. With
// position 1000, 30 bytes buffered and length 100, it fetches from offset 1030 at least 70 bytes;
// a maximum read position of 1200 gives a limit of 170.
std::error_code S3ReaderState::start_read(uint64_t length) {
  const uint64_t buffered = buffer.size();
  const int64_t offset = position + static_cast<int64_t>(buffered);
  const uint64_t minimal = length - buffered;
  std::optional<uint64_t> limit;
  if (max_read_position) {
    // Reading exactly up to the maximum is allowed. The refusal is returned but not kept in error,
    // so a shorter read can still succeed.
    if (offset + static_cast<int64_t>(minimal) > *max_read_position) {
      log_error("attempted to read {} bytes from offset {} despite max read position being set to {}", minimal, offset,
                *max_read_position);
      return make_error_code(VR_INTERNAL_ERROR);
    }
    limit = static_cast<uint64_t>(*max_read_position - offset);
  }
  log_debug(
      "S3Reader - initiating read from S3 to buffer minimally {} bytes - {} bytes already buffered, reading "
      "minimally {} bytes at offset {}",
      length, buffered, minimal, offset);
  operation = std::make_shared<S3ReadOperation>(this, offset, minimal, limit, asio::make_strand(executor));
  std::shared_ptr<S3ReadOperation> started = operation;
  // The lambda holds its own reference, so the operation lives on after on_read_complete has reset
  // the member.
  asio::spawn(
      started->strand, [started](asio::yield_context yield) { S3ReadLoop(started).run(yield); },
      boost::coroutines::attributes(kCoroutineStack));
  return {};
}

void S3ReaderState::stop_operation_locked(std::unique_lock<std::mutex>& lock) {
  if (!operation) return;
  operation->cancel_requested.exchange(true);
  // Set before the post: a coroutine that has not begun its pause sees the
  // flag before it arms the timer, one that has is woken here.
  asio::post(operation->strand, [pausing = operation] {
    if (pausing->pause_timer != nullptr) pausing->pause_timer->cancel();
  });
  // The wait releases the mutex, which the coroutine needs in order to append a last piece and to
  // report its end.
  wake.wait(lock, [this] { return operation == nullptr; });
}

void S3ReaderState::seek(int64_t target) {
  log_debug("S3Reader - seek to {}", target);
  std::unique_lock<std::mutex> lock(mutex);
  // With position 100 and 50 bytes buffered, targets 100 to 150 just drop bytes from the front. A
  // running operation may go on, because the end of the buffer, where it appends, stays the same
  // offset.
  if (target >= position && target <= position + static_cast<int64_t>(buffer.size())) {
    buffer.consume(static_cast<size_t>(target - position));
  } else {
    // Must come before the resets: until it has ended, the old operation can still append bytes,
    // and its end sets eof and error.
    stop_operation_locked(lock);
    eof = false;
    error = {};
    buffer.consume(buffer.size());
  }
  position = target;
}

std::error_code S3ReaderState::append_buffered(const uint8_t* data, size_t size, uint64_t remaining) {
  std::lock_guard<std::mutex> lock(mutex);
  auto room = buffer.prepare(size);
  asio::buffer_copy(room, asio::buffer(data, size));
  buffer.commit(size);
  // Once the minimum is reached remaining stays 0, so every further piece wakes the reader too.
  // That serves a later read that waits on the read-ahead of the same operation.
  if (remaining == 0) wake.notify_all();
  return {};
}

// Ends the operation for both waiters: a read looks at eof, error and buffer again, and a stop
// sees operation gone. A stopped operation leaves VR_CANCELED in error, which seek then clears.
void S3ReaderState::on_read_complete(std::error_code result, bool at_end) {
  if (result) {
    log_debug("S3Reader - operation completed with error {}", result.message());
  } else {
    log_debug("S3Reader - operation completed successfully");
  }
  std::lock_guard<std::mutex> lock(mutex);
  operation.reset();
  eof = at_end && !result;
  error = result;
  wake.notify_all();
}

// Repeats GETs until the window is filled, the object ends, or a failure is final. at and window
// move on by what each GET delivered, so a repeat asks just for the rest.
void S3ReadLoop::run(asio::yield_context yield) {
  std::error_code result;
  bool at_end = false;
  {
    // With 70 bytes lacking, a read-ahead of 1000 and a limit of 170, the window is 170.
    uint64_t window = op_->minimal + state_.options.read_ahead;
    if (op_->limit) window = std::min(window, *op_->limit);
    int64_t at = op_->offset;
    bool immediate_retry = true;
    // A stale clock or expired credentials need one repeat at once; further
    // such replies count as failures, so a server that keeps sending them
    // cannot hold the operation for good.
    bool immediate_refresh = true;
    Clock& clock = state_.clock;
    // When the current run of failures began; a GET that delivered bytes before failing starts a
    // new run.
    std::optional<Clock::SteadyTime> failure_start;
    // From the first failure that waits, until the loop ends.
    std::optional<StoreRetryWait> waiting;
    for (;;) {
      const Clock::SteadyTime start = clock.steady_now();
      uint64_t count = 0;
      std::error_code failure = get_object_range(at, window, count, yield);
      if (failure == VR_ERROR_RETRY && immediate_refresh && count == 0) {
        immediate_refresh = false;
        continue;
      }
      const Clock::SteadyTime end = clock.steady_now();
      // Without the cap, the subtraction from window below would wrap around.
      if (count > window) {
        log_warning("S3Reader - S3 GET object API returned more bytes ({}) than requested ({})", count, window);
        count = window;
      }
      at += static_cast<int64_t>(count);
      window -= count;
      // A filled window counts as success even if the GET failed afterwards. A GET that succeeded
      // with part of the window left has met the object's end.
      if (!failure || window == 0) {
        at_end = window != 0;
        break;
      }
      if (failure == VR_CANCELED || failure == VR_FILE_DOES_NOT_EXIST) {
        result = failure;
        break;
      }
      // What the caller sees of a GET that kept asking for a repeat.
      if (failure == VR_ERROR_RETRY) failure = make_error_code(VR_DOWNLOAD_ERROR);
      if (op_->cancel_requested.load()) {
        result = make_error_code(VR_CANCELED);
        break;
      }
      if (count != 0 || !failure_start) failure_start = end;
      // The delay runs from the start of the failed GET, not from its end: with a delay of 2
      // seconds, a GET that failed after 3 is repeated without a pause.
      const Clock::SteadyTime retry_time =
          immediate_retry ? start : start + std::chrono::duration_cast<Clock::SteadyTime::duration>(state_.retry_delay);
      // Gives up when the next try would begin after the retry window. With a window of 10 seconds
      // and a run of failures that began at second 1, a try due at 11 is still made, one due at 12
      // is not.
      if (*failure_start + std::chrono::duration_cast<Clock::SteadyTime::duration>(state_.retry_window) < retry_time) {
        result = failure;
        break;
      }
      // The operation's first failure is repeated at once; later ones pause, even if bytes arrived
      // in between.
      if (immediate_retry) {
        immediate_retry = false;
        continue;
      }
      if (!waiting) waiting.emplace();
      waiting->retry_at(retry_time);
      if (std::error_code stopped = pause_until(retry_time, yield)) {
        result = stopped == VR_CANCELED ? stopped : failure;
        break;
      }
    }
  }
  // Stands after the block so that waiting is destroyed before the reader wakes. Nothing may touch
  // state_ after this call, since a destructor waiting for the operation can then go on.
  state_.on_read_complete(result, at_end);
}

// Sleeps in steps until retry_time. VR_CANCELED when the reader stops the
// operation (which ends the step at once), VR_DOWNLOAD_ERROR when the
// owner's check cancels or the timer fails (the loop then ends with the
// GET's own failure).
std::error_code S3ReadLoop::pause_until(Clock::SteadyTime retry_time, asio::yield_context yield) {
  Clock& clock = state_.clock;
  ClockTimer timer(clock, op_->strand);
  // Clears the pointer on every way out. Declared after timer, it is destroyed first, so a cancel
  // posted to the strand never finds a timer that is gone.
  struct Registration {
    S3ReadOperation& op;
    ~Registration() { op.pause_timer = nullptr; }
  } registration{*op_};
  op_->pause_timer = &timer;
  const auto step = std::chrono::duration_cast<Clock::SteadyTime::duration>(state_.options.pause_step);
  // The owner's check cannot wake the timer, so it is polled between steps: with a step of 100 ms
  // and 250 ms to go, the waits end at 100, 200 and 250.
  for (Clock::SteadyTime now = clock.steady_now(); now < retry_time; now = clock.steady_now()) {
    if (state_.canceled()) return make_error_code(VR_DOWNLOAD_ERROR);
    if (op_->cancel_requested.load()) return make_error_code(VR_CANCELED);
    timer.expires_at(std::min(now + step, retry_time));
    boost::system::error_code ec;
    timer.async_wait(yield[ec]);
    // Tested before ec, because a stop cancels the timer and so may set ec as well; it must be
    // reported as VR_CANCELED.
    if (op_->cancel_requested.load()) return make_error_code(VR_CANCELED);
    if (ec) return make_error_code(VR_DOWNLOAD_ERROR);
  }
  return {};
}

// Returns VR_CANCELED to the GET after a stop, without keeping the piece. Otherwise, with a
// minimum of 70, pieces of 40 and 50 bytes leave 30 and then 0 remaining, and the second one wakes
// the reader.
std::error_code S3ReadLoop::on_update(int64_t, const uint8_t* piece, size_t size, asio::yield_context) {
  if (op_->cancel_requested.load()) {
    log_debug("S3Reader - canceling S3 read on update");
    return make_error_code(VR_CANCELED);
  }
  op_->received += size;
  const uint64_t remaining = op_->received < op_->minimal ? op_->minimal - op_->received : 0;
  return state_.append_buffered(piece, size, remaining);
}

std::error_code S3ReadLoop::get_object_range(int64_t at, uint64_t length, uint64_t& count, asio::yield_context yield) {
  const S3RangedGetSource source{.access = *state_.access,
                                 .location = state_.location,
                                 .pool = state_.pool,
                                 .key = state_.key,
                                 .io_timeout = state_.options.io_timeout,
                                 .strand = op_->strand,
                                 .clock = state_.clock};
  // The qualifier is needed: the member of the same name hides the free function.
  return virel::get_object_range(source, *this, at, length, count, std::move(yield)).code;
}

S3Reader::S3Reader(std::shared_ptr<S3StorageAccess> access, const S3Location& location, AwsConnectionPool& pool,
                   std::string key, CancelCheck is_canceled, std::chrono::nanoseconds retry_delay,
                   std::chrono::nanoseconds retry_window, asio::any_io_executor executor, S3ReaderOptions options)
    : state_(std::make_unique<S3ReaderState>(std::move(access), location, pool, std::move(key), std::move(is_canceled),
                                             retry_delay, retry_window, std::move(executor), options)) {}

// Destroying the state waits for a running operation, so this can block and must not occupy a
// thread the coroutine needs to finish.
S3Reader::~S3Reader() = default;

void S3Reader::set_max_read_position(uint64_t limit) {
  // Offsets are signed here, so a larger limit is cut to the greatest int64_t instead of turning
  // negative.
  state_->max_read_position = static_cast<int64_t>(std::min<uint64_t>(limit, std::numeric_limits<int64_t>::max()));
}

// Sends no request itself, though it may wait for an operation to stop; a target past the object's
// end shows up at the next read.
ErrorOr<uint64_t> S3Reader::do_seek(int64_t target) {
  state_->seek(target);
  return static_cast<uint64_t>(target);
}

ErrorOr<size_t> S3Reader::do_read(uint8_t* buffer, uint64_t count) { return state_->read_buffered(buffer, count); }

// Empty until a GET has reported the object's modification time.
std::optional<int64_t> S3Reader::timestamp() { return state_->get_timestamp(); }

} // namespace virel
