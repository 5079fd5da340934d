#include "s3/s3_request_io.h"

#include <string_view>
#include <utility>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/coroutine/exceptions.hpp>

#include "common/logging.h"
#include "s3/s3_log_masking.h"
#include "s3/sync_timeout_guard.h"

namespace virel {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

using ResponseParser = http::response_parser<http::string_body>;

void apply_limits(ResponseParser& parser) {
  parser.header_limit(kS3ResponseHeaderLimit);
  parser.body_limit(kS3ResponseBodyLimit);
}

constexpr std::string_view kIdleConnectionCode = "<Code>RequestTimeout</Code>";

} // namespace

std::size_t async_write_step(AwsConnectionWrapper& lease, const std::vector<asio::const_buffer>& buffers,
                             std::chrono::nanoseconds io_timeout, asio::yield_context yield) {
  HttpsStream& stream = *lease.connection();
  boost::beast::get_lowest_layer(stream).expires_after(io_timeout);
  boost::system::error_code error;
  const std::size_t written = stream.async_write_some(buffers, yield[error]);
  if (error) throw boost::system::system_error(error);
  return written;
}

std::size_t read_response(AwsConnectionWrapper& lease, boost::beast::flat_buffer& buffer, S3Response& response,
                          std::chrono::nanoseconds io_timeout) {
  response.body().clear();
  ResponseParser parser;
  apply_limits(parser);
  boost::system::error_code error;
  const std::size_t bytes = run_with_timeout(lease, io_timeout, read_message(buffer, parser), error);
  // Only what the parser completed is a response. A cut before that (a TLS
  // truncation too, and a body delimited by the end of the connection, which
  // only the TLS close can end) leaves the parser with a default status of
  // 200: never take that for the server's answer.
  if (error && !parser.is_done()) {
    lease.discard();
    throw boost::system::system_error(error);
  }
  response = parser.release();
  if (error) {
    // The message was complete and the connection failed after it.
    lease.discard();
    return bytes;
  }
  update_keep_alive(lease, response);
  return bytes;
}

S3Response async_read_response(AwsConnectionWrapper& lease, boost::beast::flat_buffer& buffer,
                               asio::yield_context yield) {
  ResponseParser parser;
  apply_limits(parser);
  boost::system::error_code error;
  // Piece by piece: the HTTP library's whole-message read parses eagerly,
  // and its eager parse lets a Content-Length above the body limit through.
  while (!parser.is_done()) {
    http::async_read_some(*lease.connection(), buffer, parser, yield[error]);
    if (error) break;
  }
  if (error) {
    lease.discard();
  } else {
    update_keep_alive(lease, parser.get());
  }
  if (!parser.is_done()) throw boost::system::system_error(error ? error : http::error::partial_message);
  return parser.release();
}

void update_keep_alive(AwsConnectionWrapper& lease, const S3Response& response) {
  // The HTTP library's rule: 1.1 keeps unless "close", 1.0 only with
  // "keep-alive".
  if (response.keep_alive()) {
    log_trace("AWS keep-alive set in response");
  } else {
    log_debug("AWS keep-alive not set in response, not reusing the connection");
    lease.discard();
  }
}

bool is_request_timeout(const S3Response& response, AwsConnectionWrapper& lease) {
  if (response.result_int() != 400) return false;
  if (std::string_view(response.body()).find(kIdleConnectionCode) == std::string_view::npos) return false;
  log_warning("idle connection on AWS request {}, {}", response.result_int(), mask_s3_log_text(response.body()));
  lease.discard();
  return true;
}

void read_s3_response(AwsConnectionWrapper& lease, boost::beast::flat_buffer& buffer,
                      std::optional<S3Response>& response, asio::yield_context yield) {
  boost::beast::get_lowest_layer(*lease.connection()).expires_never();
  S3Response read = async_read_response(lease, buffer, yield);
  if (response) {
    *response = std::move(read);
  } else {
    response.emplace(std::move(read));
  }
  log_trace("S3 response read completed");
}

void on_response_read_done(AwsConnectionWrapper& lease, std::exception_ptr& exception_slot, ResponseSignal& signal,
                           std::exception_ptr exception) {
  if (exception) {
    lease.discard();
    exception_slot = std::move(exception);
    log_trace("exception during S3 response read");
  }
  signal.signalled = true;
  if (signal.timer) signal.timer->cancel();
}

void spawn_response_reader(AwsConnectionWrapper& lease, S3ResponseReaderSet& reader, asio::yield_context yield) {
  // On the caller's strand: the reader's completion and the executor's wait
  // share the reader set's plain fields.
  asio::spawn(yield, [&lease, &reader](asio::yield_context reader_yield) {
    std::exception_ptr failure;
    try {
      read_s3_response(lease, reader.buffer, reader.response, reader_yield);
    } catch (const boost::coroutines::detail::forced_unwind&) {
      throw; // the coroutine library unwinding an abandoned coroutine
    } catch (...) {
      failure = std::current_exception();
    }
    on_response_read_done(lease, reader.exception, reader.signal, std::move(failure));
  });
}

bool wait_with_timeout(ResponseSignal& signal, asio::yield_context yield, std::chrono::nanoseconds duration) {
  if (signal.signalled) return false;
  signal.timer.reset();
  signal.timer.emplace(coroutine_executor(yield));
  if (duration == kWaitForever) {
    signal.timer->expires_at(asio::steady_timer::time_point::max());
  } else {
    signal.timer->expires_after(duration);
  }
  boost::system::error_code ignored; // operation_aborted when woken
  signal.timer->async_wait(yield[ignored]);
  signal.timer->cancel();
  signal.timer.reset();
  return !signal.signalled;
}

void cancel_on_exit(ResponseSignal& signal, AwsConnectionWrapper& lease, asio::yield_context yield) {
  if (signal.signalled) return;
  // A close, not a cancel: a cancel reaches only the socket operation pending
  // at this instant, and the TLS layer of the reader may start its next read
  // right after (a completion already queued on the strand), which would then
  // wait for a server that waits for the rest of the request. Every path that
  // comes here gives the connection up anyway.
  boost::system::error_code ignored;
  boost::beast::get_lowest_layer(*lease.connection()).socket().close(ignored);
  while (wait_with_timeout(signal, yield, kWaitForever)) {
  }
}

} // namespace virel
