#pragma once
// S3Reader: one stored object as a seekable byte stream for the storage
// layer, served from a read-ahead buffer that ranged GETs fill.
//
// A read the buffer cannot satisfy starts one read operation: a coroutine on
// the I/O executor that fetches what the read still needs plus 50 MiB with
// ranged GETs, retrying failed GETs within a time window. The reading thread
// waits only until its own bytes are buffered; the operation keeps filling
// the buffer behind it. At most one operation is in flight per reader.
//
// Only bytes that start where a GET asked go into the buffer: a 206 must
// carry a Content-Range that begins there, a 200 (a server that ignored the
// Range) is taken only at offset 0 and cut to the window, and bytes past the
// window are dropped. A body that ends early (a cut or a TLS close before
// the declared length) is a failure, retried from the first missing byte;
// only a range that reaches the object's last byte, or a 416, ends the
// object.
//
// Retries of one operation: the first failure is repeated at once, later
// ones after retry_delay, until a whole retry_window passes without
// progress. An expired token or a skewed clock gets one more immediate
// repeat (after the credentials were dropped or the clock corrected); later
// ones count as ordinary failures, so no server reply can hold an operation
// for good. An operation that pauses before a repeat is a wait for the
// store (s3/store_retry_status.h) until it ends. Replies are logged with
// their credentials masked.
//
// Results: every failure is a VrError code (VR_DOWNLOAD_ERROR,
// VR_FILE_DOES_NOT_EXIST, VR_CANCELED, VR_INTERNAL_ERROR); nothing throws.
// An operation's failure sticks: every read returns it, even while bytes
// are buffered, until a seek outside the buffer clears it. A read returns
// fewer bytes than asked only at the end of the object.
//
// Threads: one consumer thread at a time calls read, seek,
// set_max_read_position, timestamp and the destructor; the consumer must
// not be a thread the executor needs to run the operation (it blocks on
// it). The destructor and a seek outside the buffer stop an operation in
// flight and wait for it: it stops between body pieces and ends a retry
// pause at once, so the wait is at most one network step. The pool and the
// provider's cancellation predicate outlive the reader.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/multi_buffer.hpp>

#include "common/clock.h"
#include "s3/aws_connection_pool.h"
#include "s3/s3_location.h"
#include "s3/s3_storage_access.h"
#include "storage/reader.h"

namespace virel {

struct S3ReaderOptions {
  // Bound of each network step of a GET: the write, the header read, and
  // any stretch of the body read without progress.
  std::chrono::nanoseconds io_timeout = std::chrono::seconds(60);
  // Bytes fetched beyond what a read needs.
  uint64_t read_ahead = 52'428'800;
  // Longest single sleep of a retry pause: the owner's cancellation check
  // is asked between steps (a stop of the reader ends a pause at once).
  std::chrono::nanoseconds pause_step = std::chrono::seconds(1);
  // Steady time of the retry window, the retry pauses and the body's
  // progress watchdog; null: system_clock(). It must outlive the reader.
  // The wall time that a skewed server clock is measured against is the
  // signer's (s3/request_signing.h), as the request executor's is, so that a
  // correction fits the dates the requests carry. The write and header-read
  // bounds are the HTTP stream's own expiry, on the machine's steady clock.
  Clock* clock = nullptr;
};

class S3ReaderState;

class S3Reader final : public TimestampedSeekableReader {
public:
  using CancelCheck = std::function<bool()>;

  // Fetches nothing. retry_delay: the pause before a repeated GET (5 s from
  // the provider); retry_window: how long GETs without progress are
  // repeated (300 s).
  S3Reader(std::shared_ptr<S3StorageAccess> access, const S3Location& location, AwsConnectionPool& pool,
           std::string key, CancelCheck is_canceled, std::chrono::nanoseconds retry_delay,
           std::chrono::nanoseconds retry_window, boost::asio::any_io_executor executor, S3ReaderOptions options = {});
  ~S3Reader() override;
  S3Reader(const S3Reader&) = delete;
  S3Reader& operator=(const S3Reader&) = delete;

  // Reads stop below limit: the read-ahead never crosses it, and a read that
  // needs a byte at or past it fails with VR_INTERNAL_ERROR (nothing stored).
  void set_max_read_position(uint64_t limit) override;
  // Always succeeds. Inside the buffer (both ends included) the data after
  // the target stays and an operation in flight goes on; elsewhere the
  // operation is stopped, the buffer emptied and a stored failure cleared.
  ErrorOr<uint64_t> do_seek(int64_t target) override;
  // Blocks until count bytes are buffered, the object ended or the operation
  // failed.
  ErrorOr<size_t> do_read(uint8_t* buffer, uint64_t count) override;
  // Last-Modified of the latest successful GET that carried one.
  std::optional<int64_t> timestamp() override;

private:
  std::unique_ptr<S3ReaderState> state_;
};

} // namespace virel
