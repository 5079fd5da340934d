/*
 * Holds one batch of bytes between read_ and write_ and gives it out in pieces; the next batch is
 * accepted once the two positions meet.
 */
#include "restore/filters/staging_buffer.h"

#include <algorithm>
#include <cstring>

#include "common/errors.h"

namespace ImageRestoreLib {

StagingBuffer::StagingBuffer(uint32_t capacity)
    : capacity_(capacity), storage_(std::make_unique<uint8_t[]>(capacity == 0 ? 1 : capacity)) {}

uint8_t* StagingBuffer::write_area() {
  if (held() != 0) throw virel::zuz_error("write to non-empty buffer");
  read_ = write_ = 0;
  return storage_.get();
}

void StagingBuffer::append(const uint8_t* bytes, uint32_t n) {
  // Size is tested before emptiness: with 6 of 8 bytes held, appending 3 reports the size, while
  // appending 1 reports the held bytes.
  if (capacity_ - held() < n) throw virel::zuz_error("buffer too small for write");
  if (held() != 0) throw virel::zuz_error("write to non-empty buffer");
  read_ = 0;
  if (n > 0) std::memcpy(storage_.get(), bytes, n);
  write_ = n;
}

const uint8_t* StagingBuffer::take(uint32_t n) noexcept {
  const uint8_t* at = storage_.get() + read_;
  read_ += n;
  if (read_ == write_) read_ = write_ = 0;
  return at;
}

void StagingBuffer::drain_into(char*& destination, char* end) noexcept {
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(held(), static_cast<uint64_t>(end - destination)));
  if (n == 0) return;
  std::memcpy(destination, take(n), n);
  destination += n;
}

} // namespace ImageRestoreLib
