#pragma once
// StagingBuffer: the output store of a decryption filter. The cipher writes
// one update's plaintext straight into it (write_area, then commit), and the
// filter drains it into the reader's buffer over as many calls as that takes.
// Filling is only allowed while it is empty: plaintext is never reordered.
// One owner, one thread.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ImageRestoreLib {

class StagingBuffer {
public:
  explicit StagingBuffer(uint32_t capacity);

  uint32_t capacity() const noexcept { return capacity_; }
  uint32_t held() const noexcept { return write_ - read_; }
  void reset() noexcept { read_ = write_ = 0; }

  // The start of the storage for a direct write of up to capacity() bytes.
  // Throws zuz_error "write to non-empty buffer" while bytes are held.
  uint8_t* write_area();
  // After a direct write of n bytes; callers never pass the capacity.
  void commit(uint32_t n) noexcept { write_ += n; }
  // Throws zuz_error "buffer too small for write" when n does not fit, and
  // "write to non-empty buffer" while bytes are held.
  void append(const uint8_t* bytes, uint32_t n);
  // The next n held bytes (callers never take more than held()); they stay
  // valid until the next write. Emptying returns both positions to the start.
  const uint8_t* take(uint32_t n) noexcept;
  // Copies as many held bytes as fit into [destination, end) and moves
  // destination past them.
  void drain_into(char*& destination, char* end) noexcept;

private:
  uint32_t capacity_;
  uint32_t read_ = 0;
  uint32_t write_ = 0;
  std::unique_ptr<uint8_t[]> storage_;
};

} // namespace ImageRestoreLib
