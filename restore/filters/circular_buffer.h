#pragma once
// CircularBuffer: the input ring of the GCM decryption filter. It holds the
// stream's newest bytes so that the last 16 (the authentication tag) never
// reach the cipher before the stream's end says which 16 they are.
// One owner, one thread.

#include <cstdint>
#include <memory>

namespace ImageRestoreLib {

class CircularBuffer {
public:
  explicit CircularBuffer(uint32_t capacity);

  // Empties the ring and fills its storage with 0xEE, so that a byte read
  // before it was written shows up in a test.
  void clear() noexcept;
  uint32_t size() const noexcept;
  uint32_t capacity() const noexcept { return capacity_; }
  uint32_t free() const noexcept { return capacity_ - size(); }
  // Throws std::overflow_error "write too large in cb" when n exceeds free().
  void append(const uint8_t* bytes, uint32_t n);
  // Copies up to n bytes out in order; returns how many.
  uint32_t read(uint8_t* out, uint32_t n) noexcept;
  // Exactly n bytes, contiguous, in a scratch array valid until the next
  // take; throws std::runtime_error "invalid read size in cb" when fewer are
  // held (the bytes that were held are consumed all the same).
  const uint8_t* take(uint32_t n);

private:
  std::unique_ptr<uint8_t[]> storage_;
  std::unique_ptr<uint8_t[]> scratch_;
  uint32_t read_ = 0;
  uint32_t write_ = 0;
  uint32_t capacity_;
  bool empty_ = true;
};

} // namespace ImageRestoreLib
