/*
 * Appends each write to the caller's memory after checking the optional capacity.
 */
#include "storage/buffer_writer.h"

#include <cstring>

#include "common/errors.h"

namespace virel {

std::error_code BufferWriter::do_write(const uint8_t* data, uint64_t count) {
  // Subtracting count from the capacity keeps the sum from overflowing.
  if (capacity_ && (count > *capacity_ || written_ > *capacity_ - count)) return VR_WRITE_FAILURE;
  if (count > 0) std::memcpy(destination_ + written_, data, count);
  written_ += count;
  return {};
}

} // namespace virel
