#pragma once
// VirelS3StorageProvider: the storage provider of a backup node whose
// objects live in one bucket. It owns the key layout
//
//   <key prefix>/blocks/<name>.data                 block data
//   <key prefix>/files/<name>.meta                  file metadata
//   <configured folder>/<name>.meta                 file metadata, configured folder
//   <key prefix>/overlays/<name>.ovrl               overlay patch stream
//   <key prefix>/overlays/<name>.indx               overlay index
//   <key prefix>/missing_file_blocks/<name>.meta    missing-file-blocks metadata
//
// and delegates everything else: list, stat and delete run blocking through
// retry_http, uploads as coroutines through execute_s3_request, reads and
// multipart writes through S3Reader and S3Writer.
//
// Results: VrError codes, never exceptions (a listing callback's own
// exception passes through). VR_INTERNAL_ERROR for a value that is no kind,
// VR_CONFIGURATION_ERROR for the configured folder when none is set; no
// request is sent then. A listing gives only the objects of the kind asked
// for: keys directly in the kind's folder that end in its extension.
//
// Threads: the provider is immutable after construction; any operation may
// run on any thread at once. list_objects, get_object_modified,
// delete_storage and put_object block the calling thread until requests that
// run on the pool's executor have ended: never call them from an I/O thread
// of that executor. Upload completions run on I/O threads. The pool outlives
// the provider; the provider outlives its readers and upload contexts.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>

#include "common/error_or.h"
#include "s3/aws_connection_pool.h"
#include "s3/retry_backoff.h"
#include "s3/s3_location.h"
#include "s3/s3_reader.h"
#include "s3/s3_request_executor.h"
#include "s3/s3_storage_access.h"
#include "s3/s3_writer.h"
#include "storage/node_storage_provider.h"

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
} // namespace tinyxml2

namespace virel {

struct VirelS3StorageProviderOptions {
  // Folder of the configured-folder kind, taken as it is (no prefix); empty:
  // that kind fails with VR_CONFIGURATION_ERROR.
  std::string configured_folder{};
  // True once the work that uses the provider is cancelled; may be called
  // from several threads at once. Empty: never cancelled.
  std::function<bool()> is_canceled{};
  // io_timeout, retry_delay and retry_window of list, stat, delete and
  // uploads; part_io_timeout of multipart requests.
  S3RequestSettings requests = load_s3_request_settings();
  S3ReaderOptions reader{};
  uint64_t part_size = 20'971'520;
  uint64_t parallel_parts = 4;
  RetryBackoffHooks backoff_hooks{};
};

class VirelS3StorageProvider : public NodeStorageProvider {
public:
  // max_keys: page size of listings (1000 from the restore planner).
  VirelS3StorageProvider(std::shared_ptr<S3StorageAccess> access, const S3Location& location, std::string key_prefix,
                         AwsConnectionPool& pool, uint64_t max_keys,
                         VirelS3StorageProviderOptions options = VirelS3StorageProviderOptions());

  ErrorOr<std::unique_ptr<TimestampedSeekableReader>> create_storage_reader(StorageAccessToken token,
                                                                            const std::string& name, int kind) override;
  ErrorOr<std::unique_ptr<Writer>> create_storage_writer(StorageAccessToken token, const std::string& name,
                                                         int kind) override;
  // The context must outlive nothing: an upload in flight refers to the
  // provider only.
  std::unique_ptr<NodeStorageUploadContext> create_upload_context() override;
  [[nodiscard]] std::error_code delete_storage(StorageAccessToken token, const std::string& name, int kind) override;
  // The attributes of the object with exactly that key; VR_FILE_DOES_NOT_EXIST
  // when there is none.
  ErrorOr<std::unique_ptr<ObjectAttributes>> get_object_modified(StorageAccessToken token, const std::string& name,
                                                                 int kind) override;
  [[nodiscard]] std::error_code list_objects(StorageAccessToken token, int kind, ListCallback callback) override;

  // Every key that begins with prefix, paging through ListObjectsV2; the
  // callback gets whole keys.
  [[nodiscard]] std::error_code list_keys(const std::string& prefix, const ListCallback& callback);

  ErrorOr<std::string> object_folder(int kind) const;
  ErrorOr<std::string> object_key(const std::string& name, int kind) const;

  // Stores count bytes at data as (name, kind) in one PutObject, in the
  // calling coroutine. The bytes must stay valid until it returns.
  [[nodiscard]] std::error_code put_object_async(const std::string& name, int kind, const uint8_t* data, uint64_t count,
                                                 boost::asio::yield_context yield);

  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

private:
  bool canceled() const { return options_.is_canceled && options_.is_canceled(); }
  S3EmptyRequest make_request(boost::beast::http::verb method, const std::string& path) const;
  // The provider's location, time-outs and back-off for one request signed
  // over payload_hash.
  S3RequestDescription request_description(std::string payload_hash) const;
  // retry_http with the provider's credentials, location, time-outs and
  // back-off; its exceptions pass through.
  void execute(S3EmptyRequest& request, S3Response& response) const;
  // The same; an exception is logged under the operation's name and becomes
  // failure.
  [[nodiscard]] std::error_code execute_logged(S3EmptyRequest& request, S3Response& response, const char* operation,
                                               VrError failure) const;

  const std::shared_ptr<S3StorageAccess> access_;
  const S3Location location_;
  const boost::asio::any_io_executor executor_;
  AwsConnectionPool& pool_;
  const std::string key_prefix_;
  const uint64_t max_keys_;
  const VirelS3StorageProviderOptions options_;
};

// One object of a listing, as get_object_modified answers: it owns the
// parsed reply; the values are read from it on each call.
class S3ObjectAttributes final : public NodeStorageProvider::ObjectAttributes {
public:
  S3ObjectAttributes(std::unique_ptr<tinyxml2::XMLDocument> document, const tinyxml2::XMLElement* contents);
  ~S3ObjectAttributes() override;

  ErrorOr<int64_t> last_modified() override;
  // VR_LIST_FAILURE for a text that is no count of bytes (negative included).
  ErrorOr<uint64_t> size() override;
  // From the ETag: the MD5 of an object stored in one request.
  // VR_INTERNAL_ERROR for an ETag that is not 32 hex digits (a multipart
  // object's, for instance).
  ErrorOr<std::array<uint8_t, 16>> content_md5() override;

private:
  std::unique_ptr<tinyxml2::XMLDocument> document_;
  const tinyxml2::XMLElement* contents_;
};

// "2024-01-31T12:00:00Z" or with a fraction ("...:00.123Z") as UTC seconds;
// the whole text must match. VR_LIST_FAILURE otherwise.
ErrorOr<int64_t> parse_last_modified(const std::string& text);
// Optional sign and decimal digits, the whole text, no overflow;
// VR_LIST_FAILURE otherwise.
ErrorOr<int64_t> parse_int64(const std::string& text);

} // namespace virel
