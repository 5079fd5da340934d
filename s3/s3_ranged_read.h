#pragma once
// S3RangedRead: one ranged GET (s3/s3_ranged_get.h) read by pulling, for a
// reader that blocks (the restore's block source, restore/sources/s3source.h).
//
// The first read starts the GET as a coroutine on a strand of the pool's
// executor. The GET hands its body on one piece (up to 100 KiB) at a time
// and waits, without holding a thread, until the reader has taken the whole
// piece: at most one piece is buffered, and no thread is made for a GET or a
// read. While it waits, its body watchdog does not count the time.
//
// read fills the caller's buffer from the pieces, up to n bytes, or fewer
// where the GET ended; 0 once it ended, and result() then says how (a
// failure comes after the bytes that arrived before it).
//
// Closing (the destructor) stops a GET still running and waits for its
// coroutine, at most one network step. A rest of the range under 2 MiB is
// read and dropped, so that the connection goes back to the pool; from
// 2 MiB on the connection is dropped ("{} outstanding bytes on AWS
// connection, will not reuse").
//
// Threads: one reader thread, never one that the pool's executor needs. The
// pool and the clock outlive the object. The reader and the coroutine share
// S3RangedReadState; its mutex guards what both touch.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "s3/aws_connection_pool.h"
#include "s3/s3_error_reply.h"
#include "s3/s3_location.h"
#include "s3/s3_ranged_get.h"
#include "s3/s3_storage_access.h"

namespace virel {

struct S3RangedReadRequest {
  std::shared_ptr<const S3StorageAccess> access;
  S3Location location;
  std::string key;
  // The bytes [at, at + length); no length: the whole object (at 0).
  int64_t at = 0;
  std::optional<uint64_t> length;
  // Bound of the write, of the header read and of a body stretch without
  // progress.
  std::chrono::nanoseconds io_timeout = std::chrono::seconds(60);
  S3ReplyCaller caller = S3ReplyCaller::block_source;
};

class S3RangedReadState;

class S3RangedRead {
public:
  // Does no I/O.
  S3RangedRead(AwsConnectionPool& pool, S3RangedReadRequest request);
  ~S3RangedRead();
  S3RangedRead(const S3RangedRead&) = delete;
  S3RangedRead& operator=(const S3RangedRead&) = delete;

  size_t read(uint8_t* buffer, size_t n);
  // How the GET ended; meaningful once read returned 0.
  const S3RangedGetResult& result() const;

private:
  std::shared_ptr<S3RangedReadState> state_;
};

} // namespace virel
