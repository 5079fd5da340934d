#pragma once
// S3Writer: the Writer that stores one object in object storage as a
// multipart upload. The bytes are cut into parts of part_size; up to
// max_parallel_uploads parts are uploaded at once by coroutines on the I/O
// executor, each with its SHA-256 checksum, whose echo by the service is
// compared; finish completes the upload with the part list and compares
// the service's composite checksum. Requests go through execute_s3_request
// (signing, retries, error mapping).
//
// The upload is opened when the first part is cut. An object that never got
// a byte (finish without a write, or only empty writes) is stored as one
// PutObject of zero bytes. A multipart upload that fails or is abandoned is
// left open on the service (no abort request is sent).
//
// Results are VrError codes, nothing throws. The first failure of the
// writer (the initiate request, a part, close) sticks: every later write,
// do_write, close and finish without a caller error returns it, and no
// further part is cut. VR_UPLOAD_ERROR: an unreadable reply, a missing or
// wrong checksum echo, a wrong composite, a request that failed for good;
// VR_CANCELED: close, or a request stopped because another part failed;
// VR_INTERNAL_ERROR: a write after a successful finish.
//
// Threads: one owner thread calls the public operations, one at a time. The
// owner blocks while the upload is opened, while max_parallel_uploads parts
// are in flight, in finish and in close: those waits end only when
// coroutines on the executor run, so the owner must never be an I/O thread
// of that executor. The owner calls finish or close before destroying the
// writer; the destructor otherwise cancels and waits for the parts in
// flight.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/spawn.hpp>

#include "common/error_or.h"
#include "s3/aws_connection_pool.h"
#include "s3/retry_backoff.h"
#include "s3/s3_location.h"
#include "s3/s3_storage_access.h"
#include "storage/virel_buffer.h"
#include "storage/writer.h"

namespace virel {

struct S3RequestDescription;

struct S3WriterOptions {
  std::chrono::nanoseconds io_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds backoff_base = std::chrono::seconds(5);
  std::chrono::nanoseconds retry_window = std::chrono::seconds(300);
  RetryBackoffHooks backoff_hooks{};
};

inline constexpr uint64_t kS3WriterMaxParallelUploads = 16;

class S3Writer final : public Writer {
public:
  // part_size and max_parallel_uploads are at least 1; the latter is capped
  // at 16. Sends nothing.
  S3Writer(std::shared_ptr<S3StorageAccess> access, const S3Location& location, AwsConnectionPool& pool,
           const std::string& key, uint64_t part_size, uint64_t max_parallel_uploads,
           boost::asio::any_io_executor executor, S3WriterOptions options = {});
  ~S3Writer() override;
  S3Writer(const S3Writer&) = delete;
  S3Writer& operator=(const S3Writer&) = delete;

  // Keeps the caller's buffer without copying it; the caller leaves it
  // unchanged from now on. Later do_write calls never copy into it.
  [[nodiscard]] std::error_code write(const VirelBufferPtr& buffer) override;
  // Copies into pooled part buffers. A failure of a part started here is
  // reported by the next call.
  [[nodiscard]] std::error_code do_write(const uint8_t* data, uint64_t count) override;
  // Uploads what remains and, unless status holds an error or the writer
  // failed, completes the object. With status set it still uploads and
  // waits, then returns success without completing. retry is never set: a
  // finished writer takes no more bytes.
  [[nodiscard]] std::error_code finish(std::error_code& status, bool& retry) override;
  // Abandons the object: waits for the parts in flight and returns the
  // writer's error (VR_CANCELED when there was none).
  [[nodiscard]] std::error_code close() override;

  uint64_t part_count() const noexcept { return part_count_; }

private:
  struct PartUpload {
    std::vector<VirelBufferPtr> buffers;
    std::vector<boost::asio::const_buffer> chunks;
    uint64_t first_buffer_start = 0;
    uint64_t last_buffer_length = 0;
    uint64_t last_buffer_total = 0;
    uint64_t part = 0;
    uint64_t part_length = 0;
  };

  [[nodiscard]] std::error_code current_error();
  void set_error(std::error_code error);
  void ensure_upload_started();
  void maybe_upload_part(bool final);
  void spawn_part_upload();
  void wait_for_uploads();
  // Runs body as a coroutine on the executor and blocks for its result.
  template <typename Body>
  [[nodiscard]] std::error_code run_blocking(Body body);

  [[nodiscard]] std::error_code start_multipart_upload(boost::asio::yield_context yield);
  [[nodiscard]] std::error_code complete_multipart_upload(boost::asio::yield_context yield);
  [[nodiscard]] std::error_code put_empty_object(boost::asio::yield_context yield);
  void upload_part(PartUpload part, boost::asio::yield_context yield);
  void on_part_upload_complete(PartUpload& part, std::error_code result);
  void check_canceled();
  // The description of one request of this writer, signed over payload_hash.
  S3RequestDescription request_description(std::string payload_hash) const;

  const std::string key_;
  const S3Location location_;
  const uint64_t part_size_;
  const uint64_t max_parallel_uploads_;
  const std::shared_ptr<S3StorageAccess> storage_access_;
  AwsConnectionPool& connection_pool_;
  const boost::asio::any_io_executor executor_;
  const S3WriterOptions options_;

  // The owner thread's.
  std::optional<VirelBufferPool> part_buffer_pool_;
  std::vector<VirelBufferPtr> pending_buffers_;
  bool last_pending_is_pooled_ = false;
  uint64_t first_buffer_start_ = 0;
  uint64_t pending_bytes_ = 0;
  uint64_t part_count_ = 0;
  std::optional<std::string> upload_id_;
  bool completed_ = false;

  std::mutex in_flight_mutex_;
  std::condition_variable in_flight_changed_;
  uint64_t in_flight_ = 0;

  std::mutex part_list_mutex_;
  std::map<uint64_t, std::string> etags_;
  std::map<uint64_t, std::string> checksums_;

  std::mutex error_mutex_;
  std::error_code error_;
};

// SHA-256 over the bytes of the ranges, in order.
ErrorOr<std::array<uint8_t, 32>> calc_sha256(const std::vector<boost::asio::const_buffer>& chunks);

} // namespace virel
