#include "s3/s3_reader.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "common/errors.h"
#include "common/logging.h"
#include "s3/aws_connection_wrapper.h"
#include "s3/request_signing.h"
#include "s3/s3_log_masking.h"

namespace virel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

constexpr size_t kPieceSize = 102'400;
constexpr size_t kReadBufferSize = 65'536;
constexpr uint32_t kHeaderLimit = 8'192;
// Error replies are small XML documents; a larger body is not kept whole.
constexpr uint64_t kErrorBodyLimit = 8'388'608;
constexpr size_t kCoroutineStack = 262'144;

using Clock = std::chrono::steady_clock;
using Request = http::request<http::empty_body>;

// "bytes first-last/total" of a 206 reply; total is empty for "*".
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  std::optional<uint64_t> total;
};

bool parse_decimal(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

std::optional<ContentRange> parse_content_range(std::string_view text) {
  constexpr std::string_view kUnit = "bytes ";
  if (text.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  text.remove_prefix(kUnit.size());
  const size_t dash = text.find('-');
  const size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  ContentRange range;
  if (!parse_decimal(text.substr(0, dash), range.first)) return std::nullopt;
  if (!parse_decimal(text.substr(dash + 1, slash - dash - 1), range.last)) return std::nullopt;
  if (range.last < range.first) return std::nullopt;
  const std::string_view total = text.substr(slash + 1);
  if (total != "*") {
    uint64_t value = 0;
    if (!parse_decimal(total, value) || value <= range.last) return std::nullopt;
    range.total = value;
  }
  return range;
}

} // namespace

std::optional<int64_t> parse_http_date(const std::string& text) {
  struct tm broken {};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &broken);
  if (end == nullptr) return std::nullopt;
  const time_t seconds = ::timegm(&broken);
  if (seconds == static_cast<time_t>(-1) && !(broken.tm_year == 69 && broken.tm_mday == 31)) return std::nullopt;
  return static_cast<int64_t>(seconds);
}

namespace {

// Puts the socket into non-blocking mode for synchronous reads that must
// not wait, and back when the scope ends: other leases read blocking.
class NonBlockingScope {
public:
  explicit NonBlockingScope(TcpStream& tcp) : tcp_(tcp) {
    boost::system::error_code ignored;
    tcp_.socket().non_blocking(true, ignored);
  }
  ~NonBlockingScope() {
    boost::system::error_code ignored;
    tcp_.socket().non_blocking(false, ignored);
  }
  NonBlockingScope(const NonBlockingScope&) = delete;
  NonBlockingScope& operator=(const NonBlockingScope&) = delete;

private:
  TcpStream& tcp_;
};

// Cancels the socket of a body read that makes no progress for limit. It
// runs on the operation's strand, as the reads do, so it never meets one
// half-done.
class BodyWatchdog {
public:
  BodyWatchdog(const asio::strand<asio::any_io_executor>& strand, AwsConnection connection, Clock::duration limit)
      : state_(std::make_shared<State>(strand, std::move(connection), limit)) {
    arm(state_, state_->last + limit);
  }
  ~BodyWatchdog() {
    state_->stopped = true;
    state_->timer.cancel();
  }
  BodyWatchdog(const BodyWatchdog&) = delete;
  BodyWatchdog& operator=(const BodyWatchdog&) = delete;

  void progress() { state_->last = Clock::now(); }
  bool fired() const { return state_->fired; }

private:
  struct State {
    State(const asio::strand<asio::any_io_executor>& strand, AwsConnection connection, Clock::duration limit)
        : timer(strand), connection(std::move(connection)), limit(limit) {}
    asio::steady_timer timer;
    AwsConnection connection;
    Clock::duration limit;
    Clock::time_point last = Clock::now();
    bool stopped = false;
    bool fired = false;
  };

  static void arm(const std::shared_ptr<State>& state, Clock::time_point at) {
    state->timer.expires_at(at);
    state->timer.async_wait([state](const boost::system::error_code& ec) {
      if (ec || state->stopped) return;
      const Clock::time_point due = state->last + state->limit;
      if (Clock::now() < due) return arm(state, due);
      state->fired = true;
      boost::system::error_code ignored;
      beast::get_lowest_layer(*state->connection).socket().cancel(ignored);
    });
  }

  std::shared_ptr<State> state_;
};

} // namespace

// One read operation: what it fetches and how far it got. Written by
// start_read before the coroutine starts, then read by the coroutine alone
// (cancel_requested excepted).
struct S3ReadOperation {
  S3ReaderState* state = nullptr;
  int64_t offset = 0;
  uint64_t minimal = 0;
  std::optional<uint64_t> limit;
  uint64_t received = 0;
  std::atomic<bool> cancel_requested{false};
  // The coroutine's strand: its timers and every I/O step of its GETs.
  asio::strand<asio::any_io_executor> strand;

  S3ReadOperation(S3ReaderState* state, int64_t offset, uint64_t minimal, std::optional<uint64_t> limit,
                  asio::strand<asio::any_io_executor> strand)
      : state(state), offset(offset), minimal(minimal), limit(limit), strand(std::move(strand)) {}
};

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
        options(options) {}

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

  std::optional<int64_t> max_read_position;

private:
  friend class S3ReadLoop;

  std::error_code start_read(uint64_t length);
  // With mutex held: asks an operation in flight to stop and waits for it.
  void stop_operation_locked(std::unique_lock<std::mutex>& lock);
  void stop_operation() {
    std::unique_lock<std::mutex> lock(mutex);
    stop_operation_locked(lock);
  }

  std::error_code append_buffered(const uint8_t* data, size_t size, uint64_t remaining);
  void on_read_complete(std::error_code result, bool at_end);
  void set_timestamp(int64_t value) {
    std::lock_guard<std::mutex> lock(mutex);
    timestamp = value;
  }
  bool canceled() const { return is_canceled && is_canceled(); }

  std::mutex mutex;
  std::condition_variable wake;
  std::shared_ptr<S3ReadOperation> operation;
  std::optional<int64_t> timestamp;
  beast::multi_buffer buffer;
  int64_t position = 0;
  bool eof = false;
  std::error_code error;
};

// The coroutine of one operation: read_loop and its GETs.
class S3ReadLoop {
public:
  S3ReadLoop(std::shared_ptr<S3ReadOperation> operation) : op_(std::move(operation)), state_(*op_->state) {}

  void run(asio::yield_context yield);

private:
  std::error_code get_object_range(int64_t at, uint64_t length, uint64_t& count, asio::yield_context yield);
  std::error_code on_update(int64_t at, const uint8_t* piece, size_t size);
  std::error_code pause_until(Clock::time_point retry_time, asio::yield_context yield);

  std::shared_ptr<S3ReadOperation> op_;
  S3ReaderState& state_;
};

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

std::error_code S3ReaderState::start_read(uint64_t length) {
  const uint64_t buffered = buffer.size();
  const int64_t offset = position + static_cast<int64_t>(buffered);
  const uint64_t minimal = length - buffered;
  std::optional<uint64_t> limit;
  if (max_read_position) {
    if (offset + static_cast<int64_t>(minimal) > *max_read_position) {
      log_error("attempted to read {} bytes from offset {} despite max read position being set to {}", minimal,
                offset, *max_read_position);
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
  asio::spawn(
      started->strand, [started](asio::yield_context yield) { S3ReadLoop(started).run(yield); },
      boost::coroutines::attributes(kCoroutineStack));
  return {};
}

void S3ReaderState::stop_operation_locked(std::unique_lock<std::mutex>& lock) {
  if (!operation) return;
  operation->cancel_requested.exchange(true);
  wake.wait(lock, [this] { return operation == nullptr; });
}

void S3ReaderState::seek(int64_t target) {
  log_debug("S3Reader - seek to {}", target);
  std::unique_lock<std::mutex> lock(mutex);
  if (target >= position && target <= position + static_cast<int64_t>(buffer.size())) {
    buffer.consume(static_cast<size_t>(target - position));
  } else {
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
  if (remaining == 0) wake.notify_all();
  return {};
}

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

void S3ReadLoop::run(asio::yield_context yield) {
  std::error_code result;
  bool at_end = false;
  {
    uint64_t window = op_->minimal + state_.options.read_ahead;
    if (op_->limit) window = std::min(window, *op_->limit);
    int64_t at = op_->offset;
    bool immediate_retry = true;
    // A stale clock or expired credentials need one repeat at once; further
    // such replies count as failures, so a server that keeps sending them
    // cannot hold the operation for good.
    bool immediate_refresh = true;
    std::optional<Clock::time_point> failure_start;
    for (;;) {
      const Clock::time_point start = Clock::now();
      uint64_t count = 0;
      std::error_code failure = get_object_range(at, window, count, yield);
      if (failure == VR_ERROR_RETRY && immediate_refresh && count == 0) {
        immediate_refresh = false;
        continue;
      }
      const Clock::time_point end = Clock::now();
      if (count > window) {
        log_warning("S3Reader - S3 GET object API returned more bytes ({}) than requested ({})", count, window);
        count = window;
      }
      at += static_cast<int64_t>(count);
      window -= count;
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
      const Clock::time_point retry_time =
          immediate_retry ? start : start + std::chrono::duration_cast<Clock::duration>(state_.retry_delay);
      if (*failure_start + std::chrono::duration_cast<Clock::duration>(state_.retry_window) < retry_time) {
        result = failure;
        break;
      }
      if (immediate_retry) {
        immediate_retry = false;
        continue;
      }
      if (std::error_code stopped = pause_until(retry_time, yield)) {
        result = stopped == VR_CANCELED ? stopped : failure;
        break;
      }
    }
  }
  state_.on_read_complete(result, at_end);
}

// Sleeps in steps until retry_time. VR_CANCELED when the reader stops the
// operation, VR_DOWNLOAD_ERROR when the owner's check cancels or the timer
// fails (the loop then ends with the GET's own failure).
std::error_code S3ReadLoop::pause_until(Clock::time_point retry_time, asio::yield_context yield) {
  asio::steady_timer timer(op_->strand);
  const auto step = std::chrono::duration_cast<Clock::duration>(state_.options.pause_step);
  for (Clock::time_point now = Clock::now(); now < retry_time; now = Clock::now()) {
    if (state_.canceled()) return make_error_code(VR_DOWNLOAD_ERROR);
    if (op_->cancel_requested.load()) return make_error_code(VR_CANCELED);
    timer.expires_at(std::min(now + step, retry_time));
    boost::system::error_code ec;
    timer.async_wait(yield[ec]);
    if (ec) return make_error_code(VR_DOWNLOAD_ERROR);
  }
  return {};
}

std::error_code S3ReadLoop::on_update(int64_t at, const uint8_t* piece, size_t size) {
  (void)at;
  if (op_->cancel_requested.load()) {
    log_debug("S3Reader - canceling S3 read on update");
    return make_error_code(VR_CANCELED);
  }
  op_->received += size;
  const uint64_t remaining = op_->received < op_->minimal ? op_->minimal - op_->received : 0;
  return state_.append_buffered(piece, size, remaining);
}

std::error_code S3ReadLoop::get_object_range(int64_t at, uint64_t length, uint64_t& count,
                                             asio::yield_context yield) {
  count = 0;
  if (length == 0) return {};
  const auto io_timeout = std::chrono::duration_cast<Clock::duration>(state_.options.io_timeout);
  try {
    const std::string host = state_.access->endpoint_host(state_.location);
    Request request{http::verb::get, state_.access->request_target(state_.location, "/" + state_.key), 11};
    request.set(http::field::host, host);
    request.set(http::field::user_agent, kS3UserAgent);
    const uint64_t last = static_cast<uint64_t>(at) + length - 1;
    request.set(http::field::range, "bytes=" + std::to_string(at) + "-" + std::to_string(last));
    request.keep_alive(true);
    request.set("x-amz-content-sha256", kEmptyPayloadHash);

    CredentialsProvider* credentials_provider = state_.access->credentials_provider();
    const AwsCredentials credentials = credentials_provider->get_credentials(state_.location.bucket);
    AwsConnectionWrapper lease(state_.pool, host, [] {}, yield);
    sign_request_v4(request, kEmptyPayloadHash, state_.location.region, "s3", credentials);

    HttpsStream& stream = *lease.connection();
    TcpStream& tcp = beast::get_lowest_layer(stream);

    beast::error_code ec;
    tcp.expires_after(io_timeout);
    http::async_write(stream, request, yield[ec]);
    if (ec) {
      log_error("S3Reader - error sending request <{}>", ec.message());
      lease.discard();
      return make_error_code(VR_DOWNLOAD_ERROR);
    }

    // Room for whole TLS records: the parser reads no more than the free
    // space of this buffer at a time, and a small one costs a pass through
    // every layer per few hundred bytes.
    beast::flat_buffer read_buffer;
    read_buffer.reserve(kReadBufferSize);
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    // Not boost::none: Boost 1.74 compares a length with an empty limit as
    // greater and fails every body.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    tcp.expires_after(io_timeout);
    http::async_read_header(stream, read_buffer, parser, yield[ec]);
    if (ec) {
      log_error("S3Reader - error reading response header <{}>", ec.message());
      lease.discard();
      return make_error_code(VR_DOWNLOAD_ERROR);
    }
    if (!parser.get().keep_alive()) lease.discard();
    const unsigned status = parser.get().result_int();

    if (status < 200 || status > 299) {
      if (status == 416) {
        log_debug("S3Reader - received `range not satisfiable`, interpreting as EOF");
        tcp.expires_never();
        lease.discard();
        return {};
      }
      http::response_parser<http::string_body> error_parser(std::move(parser));
      error_parser.body_limit(kErrorBodyLimit);
      tcp.expires_after(io_timeout);
      http::async_read(stream, read_buffer, error_parser, yield[ec]);
      if (ec) {
        log_error("S3Reader - failed to read error response body: {}", ec.message());
        lease.discard();
        return make_error_code(VR_DOWNLOAD_ERROR);
      }
      tcp.expires_never();
      const std::string& body = error_parser.get().body();
      if (status == 400 && body.find("<Code>ExpiredToken</Code>") != std::string::npos) {
        log_error("expired access key for AWS request {}, {}", status, mask_s3_log_text(body, &credentials));
        credentials_provider->invalidate(credentials.access_key_id);
        return make_error_code(VR_ERROR_RETRY);
      }
      if (status == 403 && body.find("<Code>RequestTimeTooSkewed</Code>") != std::string::npos) {
        set_server_time_offset(body, static_cast<int64_t>(std::time(nullptr)));
        return make_error_code(VR_ERROR_RETRY);
      }
      if (status == 404 && body.find("<Code>NoSuchKey</Code>") != std::string::npos) {
        log_error("no such key for AWS request {}, {}", status, mask_s3_log_text(body, &credentials));
        return make_error_code(VR_FILE_DOES_NOT_EXIST);
      }
      log_debug("S3Reader - received failure HTTP status {}\nRequest (w/o body): {}\nResponse: {}", status,
                format_request_for_log(request), format_response_for_log(error_parser.get(), &credentials));
      return make_error_code(VR_DOWNLOAD_ERROR);
    }

    if (const auto modified = parser.get().find(http::field::last_modified); modified != parser.get().end()) {
      const std::string value(modified->value());
      if (const std::optional<int64_t> seconds = parse_http_date(value)) {
        state_.set_timestamp(*seconds);
      } else {
        log_warning("failed to process Last-Modified timestamp: {}", value);
      }
    }

    // Only bytes that start at `at` may go into the buffer: a 206 must say
    // so, and a 200 (a server that ignored Range) is the whole object, usable
    // only from offset 0. Bytes past the window are never delivered.
    uint64_t expected = length;
    bool short_range_ends_object = true;
    if (status == 206) {
      const auto field = parser.get().find(http::field::content_range);
      const std::optional<ContentRange> range =
          field == parser.get().end() ? std::nullopt
                                     : parse_content_range({field->value().data(), field->value().size()});
      if (!range || range->first != static_cast<uint64_t>(at)) {
        log_error("S3Reader - partial content for offset {} does not start there: Content-Range <{}>", at,
                  field == parser.get().end() ? std::string() : std::string(field->value()));
        lease.discard();
        return make_error_code(VR_DOWNLOAD_ERROR);
      }
      expected = std::min(length, range->last - range->first + 1);
      // A shorter range than asked ends the object only when it reaches the
      // object's last byte.
      short_range_ends_object = !range->total || range->last + 1 == *range->total;
    } else if (status == 200) {
      if (at != 0) {
        log_error("S3Reader - server ignored the range request for offset {} (status 200)", at);
        lease.discard();
        return make_error_code(VR_DOWNLOAD_ERROR);
      }
      if (const auto size = parser.content_length()) expected = std::min(length, *size);
    } else {
      log_error("S3Reader - unexpected status {} for a ranged GET", status);
      lease.discard();
      return make_error_code(VR_DOWNLOAD_ERROR);
    }

    // One watchdog for the whole body instead of the stream's expiry: that
    // would arm and cancel a timer for every TLS record.
    tcp.expires_never();
    BodyWatchdog watchdog(op_->strand, lease.connection(), io_timeout);
    // A body of known length is read straight into the piece; a chunked one
    // (no object storage sends one for a GET) goes through the parser.
    NonBlockingScope non_blocking(tcp);
    const boost::optional<uint64_t> declared = parser.content_length();
    const bool direct = declared.has_value() && !parser.chunked();
    uint64_t body_left = declared.value_or(0);
    std::unique_ptr<uint8_t[]> piece(new uint8_t[kPieceSize]);
    size_t filled = 0;
    bool body_done = false;  // the whole message is read
    // Hands the filled part of the piece on, cut to what was asked for.
    auto flush = [&]() -> std::error_code {
      const size_t usable = static_cast<size_t>(std::min<uint64_t>(filled, expected - count));
      filled = 0;
      if (usable == 0) return {};
      if (std::error_code update = on_update(at + static_cast<int64_t>(count), piece.get(), usable)) return update;
      count += usable;
      return {};
    };
    for (;;) {
      body_done = direct ? body_left == 0 : parser.is_done();
      if (filled == kPieceSize || count + filled >= expected || body_done) {
        if (std::error_code update = flush()) {
          lease.discard();
          return update;
        }
      }
      if (body_done) break;
      if (count == expected) {
        // Everything asked for is here; the rest of the body is not read.
        lease.discard();
        break;
      }
      if (filled == 0 && state_.canceled()) {
        lease.discard();
        return make_error_code(VR_CANCELED);
      }
      size_t placed = 0;
      if (direct) {
        const size_t room = static_cast<size_t>(std::min<uint64_t>(kPieceSize - filled, body_left));
        if (read_buffer.size() > 0) {
          // Body bytes that came with the header.
          placed = asio::buffer_copy(asio::buffer(piece.get() + filled, room), read_buffer.data());
          read_buffer.consume(placed);
        } else {
          // What the socket holds already is taken without a round through
          // the I/O threads: on a busy pool every completion wakes a thread.
          placed = stream.read_some(asio::buffer(piece.get() + filled, room), ec);
          if (ec == asio::error::would_block) {
            ec = {};
            placed = stream.async_read_some(asio::buffer(piece.get() + filled, room), yield[ec]);
          }
        }
        body_left -= placed;
      } else {
        parser.get().body().data = piece.get() + filled;
        parser.get().body().size = kPieceSize - filled;
        http::async_read_some(stream, read_buffer, parser, yield[ec]);
        placed = (kPieceSize - filled) - parser.get().body().size;
        if (ec == http::error::need_buffer) ec = {};
      }
      filled += placed;
      if (placed > 0) watchdog.progress();
      if (ec) {
        // Also a TLS stream that ended without its close, or cleanly before
        // the declared length: never an end of the object.
        if (std::error_code update = flush()) {
          lease.discard();
          return update;
        }
        const beast::error_code shown = watchdog.fired() ? beast::error_code(beast::error::timeout) : ec;
        log_error("S3Reader - error reading response data <{}>", shown.message());
        lease.discard();
        return make_error_code(VR_DOWNLOAD_ERROR);
      }
    }
    if (count < expected || (count < length && !short_range_ends_object)) {
      log_error("S3Reader - response for offset {} ended after {} of {} bytes", at, count, expected);
      lease.discard();
      return make_error_code(VR_DOWNLOAD_ERROR);
    }
    return {};
  } catch (const std::exception& exception) {
    log_error("exception in S3Reader: {}", exception.what());
    return make_error_code(VR_DOWNLOAD_ERROR);
  }
}

S3Reader::S3Reader(std::shared_ptr<S3StorageAccess> access, const S3Location& location, AwsConnectionPool& pool,
                   std::string key, CancelCheck is_canceled, std::chrono::nanoseconds retry_delay,
                   std::chrono::nanoseconds retry_window, asio::any_io_executor executor, S3ReaderOptions options)
    : state_(std::make_unique<S3ReaderState>(std::move(access), location, pool, std::move(key),
                                             std::move(is_canceled), retry_delay, retry_window, std::move(executor),
                                             options)) {}

S3Reader::~S3Reader() = default;

void S3Reader::set_max_read_position(uint64_t limit) {
  state_->max_read_position = static_cast<int64_t>(std::min<uint64_t>(limit, std::numeric_limits<int64_t>::max()));
}

ErrorOr<uint64_t> S3Reader::do_seek(int64_t target) {
  state_->seek(target);
  return static_cast<uint64_t>(target);
}

ErrorOr<size_t> S3Reader::do_read(uint8_t* buffer, uint64_t count) { return state_->read_buffered(buffer, count); }

std::optional<int64_t> S3Reader::timestamp() { return state_->get_timestamp(); }

} // namespace virel
