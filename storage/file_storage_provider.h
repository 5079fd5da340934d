#pragma once
// FileStorageProvider: the folder store. Every object is one file:
//
//   <root>/<kind folder>/<name><kind extension>
//   (kind configured_meta: <configured folder>/<name>.meta)
//
// Object names must be UUID texts (36 characters, either case): any other
// name is refused with VR_INVALID_PARAMETER before a path is composed, so a
// name from outside can never point elsewhere in the file system.
//
// The provider has no mutable state: every operation may run on any thread
// at once. Never write one object through two writers at the same time (they
// would share the partial file). Failures are VrError codes or the system's.

#include <filesystem>
#include <memory>
#include <string>

#include "common/io_service.h"
#include "storage/node_storage_provider.h"

namespace virel {

class FileStorageProvider : public NodeStorageProvider {
public:
  // configured_folder: where kind configured_meta lives; without one that
  // kind fails with VR_CONFIGURATION_ERROR.
  explicit FileStorageProvider(std::filesystem::path root, std::filesystem::path configured_folder = {});

  ErrorOr<std::unique_ptr<TimestampedSeekableReader>> create_storage_reader(StorageAccessToken token,
                                                                            const std::string& name, int kind) override;
  ErrorOr<std::unique_ptr<Writer>> create_storage_writer(StorageAccessToken token, const std::string& name,
                                                         int kind) override;
  // Its threads ("FileStorageUploadContext-<i>", cut to the platform's name
  // length) start at once; destruction waits for every posted upload.
  std::unique_ptr<NodeStorageUploadContext> create_upload_context() override;
  [[nodiscard]] std::error_code put_object(StorageAccessToken token, const std::string& name, int kind,
                                           const uint8_t* data, uint64_t count) override;
  // Removing a missing object is no error; a kind folder left empty is
  // removed too.
  [[nodiscard]] std::error_code delete_storage(StorageAccessToken token, const std::string& name, int kind) override;
  // Does not touch the file system; the getters do, on each call.
  ErrorOr<std::unique_ptr<ObjectAttributes>> get_object_modified(StorageAccessToken token, const std::string& name,
                                                                 int kind) override;
  // Unsorted, not recursive; only names of exactly 36 bytes with the kind's
  // extension (case-sensitive).
  [[nodiscard]] std::error_code list_objects(StorageAccessToken token, int kind, ListCallback callback) override;

  virtual ErrorOr<std::unique_ptr<Writer>> create_writer(const std::filesystem::path& path);
  virtual ErrorOr<std::unique_ptr<TimestampedSeekableReader>> create_reader(const std::filesystem::path& path);

  const std::filesystem::path& root() const noexcept { return root_; }

private:
  ErrorOr<std::filesystem::path> object_folder(int kind) const;
  ErrorOr<std::string> object_extension(int kind) const;
  ErrorOr<std::filesystem::path> object_path(const std::string& name, int kind) const;

  const std::filesystem::path root_;
  const std::filesystem::path configured_folder_;
};

} // namespace virel
