/*
 * Stores, lists, inspects and deletes objects in an S3 bucket on behalf of the node. An object's
 * name and kind are turned into a key, a request is built for it, and the shared connection pool
 * sends it with signing and retries. Exceptions from sending are turned into error codes here, and
 * the callers of the empty-body requests also check the HTTP status, since a reply that arrives
 * may still be a refusal. Single-buffer uploads run as coroutines, while listing and deleting run
 * in the calling thread. Listing replies are XML, and object attributes are read from the same
 * parsed reply.
 */
#include "s3/virel_s3_storage_provider.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>
#include <fmt/format.h>
#include <tinyxml2.h>

#include "common/digest.h"
#include "common/errors.h"
#include "common/hex_text.h"
#include "common/logging.h"
#include "common/time_text.h"
#include "s3/aws_errors.h"
#include "s3/certificate_verification_error.h"
#include "s3/request_signing.h"
#include "s3/s3_log_masking.h"
#include "s3/s3_storage_class.h"
#include "common/base64.h"

namespace virel {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// 256 KiB (256 * 1024). put_object_async and everything it calls in the coroutine must fit on this
// stack, including local buffers.
constexpr size_t kUploadStack = 262'144;

// Accepts the whole 2xx range, since S3 answers a successful delete with 204 and not 200.
bool is_success(const S3Response& response) {
  const unsigned status = response.result_int();
  return status >= 200 && status <= 299;
}

// The element must not be null. An empty element such as <Key/> has no text node and yields "", so
// callers can build strings from the result. The pointer belongs to the XML document and is valid
// only while that lives.
const char* element_text(const tinyxml2::XMLElement* element) {
  const char* text = element->GetText();
  return text == nullptr ? "" : text;
}

// The IsTruncated flag of a ListObjectsV2 reply; VR_LIST_FAILURE when it is
// missing or no boolean.
ErrorOr<bool> is_truncated(const tinyxml2::XMLElement* root) {
  bool truncated = false;
  const tinyxml2::XMLElement* element = root->FirstChildElement("IsTruncated");
  if (element == nullptr || element->QueryBoolText(&truncated) != tinyxml2::XML_SUCCESS) {
    log_error("Error parsing IsTruncated in response");
    return make_error_code(VR_LIST_FAILURE);
  }
  return truncated;
}

// Only blocks have a storage class of their own; the other kinds share one setting.
std::string storage_class_for(const S3StorageAccess& access, int kind) {
  return storage_class_name(kind == ObjectKind::block ? access.block_storage_class() : access.other_storage_class());
}

// Starts uploads on behalf of a provider it does not own. The provider must outlive the context
// and also each upload started through it, because the coroutines keep using the raw pointer.
class VirelS3UploadContext final : public NodeStorageUploadContext {
public:
  explicit VirelS3UploadContext(VirelS3StorageProvider* provider) : provider_(provider) {}

  // Returns without waiting for the upload; the result arrives through completion, called from the
  // coroutine. The bytes at data are not copied, so they must stay valid and unchanged until then.
  void upload(const std::string& name, int kind, const uint8_t* data, uint64_t count, Completion completion) override {
    // The lambda captures this local pointer instead of this, so a running upload does not depend
    // on the context object staying alive.
    VirelS3StorageProvider* provider = provider_;
    asio::spawn(
        asio::make_strand(provider->executor()),
        [provider, name, kind, data, count, completion = std::move(completion)](asio::yield_context yield) {
          const std::error_code result = provider->put_object_async(name, kind, data, count, yield);
          if (completion) completion(result);
        },
        boost::coroutines::attributes(kUploadStack));
  }

private:
  VirelS3StorageProvider* provider_;
};

} // namespace

// Turns unreadable text into VR_LIST_FAILURE, the code that list_keys and S3ObjectAttributes use
// for other malformed replies.
ErrorOr<int64_t> parse_last_modified(const std::string& text) {
  const std::optional<int64_t> seconds = parse_iso8601_utc(text);
  if (!seconds) {
    log_error("failed to parse last modified");
    return make_error_code(VR_LIST_FAILURE);
  }
  return *seconds;
}

// Parses a decimal number with at most one leading sign, and the whole text must be used up. "+5"
// gives 5, while "", "-", "12a" and "--5" fail. Working on an unsigned magnitude lets the full
// int64 range through without signed overflow.
ErrorOr<int64_t> parse_int64(const std::string& text) {
  std::string_view digits(text);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The negative side reaches one further: "-9223372036854775808" is accepted, but the same digits
  // without the sign are out of range.
  const uint64_t max = negative ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                                : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || magnitude > max) {
    log_error("failed to parse int");
    return make_error_code(VR_LIST_FAILURE);
  }
  // The smallest value is returned directly, since its magnitude does not fit a positive int64_t
  // that could be negated.
  if (negative) return magnitude == max ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

VirelS3StorageProvider::VirelS3StorageProvider(std::shared_ptr<S3StorageAccess> access, const S3Location& location,
                                               std::string key_prefix, AwsConnectionPool& pool, uint64_t max_keys,
                                               VirelS3StorageProviderOptions options)
    : access_(std::move(access)),
      location_(location),
      executor_(pool.executor()),
      pool_(pool),
      key_prefix_(std::move(key_prefix)),
      max_keys_(max_keys),
      options_(std::move(options)) {}

// Gives the folder without a slash at either end added here; callers supply the separators. An
// unknown kind is VR_INTERNAL_ERROR.
ErrorOr<std::string> VirelS3StorageProvider::object_folder(int kind) const {
  const std::optional<ObjectKindInfo> info = object_kind_info(kind);
  if (!info) return make_error_code(VR_INTERNAL_ERROR);
  // This kind ignores key_prefix_ and uses the configured folder as it stands. With none
  // configured the call fails, so no key starting with a bare slash is built.
  if (kind == ObjectKind::configured_meta) {
    if (options_.configured_folder.empty()) return make_error_code(VR_CONFIGURATION_ERROR);
    return options_.configured_folder;
  }
  return fmt::format("{}/{}", key_prefix_, info->folder);
}

// Joins folder, name and extension: folder "p/f", name "a" and extension ".x" give "p/f/a.x".
// list_objects takes keys apart by the same layout, so the two must change together.
ErrorOr<std::string> VirelS3StorageProvider::object_key(const std::string& name, int kind) const {
  ErrorOr<std::string> folder = object_folder(kind);
  if (!folder.has_value()) return folder.error();
  // object_folder has already rejected unknown kinds, so the lookup can be dereferenced here.
  return fmt::format("{}/{}{}", *folder, name, object_kind_info(kind)->extension);
}

// Builds a request without a body; path starts with a slash and may carry a query. The number 11
// is HTTP/1.1 in Beast's notation.
S3EmptyRequest VirelS3StorageProvider::make_request(http::verb method, const std::string& path) const {
  S3EmptyRequest request{method, access_->request_target(location_, path), 11};
  request.set(http::field::host, access_->endpoint_host(location_));
  request.set(http::field::user_agent, kS3UserAgent);
  request.keep_alive(true);
  // Must be the same hash that execute passes to request_description, because the signature covers
  // the payload hash.
  request.set("x-amz-content-sha256", kEmptyPayloadHash);
  return request;
}

// Collects what the sending code needs for signing and retrying. payload_hash has to match the
// request's x-amz-content-sha256 header: the empty hash for make_request, the hex digest for
// put_object_async.
S3RequestDescription VirelS3StorageProvider::request_description(std::string payload_hash) const {
  return S3RequestDescription{.payload_hash = std::move(payload_hash),
                              .region = location_.region,
                              .bucket = location_.bucket,
                              .io_timeout = options_.requests.io_timeout,
                              .backoff_base = options_.requests.retry_delay,
                              .retry_window = options_.requests.retry_window,
                              .backoff_hooks = options_.backoff_hooks};
}

// Sends without a yield context and lets exceptions through. A normal return only means that a
// response was received, so callers still have to check its status.
void VirelS3StorageProvider::execute(S3EmptyRequest& request, S3Response& response) const {
  retry_http(pool_, *access_->credentials_provider(), request, response, request_description(kEmptyPayloadHash));
}

// Wraps execute so that no exception escapes; whatever was thrown is logged under operation and
// becomes failure. An empty result does not mean success at the HTTP level: a 403 also comes back
// that way, so callers test is_success next.
std::error_code VirelS3StorageProvider::execute_logged(S3EmptyRequest& request, S3Response& response,
                                                       const char* operation, VrError failure) const {
  try {
    execute(request, response);
    return {};
  } catch (const std::exception& error) {
    log_error("VirelS3StorageProvider::{}() - HTTP request failed with a standard C++ exception: {}", operation,
              error.what());
  } catch (...) {
    log_error("VirelS3StorageProvider::{}() - HTTP request failed with an unrecognized exception", operation);
  }
  return make_error_code(failure);
}

ErrorOr<std::unique_ptr<TimestampedSeekableReader>> VirelS3StorageProvider::create_storage_reader(
    StorageAccessToken, const std::string& name, int kind) {
  ErrorOr<std::string> key = object_key(name, kind);
  if (!key.has_value()) return key.error();
  // The cancellation callback captures this, so the provider must outlive the reader.
  return std::unique_ptr<TimestampedSeekableReader>(std::make_unique<S3Reader>(
      access_, location_, pool_, *key, [this] { return canceled(); }, options_.requests.retry_delay,
      options_.requests.retry_window, executor_, options_.reader));
}

ErrorOr<std::unique_ptr<Writer>> VirelS3StorageProvider::create_storage_writer(StorageAccessToken,
                                                                               const std::string& name, int kind) {
  ErrorOr<std::string> key = object_key(name, kind);
  if (!key.has_value()) return key.error();
  S3WriterOptions writer_options;
  // Parts get their own I/O timeout, while the other requests of this provider use
  // requests.io_timeout.
  writer_options.io_timeout = options_.requests.part_io_timeout;
  writer_options.backoff_base = options_.requests.retry_delay;
  writer_options.retry_window = options_.requests.retry_window;
  writer_options.backoff_hooks = options_.backoff_hooks;
  return std::unique_ptr<Writer>(std::make_unique<S3Writer>(access_, location_, pool_, *key, options_.part_size,
                                                            options_.parallel_parts, executor_,
                                                            std::move(writer_options)));
}

std::unique_ptr<NodeStorageUploadContext> VirelS3StorageProvider::create_upload_context() {
  return std::make_unique<VirelS3UploadContext>(this);
}

// Uploads one buffer with a single PUT, suspending on yield while it waits. The buffer is read for
// both digests, again for the body, and once more after a checksum mismatch, so it must not change
// until this returns. Failures before sending return the error of the step that failed.
std::error_code VirelS3StorageProvider::put_object_async(const std::string& name, int kind, const uint8_t* data,
                                                         uint64_t count, asio::yield_context yield) {
  ErrorOr<std::string> key = object_key(name, kind);
  if (!key.has_value()) return key.error();
  ErrorOr<std::array<uint8_t, 32>> sha256 = calc_sha256_buffer(data, count);
  if (!sha256.has_value()) return sha256.error();
  const std::string hex = to_hex(sha256->data(), sha256->size());
  ErrorOr<std::array<uint8_t, 16>> md5 = calc_md5_buffer(data, count);
  if (!md5.has_value()) return md5.error();
  // Content-MD5 carries the 16 raw digest bytes in base64, 24 characters, whereas the SHA-256
  // header carries 64 hex digits.
  ErrorOr<std::string> md5_text = binary_to_base64(std::string_view(reinterpret_cast<const char*>(md5->data()), 16));
  if (!md5_text.has_value()) return md5_text.error();

  using Body = http::span_body<const char>;
  http::request<Body> request{http::verb::put, access_->request_target(location_, "/" + *key), 11};
  request.set(http::field::host, access_->endpoint_host(location_));
  request.set(http::field::user_agent, kS3UserAgent);
  request.keep_alive(true);
  request.set(http::field::content_md5, *md5_text);
  request.set("x-amz-content-sha256", hex);
  // Set by hand because the message's prepare_payload, which would derive it from the body, is not
  // called.
  request.set(http::field::content_length, std::to_string(count));
  request.set(http::field::content_type, "binary/octet-stream");
  request.set("x-amz-storage-class", storage_class_for(*access_, kind));
  // The span only refers to data, so the request can be sent again without copying the payload.
  request.body() = Body::value_type(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
  try {
    S3Response response;
    // Returning normally counts as success; failures arrive as exceptions and are sorted by type
    // below.
    execute_s3_request(
        pool_, *access_->credentials_provider(), request, response, request_description(hex),
        [this] {
          // Throwing is how cancellation leaves the sending code; the canceled_error handler turns
          // it into VR_CANCELED.
          if (canceled()) throw canceled_error("");
        },
        yield);
    return {};
  } catch (const aws_checksum_type_mismatch& mismatch) {
    // Hashing the buffer again shows where the mismatch arose: a digest different from hex means
    // the memory changed after it was first hashed. The result is only logged, and the upload
    // fails either way.
    ErrorOr<std::array<uint8_t, 32>> again = calc_sha256_buffer(data, count);
    if (again.has_value()) {
      log_error("after retrying upload, calculated sha256 hash does not match expected. Expected: {}, Actual: {}", hex,
                to_hex(again->data(), again->size()));
    } else {
      log_error("failed to calculate sha256 hash: {}", again.error().message());
    }
    log_error("AWS checksum mismatch {}, {}", mismatch.status, mask_s3_log_text(mismatch.body));
    return make_error_code(VR_UPLOAD_ERROR);
  } catch (const canceled_error& canceled) {
    log_error("upload part canceled: {}", canceled.what());
    return make_error_code(VR_CANCELED);
  } catch (const certificate_verification_error& error) {
    log_error("Unable to verify certificate {}", error.what());
    return make_error_code(VR_CERT_VERIFICATION_FAILED);
  } catch (const std::exception& error) {
    log_error("error uploading: {}", error.what());
    return make_error_code(VR_UPLOAD_ERROR);
  }
}

// Fails with VR_DELETE_FAILURE both when no response arrives and when the response is not 2xx.
std::error_code VirelS3StorageProvider::delete_storage(StorageAccessToken, const std::string& name, int kind) {
  ErrorOr<std::string> key = object_key(name, kind);
  if (!key.has_value()) return key.error();
  S3EmptyRequest request = make_request(http::verb::delete_, "/" + *key);
  S3Response response;
  if (std::error_code error = execute_logged(request, response, "delete_storage", VR_DELETE_FAILURE)) return error;
  if (!is_success(response)) return make_error_code(VR_DELETE_FAILURE);
  return {};
}

std::error_code VirelS3StorageProvider::list_objects(StorageAccessToken, int kind, ListCallback callback) {
  ErrorOr<std::string> folder = object_folder(kind);
  if (!folder.has_value()) return folder.error();
  // The trailing slash keeps sibling folders out: "p/f/" does not match "p/f2/a.x".
  const std::string prefix = *folder + "/";
  const std::string_view extension = object_kind_info(kind)->extension;
  // Kinds share folders (patch streams and indexes), and a listing by prefix
  // also reaches deeper keys: only keys right in the folder with the kind's
  // extension are the kind's objects.
  return list_keys(prefix, [&](const std::string& key, int64_t modified) -> std::error_code {
    const std::string_view view(key);
    // The length test comes first, so that the subtractions cannot wrap around and prefix and
    // extension cannot claim the same characters.
    if (view.size() < prefix.size() + extension.size() || view.substr(0, prefix.size()) != prefix ||
        view.substr(view.size() - extension.size()) != extension) {
      // An empty error code means carry on, so foreign keys are passed over without ending the
      // listing.
      return {};
    }
    // With prefix "p/f/" and extension ".x", the key "p/f/a.x" has 7 - 4 - 2 = 1 character of
    // name, "a". The key "p/f/d/b.x" gives "d/b" and is dropped for its slash.
    const std::string_view name = view.substr(prefix.size(), view.size() - prefix.size() - extension.size());
    if (name.find('/') != std::string_view::npos) return {};
    return callback(std::string(name), modified);
  });
}

// Fetches page after page until S3 reports that the listing is complete, calling callback for each
// key as it is read. Entries are delivered before the rest of the page is checked, so an error can
// follow after callback has already seen some keys.
std::error_code VirelS3StorageProvider::list_keys(const std::string& prefix, const ListCallback& callback) {
  // Empty for the first page; afterwards it holds the position that the previous page handed out.
  std::optional<std::string> token;
  for (;;) {
    std::string query = fmt::format("&prefix={}&max-keys={}", uri_encode(prefix), max_keys_);
    // The token is opaque text and may contain characters with a meaning in a query, so it is
    // encoded like the prefix.
    if (token) query += "&continuation-token=" + uri_encode(*token);
    S3EmptyRequest request = make_request(http::verb::get, "/?list-type=2" + query);
    S3Response response;
    if (std::error_code error = execute_logged(request, response, "list_objects", VR_LIST_FAILURE)) return error;
    if (!is_success(response)) {
      log_error("VirelS3StorageProvider::list_objects() - retry_http() failed with status {}", response.result_int());
      return make_error_code(VR_LIST_FAILURE);
    }
    // Entities are decoded and whitespace is kept, so a key written as "a&amp;b" or one with
    // double spaces comes out exactly as stored.
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    // The parse result needs no test of its own: after an error tinyxml2 drops the tree, and the
    // missing root is caught below.
    document.Parse(response.body().data(), response.body().size());
    const tinyxml2::XMLElement* root = document.FirstChildElement("ListBucketResult");
    if (root == nullptr) {
      log_error("error parsing list bucket response: {} {}", response.result_int(), mask_s3_log_text(response.body()));
      return make_error_code(VR_LIST_FAILURE);
    }
    int key_count = 0;
    const tinyxml2::XMLElement* key_count_element = root->FirstChildElement("KeyCount");
    if (key_count_element == nullptr || key_count_element->QueryIntText(&key_count) != tinyxml2::XML_SUCCESS) {
      log_error("Error parsing KeyCount in response");
      return make_error_code(VR_LIST_FAILURE);
    }
    const ErrorOr<bool> truncated = is_truncated(root);
    if (!truncated.has_value()) return truncated.error();
    int contents_count = 0;
    for (const tinyxml2::XMLElement* contents = root->FirstChildElement("Contents"); contents != nullptr;
         contents = contents->NextSiblingElement("Contents")) {
      ++contents_count;
      const tinyxml2::XMLElement* key = contents->FirstChildElement("Key");
      if (key == nullptr) {
        log_error("Key element not found in Contents");
        return make_error_code(VR_LIST_FAILURE);
      }
      const tinyxml2::XMLElement* modified = contents->FirstChildElement("LastModified");
      if (modified == nullptr) {
        log_error("LastModified element not found in Contents");
        return make_error_code(VR_LIST_FAILURE);
      }
      ErrorOr<int64_t> time = parse_last_modified(element_text(modified));
      if (!time.has_value()) {
        log_error("failed to parse LastModified element: {}", element_text(modified));
        return make_error_code(VR_LIST_FAILURE);
      }
      // An error from callback ends the listing at once and is returned unchanged, which lets a
      // caller stop early with its own code.
      if (std::error_code stop = callback(element_text(key), *time)) return stop;
    }
    // Compares the entries actually seen with the count S3 announced, so a reply with missing
    // entries is not taken for a full page.
    if (contents_count != key_count) {
      log_error("Number of Contents elements doesn't match KeyCount");
      return make_error_code(VR_LIST_FAILURE);
    }
    // The only successful end: a page that passed its checks and is marked as the last.
    if (!*truncated) return {};
    const tinyxml2::XMLElement* next = root->FirstChildElement("NextContinuationToken");
    if (next == nullptr) {
      log_error("Error parsing NextContinuationToken in response");
      return make_error_code(VR_LIST_FAILURE);
    }
    const std::string next_token = element_text(next);
    // Without a usable token the next page cannot be asked for. Returning success would pass off a
    // partial listing as complete.
    if (next_token.empty()) {
      log_error("Empty NextContinuationToken in response");
      return make_error_code(VR_LIST_FAILURE);
    }
    // next_token is a copy, as the document it came from is destroyed at the end of this round.
    token = next_token;
  }
}

// Looks the object up by listing with its full key as the prefix. A failed request gives
// VR_READ_FAILURE, a malformed reply VR_LIST_FAILURE, and a well-formed reply without the key
// VR_FILE_DOES_NOT_EXIST, so callers can tell absence from trouble.
ErrorOr<std::unique_ptr<NodeStorageProvider::ObjectAttributes>> VirelS3StorageProvider::get_object_modified(
    StorageAccessToken, const std::string& name, int kind) {
  ErrorOr<std::string> key = object_key(name, kind);
  if (!key.has_value()) return key.error();
  S3EmptyRequest request = make_request(http::verb::get, "/?list-type=2&prefix=" + uri_encode(*key));
  S3Response response;
  try {
    execute(request, response);
  } catch (...) {
    log_error("VirelS3StorageProvider::get_object_modified() - retry_http() failed with an exception");
    return make_error_code(VR_READ_FAILURE);
  }
  if (!is_success(response)) {
    log_error("VirelS3StorageProvider::get_object_modified() - retry_http() failed with result {}",
              response.result_int());
    return make_error_code(VR_READ_FAILURE);
  }
  // Allocated on the heap because the returned attributes take it over and keep pointing into it.
  auto document = std::make_unique<tinyxml2::XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
  document->Parse(response.body().data(), response.body().size());
  const tinyxml2::XMLElement* root = document->FirstChildElement("ListBucketResult");
  if (root == nullptr) {
    log_error("error parsing list bucket response: {} {}", response.result_int(), mask_s3_log_text(response.body()));
    return make_error_code(VR_LIST_FAILURE);
  }
  // Only checked for being present and readable; its value does not matter here, as no second page
  // is fetched.
  const ErrorOr<bool> truncated = is_truncated(root);
  if (!truncated.has_value()) return truncated.error();
  // The prefix also lists longer keys ("<key>.old"); only the exact key
  // answers. Listings are in key order, so the key itself comes first.
  const tinyxml2::XMLElement* found = nullptr;
  for (const tinyxml2::XMLElement* contents = root->FirstChildElement("Contents"); contents != nullptr;
       contents = contents->NextSiblingElement("Contents")) {
    const tinyxml2::XMLElement* key_element = contents->FirstChildElement("Key");
    // An entry without a Key is skipped here, while list_keys treats it as an error.
    if (key_element == nullptr || *key != element_text(key_element)) continue;
    // The loop goes on after a match so that a second entry with the same key is noticed.
    if (found != nullptr) {
      log_error("multiple S3 objects listed with the same S3 path");
      return make_error_code(VR_LIST_FAILURE);
    }
    found = contents;
  }
  if (found == nullptr) {
    log_error("no S3 objects listed with the given S3 path");
    return make_error_code(VR_FILE_DOES_NOT_EXIST);
  }
  // Moving the unique_ptr leaves the document at its address, so found stays valid inside the new
  // object.
  return std::unique_ptr<ObjectAttributes>(std::make_unique<S3ObjectAttributes>(std::move(document), found));
}

// contents must be a non-null element of document. Owning the document here is what keeps that
// pointer usable.
S3ObjectAttributes::S3ObjectAttributes(std::unique_ptr<tinyxml2::XMLDocument> document,
                                       const tinyxml2::XMLElement* contents)
    : document_(std::move(document)), contents_(contents) {}

// Destroying document_ needs the complete XMLDocument type, which tinyxml2.h provides in this
// file.
S3ObjectAttributes::~S3ObjectAttributes() = default;

ErrorOr<int64_t> S3ObjectAttributes::last_modified() {
  const tinyxml2::XMLElement* element = contents_->FirstChildElement("LastModified");
  if (element == nullptr) {
    log_error("LastModified element not found in Contents");
    return make_error_code(VR_LIST_FAILURE);
  }
  return parse_last_modified(element_text(element));
}

// Parsed as a signed number first, so sizes up to 9223372036854775807 are accepted.
ErrorOr<uint64_t> S3ObjectAttributes::size() {
  const tinyxml2::XMLElement* element = contents_->FirstChildElement("Size");
  if (element == nullptr) {
    log_error("Size element not found in Contents");
    return make_error_code(VR_LIST_FAILURE);
  }
  ErrorOr<int64_t> value = parse_int64(element_text(element));
  if (!value.has_value()) return value.error();
  // Without this test "-1" would be cast to 18446744073709551615.
  if (*value < 0) {
    log_error("negative object size {}", *value);
    return make_error_code(VR_LIST_FAILURE);
  }
  return static_cast<uint64_t>(*value);
}

// Reads the digest from the ETag, which is the object's MD5 only for some uploads. Text that does
// not decode to exactly 16 bytes gives an error and no digest.
ErrorOr<std::array<uint8_t, 16>> S3ObjectAttributes::content_md5() {
  const tinyxml2::XMLElement* element = contents_->FirstChildElement("ETag");
  if (element == nullptr) {
    log_error("ETag element not found in Contents");
    return make_error_code(VR_LIST_FAILURE);
  }
  std::string_view text = element_text(element);
  // S3 puts the ETag in quotes: 34 characters become 32 hex digits, then 16 bytes. The length test
  // keeps a lone quote from being taken as both the opening and the closing one.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  ErrorOr<std::string> bytes = hex_to_binary(text);
  if (!bytes.has_value()) return bytes.error();
  if (bytes->size() != 16) return make_error_code(VR_INTERNAL_ERROR);
  std::array<uint8_t, 16> digest{};
  std::copy(bytes->begin(), bytes->end(), digest.begin());
  return digest;
}

} // namespace virel
