#include "storage/restricted_reader.h"

#include "common/errors.h"
#include "common/logging.h"

namespace virel {
namespace detail {

std::error_code prepare_window(SeekableReader& inner, uint64_t offset, std::optional<uint64_t> window) {
  ErrorOr<uint64_t> landed = inner.seek(static_cast<int64_t>(offset), 0);
  if (!landed.has_value()) return landed.error();
  if (landed.value() != offset) {
    log_error("attempted to restrict reader to size {}, got {}", offset, landed.value());
    return VR_INTERNAL_ERROR;
  }
  if (window) inner.set_max_read_position(offset + *window);
  return {};
}

} // namespace detail

ErrorOr<std::unique_ptr<RestrictedReader>> RestrictedReader::create(std::unique_ptr<SeekableReader> inner,
                                                                    uint64_t offset, std::optional<uint64_t> size) {
  if (std::error_code error = detail::prepare_window(*inner, offset, size)) return error;
  return std::unique_ptr<RestrictedReader>(new RestrictedReader(std::move(inner), offset, size));
}

std::optional<uint64_t> RestrictedReader::size() {
  std::optional<uint64_t> inner_size = inner_->size();
  if (!inner_size) return std::nullopt;
  return window_length(*inner_size);
}

ErrorOr<std::unique_ptr<KnownSizeRestrictedReader>> KnownSizeRestrictedReader::create(
    std::unique_ptr<KnownSizeSeekableReader> inner, uint64_t offset, std::optional<uint64_t> size) {
  if (std::error_code error = detail::prepare_window(*inner, offset, size)) return error;
  return std::unique_ptr<KnownSizeRestrictedReader>(new KnownSizeRestrictedReader(std::move(inner), offset, size));
}

} // namespace virel
