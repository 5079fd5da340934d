#pragma once
// The storage provider interface: access to the stored objects of one
// backup node, addressed by (name, kind). Implementations: the folder store
// and the object store; tests use an in-memory provider.
//
// Ownership: readers, writers, upload contexts and attribute objects go to
// the caller as sole owners; the provider itself is shared. Any operation may
// be called at any time; nothing needs opening or closing. Operations report
// failures as error codes (VrError or the system's), never by throwing.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error_or.h"
#include "storage/reader.h"
#include "storage/writer.h"

namespace virel {

// The empty access value every object operation takes ahead of the name.
// Callers build one per call from the storage-lock access they hold; no
// provider reads it.
struct StorageAccessToken {};

// Object kinds travel as plain ints (ObjectKind::block is an int); any other
// value makes an operation fail with VR_INTERNAL_ERROR.
struct ObjectKind {
  static constexpr int block = 0;               // "blocks", ".data"
  static constexpr int file_meta = 1;           // "files", ".meta"
  static constexpr int configured_meta = 2;     // the provider's configured folder, ".meta"
  static constexpr int overlay_patch = 3;       // "overlays", ".ovrl"
  static constexpr int overlay_index = 4;       // "overlays", ".indx"
  static constexpr int missing_file_blocks = 5; // "missing_file_blocks", ".meta"
};

struct ObjectKindInfo {
  std::string_view folder;    // empty for configured_meta: the configured folder itself
  std::string_view extension; // with its dot
};

// The folder and extension of a kind; empty for a value that is no kind.
std::optional<ObjectKindInfo> object_kind_info(int kind) noexcept;

// Made by a provider, used for any number of uploads, then destroyed.
class NodeStorageUploadContext {
public:
  using Completion = std::function<void(std::error_code)>;

  virtual ~NodeStorageUploadContext() = default;
  // Starts storing count bytes at data as (name, kind); completion gets the
  // result, possibly on another thread. data must stay valid until the
  // completion has run (only the pointer is kept).
  virtual void upload(const std::string& name, int kind, const uint8_t* data, uint64_t count,
                      Completion completion) = 0;
};

struct FileMeta;

class NodeStorageProvider {
public:
  class ObjectAttributes {
  public:
    virtual ~ObjectAttributes() = default;
    // Seconds since 1970-01-01 UTC.
    virtual ErrorOr<int64_t> last_modified() = 0;
    virtual ErrorOr<uint64_t> size() = 0;
    // The MD5 digest of the object's data.
    virtual ErrorOr<std::array<uint8_t, 16>> content_md5() = 0;
  };

  // Gets (object name, last-modified seconds since 1970-01-01 UTC); a
  // non-zero result ends the listing and is returned by list_objects.
  using ListCallback = std::function<std::error_code(const std::string& name, int64_t last_modified)>;

  virtual ~NodeStorageProvider() = default;

  virtual ErrorOr<std::unique_ptr<TimestampedSeekableReader>> create_storage_reader(StorageAccessToken token,
                                                                                    const std::string& name,
                                                                                    int kind) = 0;
  virtual ErrorOr<std::unique_ptr<Writer>> create_storage_writer(StorageAccessToken token, const std::string& name,
                                                                 int kind) = 0;
  virtual std::unique_ptr<NodeStorageUploadContext> create_upload_context() = 0;
  // Default: one upload through a fresh upload context, waited for on the
  // calling thread (the completion may run on another thread).
  [[nodiscard]] virtual std::error_code put_object(StorageAccessToken token, const std::string& name, int kind,
                                                   const uint8_t* data, uint64_t count);
  [[nodiscard]] virtual std::error_code delete_storage(StorageAccessToken token, const std::string& name, int kind) = 0;
  virtual ErrorOr<std::unique_ptr<ObjectAttributes>> get_object_modified(StorageAccessToken token,
                                                                         const std::string& name, int kind) = 0;
  [[nodiscard]] virtual std::error_code list_objects(StorageAccessToken token, int kind, ListCallback callback) = 0;

  // Reads a backed-up file's metadata object (defined with FileMeta, in
  // storage/file_meta.cpp).
  ErrorOr<FileMeta> get_file_meta(StorageAccessToken token, const std::string& file_id, int encryption_type,
                                  const std::string& key, int compression);
};

} // namespace virel
