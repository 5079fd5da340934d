/*
 * Passes each call on to the wrapped provider with its arguments and returns the result as it is.
 * Only create_storage_reader does more: it raises the counter of the object's kind before
 * forwarding, so an open that fails is counted too.
 */
#pragma once
// A storage provider that counts the objects opened per kind and forwards
// everything to the provider it wraps: tests and storecat use it to show how
// many blocks came from storage rather than from the restored output.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "storage/node_storage_provider.h"

namespace testbed {

class CountingProvider : public virel::NodeStorageProvider {
public:
  // The provider must not be null, as the methods use it unchecked; shared ownership keeps it
  // alive as long as this object.
  explicit CountingProvider(std::shared_ptr<virel::NodeStorageProvider> inner) : inner_(std::move(inner)) {}

  virel::ErrorOr<std::unique_ptr<virel::TimestampedSeekableReader>> create_storage_reader(
      virel::StorageAccessToken token, const std::string& name, int kind) override {
    // A kind outside 0 to 5 is still forwarded but not counted, which keeps the index inside the
    // array.
    if (kind >= 0 && kind < kKinds) ++opens[kind];
    return inner_->create_storage_reader(token, name, kind);
  }
  virel::ErrorOr<std::unique_ptr<virel::Writer>> create_storage_writer(virel::StorageAccessToken token,
                                                                       const std::string& name, int kind) override {
    return inner_->create_storage_writer(token, name, kind);
  }
  std::unique_ptr<virel::NodeStorageUploadContext> create_upload_context() override {
    return inner_->create_upload_context();
  }
  [[nodiscard]] std::error_code delete_storage(virel::StorageAccessToken token, const std::string& name,
                                               int kind) override {
    return inner_->delete_storage(token, name, kind);
  }
  virel::ErrorOr<std::unique_ptr<ObjectAttributes>> get_object_modified(virel::StorageAccessToken token,
                                                                        const std::string& name, int kind) override {
    return inner_->get_object_modified(token, name, kind);
  }
  [[nodiscard]] std::error_code list_objects(virel::StorageAccessToken token, int kind,
                                             ListCallback callback) override {
    return inner_->list_objects(token, kind, std::move(callback));
  }

  uint64_t block_opens() const { return opens[virel::ObjectKind::block]; }

  static constexpr int kKinds = 6;
  // Atomic, so concurrent opens are counted without a lock. The class never resets the totals; to
  // measure one step, compare the values before and after it.
  std::atomic<uint64_t> opens[kKinds] = {};

private:
  std::shared_ptr<virel::NodeStorageProvider> inner_;
};

} // namespace testbed
