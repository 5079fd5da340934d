#pragma once
// One ranged GET of object storage, the one path of both its readers: the
// object reader's read loop (s3/s3_reader.h) and the restore's block source
// (restore/sources/s3source.h, through s3/s3_ranged_read.h). Build and sign
// the request, send it, read the reply's header, map an error reply
// (s3/s3_error_reply.h), check that a 2xx reply holds the bytes asked for,
// and stream its body to a receiver in pieces of 100 KiB.
//
// What a GET delivers starts at the offset asked: a 206 must carry a
// Content-Range that begins there, a 200 (the server ignored Range) is taken
// only at offset 0, and bytes past the asked length are dropped. A body that
// ends before what the reply declared, or before the asked length when the
// range does not reach the object's last byte, is a failure. A GET without a
// length asks for the whole object (no Range) and takes only a 200.
//
// The caller named in the source decides what an error reply means (the
// rules of s3/s3_error_reply.h), whether a 416 is the object's end (the
// object reader's, before it asks) and the words of the log; the steps are
// the same for both.
//
// Results (never an exception), in S3RangedGetResult::code:
//   success                 the asked bytes were delivered, or fewer when the
//                           range reaches the object's end; a 416 to the
//                           object reader delivers nothing and also succeeds;
//   VR_ERROR_RETRY          ExpiredToken (the GET's credentials were
//                           invalidated, once) or RequestTimeTooSkewed (the
//                           signing clock was corrected): worth a repeat;
//   VR_FILE_DOES_NOT_EXIST  404 NoSuchKey;
//   VR_CANCELED             the receiver's canceled() or its on_update said so;
//   VR_DOWNLOAD_ERROR       everything else (network, time-outs, other
//                           replies, refused ranges, exceptions).
// The result also says which step failed and how it was logged, for a
// caller that reports failures in its own terms. count holds the bytes handed
// to on_update, on every result.
//
// Time limits: the write and the header read are bounded by io_timeout each;
// the body by a watchdog that fires after io_timeout without progress. Time
// spent inside on_update (a receiver waiting for its consumer) is no stall.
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
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "common/clock.h"
#include "s3/aws_connection_pool.h"
#include "s3/s3_error_reply.h"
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
  // Whose GET it is (object_reader or block_source).
  S3ReplyCaller caller = S3ReplyCaller::object_reader;
};

// Where a GET's results go.
class S3RangedGetReceiver {
public:
  // Body bytes for object offset at, in order; a failure ends the GET with
  // it. The bytes stay valid until it returns; it may wait (through yield)
  // for its consumer to take them.
  [[nodiscard]] virtual std::error_code on_update(int64_t at, const uint8_t* data, size_t size,
                                                  boost::asio::yield_context yield) = 0;
  // The Last-Modified seconds of a 2xx reply that carried a parsable one.
  virtual void on_last_modified(int64_t seconds) = 0;
  // Asked before each body read that would start a new piece, and after a
  // failed network step: a GET canceled then ends as VR_CANCELED, unlogged.
  virtual bool canceled() const = 0;
  // The GET's TCP stream once it holds its connection, and null before it
  // gives the connection up. A receiver may cancel the stream's operations,
  // on the strand, to cut a network step short.
  virtual void on_stream(TcpStream*) {}

protected:
  ~S3RangedGetReceiver() = default;
};

// The step at which a GET failed.
enum class S3RangedGetFault {
  none,
  send,        // the request's write
  header,      // the reply's header
  error_reply, // a refused reply: S3RangedGetResult::reply says what it meant
  range,       // a 2xx reply that does not hold the bytes asked
  body,        // a body read (also the watchdog)
  short_body,  // a body that ended inside the range
  canceled,    // canceled() or on_update's failure
  exception,   // an exception, from the pool's connect for one
};

struct S3RangedGetResult {
  std::error_code code;
  S3RangedGetFault fault = S3RangedGetFault::none;
  S3ErrorReply reply = S3ErrorReply::other;
  boost::system::error_code network; // of send, header and body
  std::string text;                  // the failure as logged
  std::string access_key_id;         // that signed an ExpiredToken GET
};

// length: the bytes from at; none: the whole object (at must be 0).
[[nodiscard]] S3RangedGetResult get_object_range(const S3RangedGetSource& source, S3RangedGetReceiver& receiver,
                                                 int64_t at, std::optional<uint64_t> length, uint64_t& count,
                                                 boost::asio::yield_context yield);

} // namespace virel
