#pragma once
// One ranged GET of the object reader (s3/s3_reader.h), the unit that its
// read loop repeats: build and sign the request, send it, read the reply's
// header, map an error reply (s3/s3_error_reply.h), check that a 2xx reply
// holds the bytes asked for, and stream its body to a receiver.
//
// What a GET delivers starts at the offset asked: a 206 must carry a
// Content-Range that begins there, a 200 (the server ignored Range) is taken
// only at offset 0, and bytes past the asked length are dropped. A body that
// ends before what the reply declared, or before the asked length when the
// range does not reach the object's last byte, is a failure.
//
// Results (never an exception):
//   success                 the asked bytes were delivered, or fewer when the
//                           range reaches the object's end; a 416 delivers
//                           nothing and also succeeds (the object ended);
//   VR_ERROR_RETRY          ExpiredToken (the GET's credentials were
//                           invalidated) or RequestTimeTooSkewed (the signing
//                           clock was corrected): worth one repeat at once;
//   VR_FILE_DOES_NOT_EXIST  404 NoSuchKey;
//   VR_CANCELED             the receiver's canceled() or its on_update said so;
//   VR_DOWNLOAD_ERROR       everything else (network, time-outs, other
//                           replies, refused ranges, exceptions).
// count holds the bytes handed to on_update, on every result.
//
// The connection goes back to the pool only after a reply read to its end
// on a connection the server keeps; every failure, a cut-short body and an
// exception discard it.
//
// Threads: runs in the caller's coroutine; every network step, the body
// watchdog's timer and every receiver call happen on the given strand.
// source and receiver outlive the call.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/strand.hpp>

#include "common/clock.h"
#include "s3/aws_connection_pool.h"
#include "s3/s3_location.h"
#include "s3/s3_storage_access.h"

namespace virel {

// The object and the means every GET of one reader shares.
struct S3RangedGetSource {
  const S3StorageAccess& access;
  const S3Location& location;
  AwsConnectionPool& pool;
  const std::string& key;
  // Bound of the write, of the header read and of any stretch of the body
  // read without progress.
  std::chrono::nanoseconds io_timeout;
  const boost::asio::strand<boost::asio::any_io_executor>& strand;
  // The steady time of the body watchdog.
  Clock& clock;
};

// Where a GET's results go.
class S3RangedGetReceiver {
public:
  // Body bytes for object offset at, in order; a failure ends the GET with it.
  [[nodiscard]] virtual std::error_code on_update(int64_t at, const uint8_t* data, size_t size) = 0;
  // The Last-Modified seconds of a 2xx reply that carried a parsable one.
  virtual void on_last_modified(int64_t seconds) = 0;
  // Asked before each body read that would start a new piece.
  virtual bool canceled() const = 0;

protected:
  ~S3RangedGetReceiver() = default;
};

[[nodiscard]] std::error_code get_object_range(const S3RangedGetSource& source, S3RangedGetReceiver& receiver,
                                               int64_t at, uint64_t length, uint64_t& count,
                                               boost::asio::yield_context yield);

} // namespace virel
