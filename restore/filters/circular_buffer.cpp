/*
 * Keeps bytes in arrival order in a fixed array whose read and write positions wrap at the end.
 * Equal positions mean either empty or full, and empty_ tells which, so append, read and clear
 * must keep it in step.
 */
#include "restore/filters/circular_buffer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ImageRestoreLib {

// Zero capacity still allocates one byte, but free() is then 0, so append refuses data before it
// would divide by zero.
CircularBuffer::CircularBuffer(uint32_t capacity)
    : storage_(std::make_unique<uint8_t[]>(capacity == 0 ? 1 : capacity)),
      scratch_(std::make_unique<uint8_t[]>(capacity == 0 ? 1 : capacity)),
      capacity_(capacity) {
  clear();
}

void CircularBuffer::clear() noexcept {
  read_ = write_ = 0;
  empty_ = true;
  std::memset(storage_.get(), 0xEE, capacity_);
}

uint32_t CircularBuffer::size() const noexcept {
  if (empty_) return 0;
  // With capacity 10, read 7 and write 3 give 6 bytes; equal positions give 10, a full ring.
  return write_ > read_ ? write_ - read_ : capacity_ + write_ - read_;
}

void CircularBuffer::append(const uint8_t* bytes, uint32_t n) {
  if (n > free()) throw std::overflow_error("write too large in cb");
  if (n == 0) return;
  // With capacity 10, writing 5 bytes at position 8 puts 2 at the end and 3 at the front.
  const uint32_t first = std::min(n, capacity_ - write_);
  std::memcpy(storage_.get() + write_, bytes, first);
  std::memcpy(storage_.get(), bytes + first, n - first);
  write_ = (write_ + n) % capacity_;
  empty_ = false;
}

uint32_t CircularBuffer::read(uint8_t* out, uint32_t n) noexcept {
  const uint32_t count = std::min(n, size());
  if (count == 0) return 0;
  const uint32_t first = std::min(count, capacity_ - read_);
  std::memcpy(out, storage_.get() + read_, first);
  std::memcpy(out + first, storage_.get(), count - first);
  read_ = (read_ + count) % capacity_;
  // Positions that meet after a read mean the ring is empty, not full.
  if (read_ == write_) clear();
  return count;
}

const uint8_t* CircularBuffer::take(uint32_t n) {
  // read() never copies more than the ring holds, so an oversized n cannot overrun the scratch
  // array.
  if (read(scratch_.get(), n) < n) throw std::runtime_error("invalid read size in cb");
  return scratch_.get();
}

} // namespace ImageRestoreLib
