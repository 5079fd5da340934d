#pragma once
// ConcatenatedStream: several known-size readers read back to back as one.
// Readers are appended before reading starts; each part's length is taken
// at append time. A part that ends before that length fails the read with
// VR_INTERNAL_ERROR. Used by one thread at a time.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "storage/reader.h"

namespace virel {

class ConcatenatedStream : public KnownSizeSeekableReader {
public:
  ConcatenatedStream() = default;
  ConcatenatedStream(const ConcatenatedStream&) = delete;
  ConcatenatedStream& operator=(const ConcatenatedStream&) = delete;

  // Takes the reader over; it is destroyed with the stream (in append order).
  void append(std::unique_ptr<KnownSizeSeekableReader> reader);
  // The caller keeps the reader alive for the life of the stream.
  void append_unowned(KnownSizeSeekableReader& reader);

  ErrorOr<size_t> do_read(uint8_t* buffer, uint64_t count) override;
  ErrorOr<uint64_t> do_seek(int64_t target) override;
  uint64_t length() override { return static_cast<uint64_t>(total_length_); }

private:
  struct Part {
    KnownSizeSeekableReader* reader;
    int64_t length;
  };

  std::vector<std::unique_ptr<KnownSizeSeekableReader>> owned_;
  int64_t total_length_ = 0;
  std::vector<Part> parts_;
  size_t cursor_ = 0;
};

} // namespace virel
