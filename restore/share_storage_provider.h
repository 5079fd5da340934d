#pragma once
// ShareStorageProvider: a backup node's stored objects in a folder of a
// network share ("\\server\share\node1", either slash), read through the
// machine's connection to the share (platform/shares.h), which the
// network-share sign-in of the plan made beforehand. The folder store's
// layout: "<root>\blocks\<name>.data", "<root>\files\<name>.meta", ...
//
// Read-only: a restore reads the node's objects and writes none, so every
// writing operation fails with VR_PERMISSION_ERROR and nothing reaches the
// share. Errors: an object that is not there VR_FILE_DOES_NOT_EXIST, a name
// that is no UUID VR_INVALID_PARAMETER, configured_meta (no configured
// folder) VR_CONFIGURATION_ERROR; anything else the share gives as the
// system's error number. Readers know their object's size and last write
// time as the share gives them when it was opened; listings give time 0.
//
// Threads: any; each reader has one owner and thread at a time (the
// machine's share files are so, platform/shares.h).

#include <memory>
#include <string>

#include "platform/machine.h"
#include "storage/node_storage_provider.h"

namespace ImageRestoreLib {

class ShareStorageProvider : public virel::NodeStorageProvider {
public:
  // root: the node's folder on the share; machine: whose connections are
  // read (the current machine when null).
  explicit ShareStorageProvider(std::string root, std::shared_ptr<const platform::Machine> machine = nullptr);

  // Whether root names a folder on a connected share.
  bool folder_exists() const;

  virel::ErrorOr<std::unique_ptr<virel::TimestampedSeekableReader>> create_storage_reader(
      virel::StorageAccessToken token, const std::string& name, int kind) override;
  virel::ErrorOr<std::unique_ptr<virel::Writer>> create_storage_writer(virel::StorageAccessToken token,
                                                                       const std::string& name, int kind) override;
  std::unique_ptr<virel::NodeStorageUploadContext> create_upload_context() override;
  [[nodiscard]] std::error_code put_object(virel::StorageAccessToken token, const std::string& name, int kind,
                                           const uint8_t* data, uint64_t count) override;
  [[nodiscard]] std::error_code delete_storage(virel::StorageAccessToken token, const std::string& name,
                                               int kind) override;
  // Size, time and MD5 from the share, read on each call.
  virel::ErrorOr<std::unique_ptr<ObjectAttributes>> get_object_modified(virel::StorageAccessToken token,
                                                                        const std::string& name, int kind) override;
  // Names of exactly 36 bytes with the kind's extension, with time 0.
  [[nodiscard]] std::error_code list_objects(virel::StorageAccessToken token, int kind, ListCallback callback) override;

  const std::string& root() const noexcept { return root_; }

private:
  virel::ErrorOr<std::string> object_folder(int kind) const;
  virel::ErrorOr<std::string> object_path(const std::string& name, int kind) const;
  std::shared_ptr<const platform::Machine> machine() const;

  std::string root_; // backslashes, no trailing one
  std::shared_ptr<const platform::Machine> machine_;
};

} // namespace ImageRestoreLib
