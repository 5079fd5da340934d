#pragma once
// The input and output steps of the request executors on one leased
// connection (AwsConnectionWrapper): writing a request, reading its response
// blocking or in a coroutine, the keep-alive decision, S3's reply to an idle
// connection, and the reader coroutine that reads the response while the
// request is still being written, with the signal, the bounded wait and the
// clean-up through which the executor meets it. Retries and error mapping
// belong to the executors (s3/s3_request_executor.h).
//
// A response counts only when the HTTP parser has the whole message: a
// connection cut mid-reply (a TLS truncation included) is an error, the
// connection is dropped, and what was read is never taken for a reply (the
// parser's default status would read as 200). A body that runs to the end
// of the connection is complete only with the TLS close.
//
// Limits of every response: 8,192 bytes of header, 8 MiB of body. (The HTTP
// library's eager parse, which http::read and http::async_read of a parser
// use, does not apply the body limit to a Content-Length body: the reads
// here go piece by piece.)
//
// Threads: the reader and the writer of one attempt are two coroutines on
// one strand (the reader is spawned from the writer's yield context), so
// the plain fields of the reader set need no lock. The blocking read runs on
// the caller's thread under the watchdog of s3/sync_timeout_guard.h, whose
// timer runs on the I/O threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>

#include "s3/aws_connection_wrapper.h"

namespace virel {

using S3Response = boost::beast::http::response<boost::beast::http::string_body>;

inline constexpr uint32_t kS3ResponseHeaderLimit = 8192;
inline constexpr uint64_t kS3ResponseBodyLimit = 8 * 1024 * 1024;

// Set by the reader's completion; the executor reads the reader's slots
// only after it saw signalled.
struct ResponseSignal {
  bool signalled = false;
  std::optional<boost::asio::steady_timer> timer;
};

// The reader set of one attempt of the coroutine executor, made fresh for
// every attempt; the lease of the attempt is declared after it, so the
// lease ends first.
struct S3ResponseReaderSet {
  boost::beast::flat_buffer buffer;
  std::optional<S3Response> response;
  std::exception_ptr exception;
  ResponseSignal signal;
};

// The executor (strand) a coroutine runs on; Boost 1.74's yield context
// offers it only through its handler.
inline boost::asio::any_io_executor coroutine_executor(const boost::asio::yield_context& yield) {
  return yield.handler_.get_executor();
}

// An unlimited wait_with_timeout.
inline constexpr std::chrono::nanoseconds kWaitForever = std::chrono::nanoseconds::max();

// One write step of a request: sets the TCP stream's expiry to io_timeout
// from now and writes some of buffers; returns the bytes written. A failed
// step throws boost::system::system_error.
//
// The write path below the serializer is the same for every body type, so it
// is compiled once here and not once per body in every caller: the TLS write
// operation over the rate-limited stream is by far the largest instantiation
// of this library.
std::size_t async_write_step(AwsConnectionWrapper& lease, const std::vector<boost::asio::const_buffer>& buffers,
                             std::chrono::nanoseconds io_timeout, boost::asio::yield_context yield);

// Writes the whole request in the coroutine under a TransferGuard. Before
// every write step the TCP stream's expiry is set to io_timeout from now (so
// a moving upload never times out and a stalled step fails with the HTTP
// library's time-out error); check_canceled (may be empty) runs after every
// step and stops the write by throwing. A failed step throws
// boost::system::system_error.
template <typename Body>
void async_write_request(AwsConnectionWrapper& lease, boost::beast::http::request<Body>& request,
                         const std::function<void()>& check_canceled, std::chrono::nanoseconds io_timeout,
                         boost::asio::yield_context yield) {
  TransferGuard guard(lease);
  boost::beast::http::serializer<true, Body> serializer(request);
  std::vector<boost::asio::const_buffer> buffers;
  while (!serializer.is_done()) {
    boost::system::error_code error;
    serializer.next(error, [&buffers](boost::system::error_code&, const auto& sequence) {
      buffers.assign(boost::asio::buffer_sequence_begin(sequence), boost::asio::buffer_sequence_end(sequence));
    });
    if (error) throw boost::system::system_error(error);
    serializer.consume(async_write_step(lease, buffers, io_timeout, yield));
    if (check_canceled) check_canceled();
  }
}

// Blocking read of one whole response into response (body cleared first)
// under the watchdog with io_timeout; returns the bytes read. Throws
// boost::system::system_error for the watchdog's time-out, a connection cut
// before the message was complete (a TLS truncation included) and every
// other error, after discarding the lease. A complete response goes through
// update_keep_alive.
std::size_t read_response(AwsConnectionWrapper& lease, boost::beast::flat_buffer& buffer, S3Response& response,
                          std::chrono::nanoseconds io_timeout);

// Coroutine read of one response. Any error discards the lease; a message
// the parser completed is returned even so, an incomplete one throws
// boost::system::system_error with the error. Without error the lease goes
// through update_keep_alive.
S3Response async_read_response(AwsConnectionWrapper& lease, boost::beast::flat_buffer& buffer,
                               boost::asio::yield_context yield);

// Discards the lease when the response does not allow reuse of the
// connection (HTTP/1.1: "Connection: close"; HTTP/1.0: no "keep-alive").
void update_keep_alive(AwsConnectionWrapper& lease, const S3Response& response);

// S3's reply to a connection that stayed idle too long: 400 whose body
// contains "<Code>RequestTimeout</Code>". When it is, logs a warning and
// discards the lease.
bool is_request_timeout(const S3Response& response, AwsConnectionWrapper& lease);

// The body of the reader coroutine: clears the stream's expiry (the
// executor's wait bounds the reader), reads one response and stores it in
// the slot.
void read_s3_response(AwsConnectionWrapper& lease, boost::beast::flat_buffer& buffer,
                      std::optional<S3Response>& response, boost::asio::yield_context yield);

// The reader's completion: with an exception, discards the lease and keeps
// the exception; then sets signalled and wakes a waiter.
void on_response_read_done(AwsConnectionWrapper& lease, std::exception_ptr& exception_slot, ResponseSignal& signal,
                           std::exception_ptr exception);

// Spawns read_s3_response on the strand of yield with on_response_read_done
// as its completion, for the reader set and the lease (both must stay alive
// until signalled; cancel_on_exit sees to that).
void spawn_response_reader(AwsConnectionWrapper& lease, S3ResponseReaderSet& reader, boost::asio::yield_context yield);

// Waits until the signal is set or duration (kWaitForever: no limit) has
// passed; true when it ended without the signal.
bool wait_with_timeout(ResponseSignal& signal, boost::asio::yield_context yield, std::chrono::nanoseconds duration);

// The end of every attempt that spawned a reader, on every path, before the
// lease ends: when the reader is still running, closes the lease's TCP
// stream and waits until the reader has ended. It suspends the coroutine, so
// it is an explicit call and not a destructor: a coroutine must not switch
// stacks while an exception is unwinding it.
void cancel_on_exit(ResponseSignal& signal, AwsConnectionWrapper& lease, boost::asio::yield_context yield);

} // namespace virel
