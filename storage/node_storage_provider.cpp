#include "storage/node_storage_provider.h"

#include <future>
#include <memory>

namespace virel {

std::optional<ObjectKindInfo> object_kind_info(int kind) noexcept {
  switch (kind) {
    case ObjectKind::block: return ObjectKindInfo{"blocks", ".data"};
    case ObjectKind::file_meta: return ObjectKindInfo{"files", ".meta"};
    case ObjectKind::configured_meta: return ObjectKindInfo{"", ".meta"};
    case ObjectKind::overlay_patch: return ObjectKindInfo{"overlays", ".ovrl"};
    case ObjectKind::overlay_index: return ObjectKindInfo{"overlays", ".indx"};
    case ObjectKind::missing_file_blocks: return ObjectKindInfo{"missing_file_blocks", ".meta"};
    default: return std::nullopt;
  }
}

std::error_code NodeStorageProvider::put_object(StorageAccessToken, const std::string& name, int kind,
                                                const uint8_t* data, uint64_t count) {
  // The promise is shared with the completion, which may still be returning
  // from set_value on its own thread when this one wakes up.
  auto done = std::make_shared<std::promise<std::error_code>>();
  std::future<std::error_code> result = done->get_future();
  {
    std::unique_ptr<NodeStorageUploadContext> context = create_upload_context();
    context->upload(name, kind, data, count, [done](std::error_code code) { done->set_value(code); });
    result.wait();
  }
  return result.get();
}

} // namespace virel
