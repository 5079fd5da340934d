/*
 * Turns a stream of buffers into one S3 object by multipart upload, or by a single PUT when no
 * data was written. The owner calls write or do_write, which gather bytes until a part is full;
 * each part uploads in its own coroutine, and finish waits for them and sends the completing
 * request. The coroutines share in_flight_, which counts and limits the running parts, and error_,
 * whose first value stops the other work and reaches the owner. Without a successful finish, close
 * cancels what is running.
 */
#include "s3/s3_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <future>
#include <utility>

#include <boost/asio/spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <tinyxml2.h>

#include "common/base64.h"
#include "common/digest.h"
#include "common/errors.h"
#include "common/hex_text.h"
#include "common/logging.h"
#include "s3/aws_errors.h"
#include "s3/s3_log_masking.h"
#include "s3/request_signing.h"
#include "s3/s3_request_executor.h"
#include "s3/s3_storage_class.h"
#include "s3/virel_buffers_body.h"

namespace virel {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Stack bytes of each coroutine spawned here (256 KiB); the size is fixed, so large locals count
// against it.
constexpr size_t kCoroutineStack = 262'144;

// The base64 form, since x-amz-checksum-sha256 carries base64 whereas x-amz-content-sha256 carries
// hex.
std::string empty_digest_base64() {
  const std::string digest = calc_sha256_string("");
  return base64_encode(digest);
}

template <typename Body>
void set_common_fields(http::request<Body>& request, const std::string& host) {
  request.set(http::field::host, host);
  request.set(http::field::user_agent, kS3UserAgent);
  request.keep_alive(true);
}

// GetText gives null for an element without text; mapping that and a missing element to "" lets
// callers build a std::string, which must not be made from null.
const char* element_text(const tinyxml2::XMLElement* element) {
  const char* text = element == nullptr ? nullptr : element->GetText();
  return text == nullptr ? "" : text;
}

} // namespace

// Hashes the chunks as one continuous message, so the result does not depend on where the buffers
// are cut. The first failing step ends the updates, and a failure returns VR_HASH_FAILURE instead
// of a partial digest.
ErrorOr<std::array<uint8_t, 32>> calc_sha256(const std::vector<asio::const_buffer>& chunks) {
  EVP_MD* digest = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  if (digest == nullptr) {
    log_error("calc_sha256() - EVP_MD_fetch() call failed");
    return make_error_code(VR_HASH_FAILURE);
  }
  std::array<uint8_t, 32> result{};
  bool ok = false;
  if (EVP_MD_CTX* context = EVP_MD_CTX_new()) {
    ok = EVP_DigestInit_ex(context, digest, nullptr) == 1;
    for (const auto& chunk : chunks) {
      if (!ok) break;
      ok = EVP_DigestUpdate(context, chunk.data(), chunk.size()) == 1;
    }
    unsigned int size = 0;
    ok = ok && EVP_DigestFinal_ex(context, result.data(), &size) == 1 && size == result.size();
    EVP_MD_CTX_free(context);
  }
  EVP_MD_free(digest);
  if (!ok) {
    log_error("calc_sha256() - digest computation failed");
    return make_error_code(VR_HASH_FAILURE);
  }
  return result;
}

// Both limits are raised to at least 1: a part size of 0 would give maybe_upload_part a threshold
// that is always met, and with 0 parallel uploads spawn_part_upload would wait for a slot that
// cannot exist.
S3Writer::S3Writer(std::shared_ptr<S3StorageAccess> access, const S3Location& location, AwsConnectionPool& pool,
                   const std::string& key, uint64_t part_size, uint64_t max_parallel_uploads,
                   asio::any_io_executor executor, S3WriterOptions options)
    : key_(key),
      location_(location),
      part_size_(std::max<uint64_t>(part_size, 1)),
      max_parallel_uploads_(std::clamp<uint64_t>(max_parallel_uploads, 1, kS3WriterMaxParallelUploads)),
      storage_access_(std::move(access)),
      connection_pool_(pool),
      executor_(std::move(executor)),
      options_(std::move(options)) {}

S3Writer::~S3Writer() {
  // An owner that skipped finish and close: the parts in flight refer to
  // this writer, so they are stopped and waited for.
  bool busy = false;
  {
    std::lock_guard<std::mutex> lock(in_flight_mutex_);
    busy = in_flight_ != 0;
  }
  if (busy) {
    set_error(make_error_code(VR_CANCELED));
    wait_for_uploads();
  }
}

std::error_code S3Writer::current_error() {
  std::lock_guard<std::mutex> lock(error_mutex_);
  return error_;
}

// The first error wins: when part 3 fails with VR_UPLOAD_ERROR and that makes parts 4 and 5 end
// with VR_CANCELED, the owner still sees VR_UPLOAD_ERROR. A success code changes nothing.
void S3Writer::set_error(std::error_code error) {
  if (!error) return;
  std::lock_guard<std::mutex> lock(error_mutex_);
  if (!error_) error_ = error;
}

// Handed to execute_s3_request as the cancel callback of all four requests, so one failed part or
// a close also stops the others.
void S3Writer::check_canceled() {
  if (current_error()) throw canceled_error("");
}

S3RequestDescription S3Writer::request_description(std::string payload_hash) const {
  return S3RequestDescription{.payload_hash = std::move(payload_hash),
                              .region = location_.region,
                              .bucket = location_.bucket,
                              .io_timeout = options_.io_timeout,
                              .backoff_base = options_.backoff_base,
                              .retry_window = options_.retry_window,
                              .backoff_hooks = options_.backoff_hooks};
}

// Runs body in a coroutine and blocks the calling thread until it has returned its code, so it
// must not be called from the only thread that runs executor_. The bodies turn a std::exception
// into a code, since one that escaped would leave the promise without a value.
template <typename Body>
std::error_code S3Writer::run_blocking(Body body) {
  auto promise = std::make_shared<std::promise<std::error_code>>();
  std::future<std::error_code> result = promise->get_future();
  asio::spawn(
      asio::make_strand(executor_),
      [promise, body = std::move(body)](asio::yield_context yield) mutable { promise->set_value(body(yield)); },
      boost::coroutines::attributes(kCoroutineStack));
  return result.get();
}

// Opens the multipart upload when the first part is ready, so an object without data never opens
// one. upload_id_ is set before a part is spawned and reset only after all have ended, which is
// why the part coroutines read it without a lock.
void S3Writer::ensure_upload_started() {
  if (current_error() || upload_id_) return;
  const std::error_code result =
      run_blocking([this](asio::yield_context yield) { return start_multipart_upload(yield); });
  set_error(result);
}

// Keeps a reference to the buffer and copies no bytes, so its content must stay unchanged until
// the parts reading it have ended. The code returned may come from an earlier part, as uploads
// fail in the background.
std::error_code S3Writer::write(const VirelBufferPtr& buffer) {
  if (completed_) return make_error_code(VR_INTERNAL_ERROR);
  if (std::error_code error = current_error()) return error;
  if (!buffer || buffer->length == 0) return {};
  pending_buffers_.push_back(buffer);
  last_pending_is_pooled_ = false;
  pending_bytes_ += buffer->length;
  maybe_upload_part(false);
  return current_error();
}

// Copies the bytes, so the caller may reuse data after the return. With a part size of 100 and 30
// bytes pending, 250 new bytes go as 70 to fill the first part, 100 for the second, and 80 that
// stay pending. An error raised by the last upload step is returned by the next call.
std::error_code S3Writer::do_write(const uint8_t* data, uint64_t count) {
  if (completed_) return make_error_code(VR_INTERNAL_ERROR);
  if (std::error_code error = current_error()) return error;
  if (count == 0) return {};
  if (!part_buffer_pool_) part_buffer_pool_.emplace(part_size_, 0, 0);
  uint64_t copied = 0;
  for (;;) {
    if (std::error_code error = current_error()) return error;
    const VirelBufferPtr* last = pending_buffers_.empty() ? nullptr : &pending_buffers_.back();
    // Only the writer's own buffers take copies: a buffer the caller handed
    // to write may still be shared with the caller.
    if (last == nullptr || !*last || !last_pending_is_pooled_ || (*last)->length >= (*last)->fill_size()) {
      pending_buffers_.push_back(part_buffer_pool_->acquire());
      last_pending_is_pooled_ = true;
    }
    VirelBuffer& buffer = *pending_buffers_.back();
    // At least 1, because maybe_upload_part leaves fewer than part_size_ bytes pending unless an
    // error is set, which returns above. The middle term stops the copy at the part boundary, so a
    // pooled buffer is not appended to once a part reads it.
    const uint64_t n = std::min({buffer.fill_size() - buffer.length, part_size_ - pending_bytes_, count - copied});
    std::memcpy(buffer.content_begin() + buffer.length, data + copied, n);
    buffer.length += n;
    pending_bytes_ += n;
    copied += n;
    maybe_upload_part(false);
    if (copied == count) return {};
  }
}

// Loops because one buffer can hold several parts. Afterwards, unless an error is set, fewer than
// part_size_ bytes are pending, or none when final; the cut in spawn_part_upload relies on this.
void S3Writer::maybe_upload_part(bool final) {
  const uint64_t threshold = final ? 1 : part_size_;
  while (!current_error() && pending_bytes_ >= threshold) spawn_part_upload();
}

void S3Writer::spawn_part_upload() {
  ensure_upload_started();
  {
    std::unique_lock<std::mutex> lock(in_flight_mutex_);
    // Holds the owner back while the limit of parallel parts is reached; an error also ends the
    // wait. The predicate takes error_mutex_ under in_flight_mutex_, so no code may lock the two
    // in the opposite order.
    in_flight_changed_.wait(lock, [this] { return current_error() || in_flight_ < max_parallel_uploads_; });
    if (current_error()) return;
    ++in_flight_;
  }
  PartUpload part;
  part.part_length = std::min(part_size_, pending_bytes_);
  // The bytes beyond this part. All of them sit in the last buffer, since less than a part was
  // pending before that buffer was added.
  const uint64_t remainder = pending_bytes_ - part.part_length;
  const size_t count = pending_buffers_.size();
  const uint64_t last_length = pending_buffers_.back()->length;
  part.first_buffer_start = first_buffer_start_;
  // Example with a part size of 100 and a single buffer of 250 bytes, second round:
  // first_buffer_start_ is 100, 150 are pending and remainder is 50, so the length is 250 - 50 -
  // 100 = 100 and the chunk covers bytes 100 to 199.
  part.last_buffer_length = last_length - remainder - (count == 1 ? first_buffer_start_ : 0);
  part.last_buffer_total = last_length;
  for (size_t i = 0; i < count; ++i) {
    const VirelBuffer& buffer = *pending_buffers_[i];
    const uint64_t begin = i == 0 ? first_buffer_start_ : 0;
    const uint64_t end = i + 1 == count ? last_length - remainder : buffer.length;
    part.chunks.emplace_back(buffer.content_begin() + begin, end - begin);
  }
  part.buffers = std::move(pending_buffers_);
  pending_buffers_.clear();
  if (remainder > 0) {
    pending_buffers_.push_back(part.buffers.back());
    first_buffer_start_ = last_length - remainder;
    pending_bytes_ = remainder;
  } else {
    first_buffer_start_ = 0;
    pending_bytes_ = 0;
    last_pending_is_pooled_ = false;
  }
  // Numbered from 1 in stream order before the coroutine starts, so the parts may finish in any
  // order.
  part.part = ++part_count_;
  log_trace(
      "spawning upload for: part: {}, part_length: {}, buffer count: {}, first_buffer_start: {}, "
      "last_buffer_length: {}, last_buffer->length(): {} start address: {}",
      part.part, part.part_length, part.buffers.size(), part.first_buffer_start, part.last_buffer_length,
      part.last_buffer_total, fmt::ptr(part.chunks.front().data()));
  // The coroutine holds a plain pointer to the writer. The part is already counted in in_flight_,
  // so the waits in finish, close and the destructor keep the writer alive until it has ended.
  asio::spawn(
      asio::make_strand(executor_),
      [this, part = std::move(part)](asio::yield_context yield) mutable { upload_part(std::move(part), yield); },
      boost::coroutines::attributes(kCoroutineStack));
}

void S3Writer::wait_for_uploads() {
  std::unique_lock<std::mutex> lock(in_flight_mutex_);
  in_flight_changed_.wait(lock, [this] { return in_flight_ == 0; });
}

// Uploads the rest as a last, possibly short part and waits, because parts report failure only
// through error_. When status already holds an error, the object is not completed and that status
// stands. If the closing request fails, completed_ stays false and a later call can send it again.
std::error_code S3Writer::finish(std::error_code& status, bool& retry) {
  retry = false;
  if (completed_) return {};
  maybe_upload_part(true);
  wait_for_uploads();
  if (status) return {};
  if (std::error_code error = current_error()) return error;
  std::error_code result;
  // A multipart upload cannot be completed without a part, so an empty object is stored by one
  // PUT.
  if (part_count_ == 0) {
    result = run_blocking([this](asio::yield_context yield) { return put_empty_object(yield); });
  } else {
    result = run_blocking([this](asio::yield_context yield) { return complete_multipart_upload(yield); });
  }
  if (result) return result;
  upload_id_.reset();
  completed_ = true;
  return {};
}

// After a successful finish this does nothing. Otherwise it cancels: it returns the first error,
// or VR_CANCELED when there was none, and only after the running parts have ended.
std::error_code S3Writer::close() {
  if (completed_) return {};
  std::error_code result;
  {
    std::lock_guard<std::mutex> lock(error_mutex_);
    if (!error_) error_ = make_error_code(VR_CANCELED);
    result = error_;
  }
  wait_for_uploads();
  pending_buffers_.clear();
  pending_bytes_ = 0;
  first_buffer_start_ = 0;
  return result;
}

std::error_code S3Writer::start_multipart_upload(asio::yield_context yield) {
  try {
    http::request<http::empty_body> request{http::verb::post,
                                            storage_access_->request_target(location_, "/" + key_ + "?uploads"), 11};
    set_common_fields(request, storage_access_->endpoint_host(location_));
    request.set("x-amz-content-sha256", kEmptyPayloadHash);
    request.set("x-amz-storage-class", storage_class_name(storage_access_->block_storage_class()));
    request.set("x-amz-checksum-algorithm", "SHA256");
    request.set("x-amz-checksum-sha256", empty_digest_base64());
    S3Response response;
    execute_s3_request(
        connection_pool_, *storage_access_->credentials_provider(), request, response,
        request_description(kEmptyPayloadHash), [this] { check_canceled(); }, yield);
    tinyxml2::XMLDocument document;
    document.Parse(response.body().data(), response.body().size());
    const tinyxml2::XMLElement* root = document.FirstChildElement("InitiateMultipartUploadResult");
    const char* upload_id = root == nullptr ? nullptr : element_text(root->FirstChildElement("UploadId"));
    // A successful status is not enough: without an UploadId no part could be addressed. The text
    // belongs to document, so it is copied into upload_id_ before document goes away.
    if (upload_id == nullptr || *upload_id == '\0') {
      log_error("error parsing initiate multipart upload response: {} {}", response.result_int(),
                mask_s3_log_text(response.body()));
      return make_error_code(VR_UPLOAD_ERROR);
    }
    upload_id_ = upload_id;
    log_debug("created multipart upload {} -> UploadId: {:16.16}", key_, *upload_id_);
    return {};
  } catch (const canceled_error&) {
    log_error("S3Writer::start_multipart_upload() canceled");
    return make_error_code(VR_CANCELED);
  } catch (const std::exception& exception) {
    log_error("S3Writer::start_multipart_upload() - HTTP request failed with a standard C++ exception: {}",
              exception.what());
    return make_error_code(VR_UPLOAD_ERROR);
  }
}

std::error_code S3Writer::put_empty_object(asio::yield_context yield) {
  try {
    http::request<http::empty_body> request{http::verb::put, storage_access_->request_target(location_, "/" + key_),
                                            11};
    set_common_fields(request, storage_access_->endpoint_host(location_));
    ErrorOr<std::array<uint8_t, 16>> md5 = calc_md5_buffer("", 0);
    if (!md5.has_value()) return md5.error();
    ErrorOr<std::string> md5_text =
        binary_to_base64(std::string_view(reinterpret_cast<const char*>(md5->data()), md5->size()));
    if (!md5_text.has_value()) return md5_text.error();
    request.set(http::field::content_md5, *md5_text);
    request.set("x-amz-content-sha256", kEmptyPayloadHash);
    // Set by hand because prepare_payload is not called and Beast adds no Content-Length by
    // itself.
    request.set(http::field::content_length, "0");
    request.set(http::field::content_type, "binary/octet-stream");
    request.set("x-amz-storage-class", storage_class_name(storage_access_->block_storage_class()));
    S3Response response;
    execute_s3_request(
        connection_pool_, *storage_access_->credentials_provider(), request, response,
        request_description(kEmptyPayloadHash), [this] { check_canceled(); }, yield);
    log_debug("stored empty object {}", key_);
    return {};
  } catch (const canceled_error&) {
    log_error("S3Writer::put_empty_object() canceled");
    return make_error_code(VR_CANCELED);
  } catch (const std::exception& exception) {
    log_error("S3Writer::put_empty_object() - HTTP request failed with a standard C++ exception: {}", exception.what());
    return make_error_code(VR_UPLOAD_ERROR);
  }
}

// Turns failures into a code and goes on to on_part_upload_complete, since a part that left
// without lowering in_flight_ would block the owner for good. One digest serves twice, as hex for
// the payload hash and as base64 for the checksum.
void S3Writer::upload_part(PartUpload part, asio::yield_context yield) {
  std::error_code result;
  try {
    ErrorOr<std::array<uint8_t, 32>> digest = calc_sha256(part.chunks);
    if (!digest.has_value()) {
      result = digest.error();
    } else {
      const std::string hex = to_hex(digest->data(), digest->size());
      const std::string b64 = base64_encode(digest->data(), digest->size());
      const std::string path = fmt::format("/{}?partNumber={}&uploadId={}", key_, part.part, *upload_id_);
      http::request<virel_buffers_body> request{http::verb::put, storage_access_->request_target(location_, path), 11};
      set_common_fields(request, storage_access_->endpoint_host(location_));
      request.set("x-amz-content-sha256", hex);
      request.set("x-amz-sdk-checksum-algorithm", "SHA256");
      request.set("x-amz-checksum-sha256", b64);
      request.set(http::field::content_length, std::to_string(part.part_length));
      request.set(http::field::content_type, "binary/octet-stream");
      request.body() = virel_buffers_body::value_type{part.buffers, part.chunks};
      S3Response response;
      execute_s3_request(
          connection_pool_, *storage_access_->credentials_provider(), request, response, request_description(hex),
          [this] { check_canceled(); }, yield);
      const auto etag_field = response.find(http::field::etag);
      const std::string etag = etag_field == response.end() ? std::string() : std::string(etag_field->value());
      const auto echo_field = response.find("x-amz-checksum-sha256");
      const std::string echo = echo_field == response.end() ? std::string() : std::string(echo_field->value());
      // S3 sends back the checksum of the part; a missing header leaves echo empty and so counts
      // as a mismatch.
      if (echo != b64) {
        log_error("part upload checksum error");
        result = make_error_code(VR_UPLOAD_ERROR);
      } else {
        log_debug("uploaded part {} etag {}", part.part, etag);
        std::lock_guard<std::mutex> lock(part_list_mutex_);
        etags_[part.part] = etag;
        checksums_[part.part] = b64;
      }
    }
  } catch (const canceled_error& exception) {
    log_error("upload part canceled: {}", exception.what());
    result = make_error_code(VR_CANCELED);
  } catch (const std::exception& exception) {
    log_error("error uploading: {}", exception.what());
    result = make_error_code(VR_UPLOAD_ERROR);
  }
  on_part_upload_complete(part, result);
}

void S3Writer::on_part_upload_complete(PartUpload& part, std::error_code result) {
  log_trace(
      "upload complete for: part: {}, part_length: {}, buffer count: {}, first_buffer_start: {}, "
      "last_buffer_length: {}, last_buffer->length(): {}, start address: {}, ec: {} - {}",
      part.part, part.part_length, part.buffers.size(), part.first_buffer_start, part.last_buffer_length,
      part.last_buffer_total, fmt::ptr(part.chunks.front().data()), result.value(),
      result ? result.message() : std::string("success"));
  // The buffers go back to the pool before the owner can see the part end.
  part.buffers.clear();
  // The error is stored before the count drops, so an owner woken by the last part finds it in
  // current_error.
  set_error(result);
  std::lock_guard<std::mutex> lock(in_flight_mutex_);
  --in_flight_;
  // Notified under the lock: once in_flight_ is 0 and the lock is released, the owner may destroy
  // the writer, so nothing may touch it afterwards.
  in_flight_changed_.notify_all();
}

std::error_code S3Writer::complete_multipart_upload(asio::yield_context yield) {
  try {
    std::string body = "<CompleteMultipartUpload>";
    std::string digests;
    size_t parts = 0;
    {
      std::lock_guard<std::mutex> lock(part_list_mutex_);
      // S3 expects the parts in ascending number, and the joined digests must follow the same
      // order, so the order in which etags_ is walked matters.
      for (const auto& [part, etag] : etags_) {
        const std::string& checksum = checksums_[part];
        body += "<Part><ETag>" + etag + "</ETag><ChecksumSHA256>" + checksum + "</ChecksumSHA256><PartNumber>" +
                std::to_string(part) + "</PartNumber></Part>";
        log_debug("complete part {} {}", part, etag);
        ErrorOr<std::string> decoded = base64_decode(checksum);
        if (!decoded.has_value()) return make_error_code(VR_UPLOAD_ERROR);
        digests += *decoded;
        ++parts;
      }
    }
    body += "</CompleteMultipartUpload>";
    // The checksum of the checksums: three parts give 3 * 32 = 96 digest bytes, which are hashed
    // once more and encoded, followed by "-3".
    const std::string expected = base64_encode(calc_sha256_string(digests)) + "-" + std::to_string(parts);

    ErrorOr<std::array<uint8_t, 32>> body_digest = calc_sha256_buffer(body.data(), body.size());
    if (!body_digest.has_value()) return body_digest.error();
    const std::string hex = to_hex(body_digest->data(), body_digest->size());
    http::request<http::string_body> request{
        http::verb::post, storage_access_->request_target(location_, "/" + key_ + "?uploadId=" + *upload_id_), 11};
    set_common_fields(request, storage_access_->endpoint_host(location_));
    request.set("x-amz-content-sha256", hex);
    // The size must be read before body is moved into the request.
    request.set(http::field::content_length, std::to_string(body.size()));
    request.body() = std::move(body);
    S3Response response;
    execute_s3_request(
        connection_pool_, *storage_access_->credentials_provider(), request, response, request_description(hex),
        [this] { check_canceled(); }, yield);

    tinyxml2::XMLDocument document;
    document.Parse(response.body().data(), response.body().size());
    const tinyxml2::XMLElement* root = document.FirstChildElement("CompleteMultipartUploadResult");
    // S3 can answer this request with status 200 and an error document, so only the expected root
    // element counts as success.
    if (root == nullptr) {
      log_error("error parsing complete multipart response: {} {}", response.result_int(),
                mask_s3_log_text(response.body()));
      return make_error_code(VR_UPLOAD_ERROR);
    }
    if (const tinyxml2::XMLElement* checksum = root->FirstChildElement("ChecksumSHA256")) {
      // An element without text confirms nothing: it counts as a mismatch.
      const std::string received = element_text(checksum);
      if (received != expected) {
        log_error("S3Writer::complete_multipart_upload() - mismatched SHA256 `{}`, expected `{}`", received, expected);
        return make_error_code(VR_UPLOAD_ERROR);
      }
    }
    log_debug("completed multipart upload {} -> UploadId: {:16.16}", key_, *upload_id_);
    return {};
  } catch (const canceled_error&) {
    log_error("canceled during upload completion");
    return make_error_code(VR_CANCELED);
  } catch (const std::exception& exception) {
    log_error("exception during upload completion: {}", exception.what());
    return make_error_code(VR_UPLOAD_ERROR);
  }
}

} // namespace virel
