#pragma once
// FixedCharReader: yields one byte value over and over (zero padding, an
// all-zero block). A length of 0 means no end: every read is filled, while
// length() and size() report 0. Never fails.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "storage/reader.h"

namespace virel {

class FixedCharReader : public KnownSizeSeekableReader {
public:
  FixedCharReader(uint8_t fill, uint64_t length) : fill_(fill), length_(length) {}

  ErrorOr<size_t> do_read(uint8_t* buffer, uint64_t count) override {
    uint64_t n = count;
    if (length_ != 0) {
      const int64_t left = static_cast<int64_t>(length_) - position;
      n = left <= 0 ? 0 : std::min<uint64_t>(count, static_cast<uint64_t>(left));
    }
    if (n > 0) std::memset(buffer, fill_, n);
    return static_cast<size_t>(n);
  }
  // The base seek has already clamped the target to the length.
  ErrorOr<uint64_t> do_seek(int64_t target) override { return static_cast<uint64_t>(target < 0 ? 0 : target); }
  uint64_t length() override { return length_; }

private:
  uint8_t fill_;
  uint64_t length_;
};

} // namespace virel
