#include "s3/s3_ranged_get.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "common/errors.h"
#include "common/logging.h"
#include "common/time_text.h"
#include "s3/aws_connection_wrapper.h"
#include "s3/request_signing.h"
#include "s3/s3_error_reply.h"
#include "s3/s3_ranged_get_parts.h"
#include "s3/s3_log_masking.h"
#include "s3/s3_reader.h"

namespace virel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

constexpr size_t kPieceSize = 102'400;
constexpr size_t kReadBufferSize = 65'536;
// Error replies are small XML documents; a larger body is not kept whole,
// and the block source logs no more than its start.
constexpr uint64_t kErrorBodyLimit = 8'388'608;
constexpr size_t kErrorTextLength = 4096;

using Request = RangedGetRequest;
using HeaderParser = RangedGetReplyParser;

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
// runs on the GET's strand, as the reads do, so it never meets one
// half-done. While held (the receiver waits for its consumer) it does not
// fire; progress ends a hold.
class BodyWatchdog {
public:
  BodyWatchdog(Clock& clock, const asio::strand<asio::any_io_executor>& strand, AwsConnection connection,
               Clock::Duration limit)
      : state_(std::make_shared<State>(clock, strand, std::move(connection), limit)) {
    arm(state_, state_->last + limit);
  }
  ~BodyWatchdog() {
    state_->stopped = true;
    state_->timer.cancel();
  }
  BodyWatchdog(const BodyWatchdog&) = delete;
  BodyWatchdog& operator=(const BodyWatchdog&) = delete;

  void hold() { state_->held = true; }
  void progress() {
    state_->held = false;
    state_->last = state_->clock.steady_now();
  }
  bool fired() const { return state_->fired; }

private:
  struct State {
    State(Clock& clock, const asio::strand<asio::any_io_executor>& strand, AwsConnection connection,
          Clock::Duration limit)
        : clock(clock), timer(clock, strand), connection(std::move(connection)), limit(limit) {}
    Clock& clock;
    ClockTimer timer;
    AwsConnection connection;
    Clock::Duration limit;
    Clock::SteadyTime last = clock.steady_now();
    bool held = false;
    bool stopped = false;
    bool fired = false;
  };

  static void arm(const std::shared_ptr<State>& state, Clock::SteadyTime at) {
    state->timer.expires_at(at);
    state->timer.async_wait([state](const boost::system::error_code& ec) {
      if (ec || state->stopped) return;
      const Clock::SteadyTime now = state->clock.steady_now();
      if (state->held) return arm(state, now + state->limit);
      const Clock::SteadyTime due = state->last + state->limit;
      if (now < due) return arm(state, due);
      state->fired = true;
      boost::system::error_code ignored;
      beast::get_lowest_layer(*state->connection).socket().cancel(ignored);
    });
  }

  std::shared_ptr<State> state_;
};

// The body bytes read but not yet handed on.
struct Piece {
  std::unique_ptr<uint8_t[]> bytes{new uint8_t[kPieceSize]};
  size_t filled = 0;

  uint8_t* free_space() { return bytes.get() + filled; }
  size_t room() const { return kPieceSize - filled; }
};

// One GET, its steps in the order run takes them. The lease lives as long
// as the object: destroyed while an exception unwinds, it closes its
// connection instead of returning it. Where the two callers word a step
// differently, both wordings stand side by side.
class RangedGet {
public:
  RangedGet(const S3RangedGetSource& source, S3RangedGetReceiver& receiver, int64_t at, std::optional<uint64_t> length,
            uint64_t& count, asio::yield_context yield)
      : source_(source),
        receiver_(receiver),
        at_(at),
        length_(length),
        count_(count),
        yield_(std::move(yield)),
        io_timeout_(std::chrono::duration_cast<Clock::SteadyTime::duration>(source.io_timeout)) {}
  ~RangedGet() {
    if (lease_) receiver_.on_stream(nullptr);
  }
  RangedGet(const RangedGet&) = delete;
  RangedGet& operator=(const RangedGet&) = delete;

  [[nodiscard]] S3RangedGetResult run() {
    Request request = build_request();
    if (std::optional<S3RangedGetResult> failed = send(request)) return *failed;
    if (std::optional<S3RangedGetResult> failed = read_header()) return *failed;
    if (!parser_.get().keep_alive()) {
      log_trace("AWS keep-alive not set in S3 source response for {}, not reusing conection", source_.key);
      lease_->discard();
    }
    const unsigned status = parser_.get().result_int();
    if (is_error_reply(status)) return on_error_reply(status, request);
    note_last_modified();
    const std::optional<RangedReplyWindow> window = accepted_window(status);
    if (!window) return failure(S3RangedGetFault::range, VR_DOWNLOAD_ERROR, refusal_);
    return stream_body(*window);
  }

private:
  HttpsStream& stream() { return *lease_->connection(); }
  TcpStream& tcp() { return beast::get_lowest_layer(stream()); }
  bool block_source() const { return source_.caller == S3ReplyCaller::block_source; }
  const std::string& key() const { return source_.key; }

  // Ends the GET with a failure whose text was logged; the connection is
  // not reused.
  [[nodiscard]] S3RangedGetResult failure(S3RangedGetFault fault, VrError code, std::string text,
                                          boost::system::error_code network = {}) {
    if (lease_) lease_->discard();
    S3RangedGetResult result;
    result.code = make_error_code(code);
    result.fault = fault;
    result.network = network;
    result.text = std::move(text);
    return result;
  }

  // A network step before the body that failed, logged in its caller's
  // words ("get object {} error sending request <{}>", "S3Reader - error
  // sending request <{}>").
  [[nodiscard]] S3RangedGetResult step_failed(S3RangedGetFault fault, std::string_view step,
                                              const beast::error_code& ec) {
    if (receiver_.canceled()) return failure(S3RangedGetFault::canceled, VR_CANCELED, "", ec);
    std::string text = block_source() ? fmt::format("get object {} {} <{}>", key(), step, ec.message())
                                      : fmt::format("S3Reader - {} <{}>", step, ec.message());
    log_error("{}", text);
    return failure(fault, VR_DOWNLOAD_ERROR, std::move(text), ec);
  }

  Request build_request() const {
    std::optional<std::pair<uint64_t, uint64_t>> range;
    if (length_) range.emplace(static_cast<uint64_t>(at_), static_cast<uint64_t>(at_) + *length_ - 1);
    return make_ranged_get_request(source_.access, source_.location, source_.key, range);
  }

  // One fetch of the credentials signs the request and names the key that
  // an ExpiredToken reply invalidates.
  [[nodiscard]] std::optional<S3RangedGetResult> send(Request& request) {
    log_trace("get object {} from bucket {} {} ", key(), source_.location.bucket, source_.location.region);
    credentials_ = source_.access.credentials_provider()->get_credentials(source_.location.bucket);
    lease_.emplace(
        source_.pool, std::string(request[http::field::host]), [] {}, yield_);
    receiver_.on_stream(&tcp());
    sign_request_v4(request, kEmptyPayloadHash, source_.location.region, "s3", credentials_);
    beast::error_code ec;
    tcp().expires_after(io_timeout_);
    http::async_write(stream(), request, yield_[ec]);
    if (!ec) return std::nullopt;
    return step_failed(S3RangedGetFault::send, "error sending request", ec);
  }

  [[nodiscard]] std::optional<S3RangedGetResult> read_header() {
    // Room for whole TLS records: the parser reads no more than the free
    // space of this buffer at a time, and a small one costs a pass through
    // every layer per few hundred bytes.
    read_buffer_.reserve(kReadBufferSize);
    limit_ranged_get_reply(parser_);
    beast::error_code ec;
    tcp().expires_after(io_timeout_);
    http::async_read_header(stream(), read_buffer_, parser_, yield_[ec]);
    if (!ec) return std::nullopt;
    return step_failed(S3RangedGetFault::header, "error reading response header", ec);
  }

  // The object reader takes any 2xx to the range checks; the block source
  // only a 200, or a 206 to a ranged GET.
  bool is_error_reply(unsigned status) const {
    if (block_source()) return !(status == 200 || (status == 206 && length_));
    return status < 200 || status > 299;
  }

  // A refused reply, read to its end so that the connection can serve the
  // next GET.
  [[nodiscard]] S3RangedGetResult on_error_reply(unsigned status, const Request& request) {
    if (status == 416 && !block_source()) {
      log_debug("S3Reader - received `range not satisfiable`, interpreting as EOF");
      tcp().expires_never();
      lease_->discard();
      return {};
    }
    if (block_source() && status != 206) log_error("get object {} http return code : {}", key(), status);
    const bool bodiless = parser_.is_done();
    http::response_parser<http::string_body> error_parser(std::move(parser_));
    error_parser.body_limit(kErrorBodyLimit);
    if (bodiless) {
      if (block_source()) log_error("body of response is empty for {}", key());
    } else {
      beast::error_code ec;
      tcp().expires_after(io_timeout_);
      http::async_read(stream(), read_buffer_, error_parser, yield_[ec]);
      if (ec && !block_source()) {
        log_error("S3Reader - failed to read error response body: {}", ec.message());
        return failure(S3RangedGetFault::error_reply, VR_DOWNLOAD_ERROR, "", ec);
      }
      if (ec) {
        // What arrived is classified all the same.
        log_error("object {} error reading body: {}", key(), ec.message());
        lease_->discard();
      }
    }
    tcp().expires_never();
    const std::string& body = error_parser.get().body();
    const std::string masked = mask_s3_log_text(body, &credentials_);
    if (block_source() && !body.empty()) {
      log_error("get object {} got error code {} on s3source response: {}", key(), status,
                masked.substr(0, kErrorTextLength));
    }
    S3RangedGetResult result;
    result.code = make_error_code(VR_DOWNLOAD_ERROR);
    result.fault = S3RangedGetFault::error_reply;
    result.reply = classify_s3_error_reply(source_.caller, status, body);
    const std::string& bucket = source_.location.bucket;
    const std::string& region = source_.location.region;
    switch (result.reply) {
      case S3ErrorReply::expired_token:
        source_.access.credentials_provider()->invalidate(credentials_.access_key_id);
        result.code = make_error_code(VR_ERROR_RETRY);
        result.access_key_id = credentials_.access_key_id;
        if (block_source()) {
          result.text = fmt::format("get object {} expired access key for aws request {}", key(), status);
          log_error("{}, {}", result.text, masked);
        } else {
          log_error("expired access key for AWS request {}, {}", status, masked);
        }
        break;
      case S3ErrorReply::time_too_skewed:
        set_server_time_offset(body, signing_wall_clock());
        result.code = make_error_code(VR_ERROR_RETRY);
        if (block_source()) {
          result.text = fmt::format("get object {} out of sync time with server {}", key(), status);
          log_error("{}, {}", result.text, masked);
        }
        break;
      case S3ErrorReply::not_found:
        result.code = make_error_code(VR_FILE_DOES_NOT_EXIST);
        if (block_source()) {
          result.text = fmt::format("s3 object {} not found in bucket {} region {}", key(), bucket, region);
          log_error("{}", result.text);
        } else {
          log_error("no such key for AWS request {}, {}", status, masked);
        }
        break;
      case S3ErrorReply::invalid_access_key: // the block source's alone, as the next two
        result.text = fmt::format("get object {} invalid access key for aws request {}", key(), status);
        log_error("{}, {}", result.text, masked);
        break;
      case S3ErrorReply::access_denied:
        result.text = fmt::format("access denied to {} region {}, {} ", bucket, region, key());
        log_error("{}", result.text);
        break;
      case S3ErrorReply::invalid_range:
        result.text = fmt::format("requested invalid range for {}", key());
        log_error("{}", result.text);
        break;
      case S3ErrorReply::checksum_type_mismatch: // the executors' alone
      case S3ErrorReply::content_sha256_mismatch:
      case S3ErrorReply::other:
        if (block_source()) {
          std::string reason(error_parser.get().reason());
          if (reason.empty()) reason = std::string(http::obsolete_reason(static_cast<http::status>(status)));
          result.text = fmt::format("get object {} got error code on s3source get response {}", key(), reason);
          log_error("{}", result.text);
        } else {
          log_debug("S3Reader - received failure HTTP status {}\nRequest (w/o body): {}\nResponse: {}", status,
                    format_request_for_log(request), format_response_for_log(error_parser.get(), &credentials_));
        }
        break;
    }
    return result;
  }

  void note_last_modified() {
    const auto modified = parser_.get().find(http::field::last_modified);
    if (modified == parser_.get().end()) return;
    const std::string value(modified->value());
    if (const std::optional<int64_t> seconds = parse_http_date(value)) {
      receiver_.on_last_modified(*seconds);
    } else {
      log_warning("failed to process Last-Modified timestamp: {}", value);
    }
  }

  // Only bytes that start at the asked offset may be delivered: a 206 must
  // say so, and a 200 (a server that ignored Range) is the whole object,
  // usable only from offset 0. Nothing: the reply is refused, refusal_ says
  // why.
  std::optional<RangedReplyWindow> accepted_window(unsigned status) {
    const std::optional<uint64_t> declared = declared_length(parser_);
    if (!length_) {
      // The whole object (a 200, the only reply taken): as long as it says.
      log_trace("get object {} s3source receiving body length {} ", key(),
                declared ? std::to_string(*declared) : std::string("(none)"));
      return RangedReplyWindow{.expected = declared.value_or(std::numeric_limits<uint64_t>::max())};
    }
    const std::string_view shown = content_range_text(parser_);
    const std::optional<ContentRange> range = parse_content_range(shown);
    const char* wrong = nullptr;
    switch (ranged_reply_start(status, range, static_cast<uint64_t>(at_))) {
      case RangedReplyStart::elsewhere:
        wrong = "a partial reply that does not start at the first byte asked";
        refusal_ = fmt::format("S3Reader - partial content for offset {} does not start there: Content-Range <{}>", at_,
                               shown);
        break;
      case RangedReplyStart::whole_object:
        wrong = "the whole object for a range that does not start at 0";
        refusal_ = fmt::format("S3Reader - server ignored the range request for offset {} (status 200)", at_);
        break;
      case RangedReplyStart::unexpected_code: // the object reader's alone
        wrong = "an unexpected status";
        refusal_ = fmt::format("S3Reader - unexpected status {} for a ranged GET", status);
        break;
      case RangedReplyStart::at_first: break;
    }
    if (wrong != nullptr) {
      if (block_source()) refusal_ = fmt::format("object {} reply does not hold the range asked: {}", key(), wrong);
      log_error("{}", refusal_);
      return std::nullopt;
    }
    log_trace("get object {} s3source receiving body length {} , bytes={}-{} ({})", key(),
              declared ? std::to_string(*declared) : std::string("(none)"), at_, at_ + *length_ - 1, *length_ - 1);
    return ranged_reply_window(status, range, declared, *length_);
  }

  // Hands the filled part of the piece on, cut to what the window allows.
  // The receiver's wait for its consumer is no stall of the body.
  [[nodiscard]] std::error_code flush(Piece& piece, const RangedReplyWindow& window, BodyWatchdog& watchdog) {
    const size_t usable = static_cast<size_t>(std::min<uint64_t>(piece.filled, window.expected - count_));
    piece.filled = 0;
    if (usable == 0) return {};
    watchdog.hold();
    const std::error_code update =
        receiver_.on_update(at_ + static_cast<int64_t>(count_), piece.bytes.get(), usable, yield_);
    watchdog.progress();
    if (update) return update;
    count_ += usable;
    return {};
  }

  // Reads what comes next of a body of known length straight into the
  // piece: first what came with the header, then what the socket already
  // holds, and only then through the I/O threads (on a busy pool every
  // completion wakes a thread).
  size_t read_direct(Piece& piece, uint64_t& body_left, beast::error_code& ec) {
    const size_t room = static_cast<size_t>(std::min<uint64_t>(piece.room(), body_left));
    size_t placed = 0;
    if (read_buffer_.size() > 0) {
      placed = asio::buffer_copy(asio::buffer(piece.free_space(), room), read_buffer_.data());
      read_buffer_.consume(placed);
    } else {
      placed = stream().read_some(asio::buffer(piece.free_space(), room), ec);
      if (ec == asio::error::would_block) {
        ec = {};
        placed = stream().async_read_some(asio::buffer(piece.free_space(), room), yield_[ec]);
      }
    }
    body_left -= placed;
    return placed;
  }

  // A chunked body (no object storage sends one for a GET) goes through
  // the parser.
  size_t read_parsed(Piece& piece, beast::error_code& ec) {
    parser_.get().body().data = piece.free_space();
    parser_.get().body().size = piece.room();
    http::async_read_some(stream(), read_buffer_, parser_, yield_[ec]);
    const size_t placed = piece.room() - parser_.get().body().size;
    if (ec == http::error::need_buffer) ec = {};
    return placed;
  }

  [[nodiscard]] S3RangedGetResult stream_body(const RangedReplyWindow& window) {
    // One watchdog for the whole body instead of the stream's expiry: that
    // would arm and cancel a timer for every TLS record.
    tcp().expires_never();
    BodyWatchdog watchdog(source_.clock, source_.strand, lease_->connection(), io_timeout_);
    NonBlockingScope non_blocking(tcp());
    const boost::optional<uint64_t> declared = parser_.content_length();
    const bool direct = declared.has_value() && !parser_.chunked();
    uint64_t body_left = declared.value_or(0);
    Piece piece;
    // The receiver's failure ends the GET with its own code.
    const auto canceled = [this](std::error_code code) {
      lease_->discard();
      S3RangedGetResult result;
      result.code = code;
      result.fault = S3RangedGetFault::canceled;
      return result;
    };
    for (;;) {
      const bool body_done = direct ? body_left == 0 : parser_.is_done();
      if (piece.filled == kPieceSize || count_ + piece.filled >= window.expected || body_done) {
        if (std::error_code update = flush(piece, window, watchdog)) return canceled(update);
      }
      if (body_done) break;
      if (count_ == window.expected) {
        // Everything asked for is here; the rest of the body is not read.
        lease_->discard();
        break;
      }
      if (piece.filled == 0 && receiver_.canceled()) return failure(S3RangedGetFault::canceled, VR_CANCELED, "");
      beast::error_code ec;
      const size_t placed = direct ? read_direct(piece, body_left, ec) : read_parsed(piece, ec);
      piece.filled += placed;
      if (placed > 0) watchdog.progress();
      if (ec) {
        // Also a TLS stream that ended without its close, or cleanly before
        // the declared length: never an end of the object.
        if (std::error_code update = flush(piece, window, watchdog)) return canceled(update);
        if (receiver_.canceled()) return failure(S3RangedGetFault::canceled, VR_CANCELED, "", ec);
        const beast::error_code shown = watchdog.fired() ? beast::error_code(beast::error::timeout) : ec;
        std::string text;
        if (block_source()) {
          log_error("object {} error reading body, ec: {}", key(), shown.message());
          text = fmt::format("object {} error reading body {}", key(), shown.message());
        } else {
          text = fmt::format("S3Reader - error reading response data <{}>", shown.message());
          log_error("{}", text);
        }
        return failure(S3RangedGetFault::body, VR_DOWNLOAD_ERROR, std::move(text), shown);
      }
    }
    if (length_ && window.ended_short(count_, *length_)) {
      std::string text;
      if (block_source()) {
        text = fmt::format("object {} reply ended after {} of {} bytes asked", key(), count_, *length_);
      } else {
        text =
            fmt::format("S3Reader - response for offset {} ended after {} of {} bytes", at_, count_, window.expected);
      }
      log_error("{}", text);
      return failure(S3RangedGetFault::short_body, VR_DOWNLOAD_ERROR, std::move(text));
    }
    return {};
  }

  const S3RangedGetSource& source_;
  S3RangedGetReceiver& receiver_;
  const int64_t at_;
  const std::optional<uint64_t> length_;
  uint64_t& count_;
  asio::yield_context yield_;
  const Clock::SteadyTime::duration io_timeout_;
  AwsCredentials credentials_;
  std::optional<AwsConnectionWrapper> lease_;
  beast::flat_buffer read_buffer_;
  HeaderParser parser_;
  std::string refusal_; // why accepted_window refused the reply
};

} // namespace

S3RangedGetResult get_object_range(const S3RangedGetSource& source, S3RangedGetReceiver& receiver, int64_t at,
                                   std::optional<uint64_t> length, uint64_t& count, asio::yield_context yield) {
  count = 0;
  if (length == 0u) return {};
  try {
    RangedGet get(source, receiver, at, length, count, std::move(yield));
    return get.run();
  } catch (const std::exception& exception) {
    if (source.caller != S3ReplyCaller::block_source) log_error("exception in S3Reader: {}", exception.what());
    S3RangedGetResult result;
    result.code = make_error_code(VR_DOWNLOAD_ERROR);
    result.fault = S3RangedGetFault::exception;
    result.text = exception.what();
    return result;
  }
}

} // namespace virel
