/*
 * Position bookkeeping for seekable readers: read and seek delegate to do_read and do_seek and
 * move position only when those succeed.
 */
#include "storage/reader.h"

#include "common/errors.h"
#include "common/logging.h"

namespace virel {

ErrorOr<size_t> SeekableReader::read(uint8_t* buffer, uint64_t count) {
  ErrorOr<size_t> result = do_read(buffer, count);
  // Advances by what was delivered, not by count, so a short read leaves position at the first
  // byte not yet returned.
  if (result.has_value()) position += static_cast<int64_t>(result.value());
  return result;
}

std::optional<uint64_t> SeekableReader::size() { return std::nullopt; }

void SeekableReader::set_max_read_position(uint64_t) {}

ErrorOr<uint64_t> SeekableReader::seek(int64_t offset, int direction) {
  const std::optional<uint64_t> length = size();
  int64_t target = 0;
  switch (direction) {
    case 0: target = offset; break;
    case 1: target = offset + position; break;
    case 2:
      if (!length) {
        log_error("SeekableReader::seek() - seek direction `end` only supported with readers reporting their length");
        return VR_UNSUPPORTED_SEEK_DIRECTION;
      }
      target = offset + static_cast<int64_t>(*length);
      break;
    default:
      log_error("SeekableReader::seek() - unsupported seek direction {}", direction);
      return VR_UNSUPPORTED_SEEK_DIRECTION;
  }
  // With a length of 100 and position 40, a relative offset of -50 gives -10 and becomes 0, while
  // 80 gives 120 and becomes 100.
  if (target < 0) target = 0;
  if (length && target > static_cast<int64_t>(*length)) target = static_cast<int64_t>(*length);
  if (target == position) return static_cast<uint64_t>(target);

  ErrorOr<uint64_t> reached = do_seek(target);
  // Takes the position do_seek reports, which need not equal target.
  if (reached.has_value()) position = static_cast<int64_t>(reached.value());
  return reached;
}

} // namespace virel
