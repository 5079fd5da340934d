#pragma once
// In-memory readers.
//  - StringReader: over bytes it does not own; the owner keeps them alive.
//  - StringReaderWithData: owns a byte string moved in at construction.
//  - VirelBufferReader: serves the content of a pooled buffer in place and
//    keeps the buffer out of its pool while the reader lives.
// None of them fails; they copy once per read and allocate nothing per call.

#include <cstdint>
#include <string>

#include "storage/reader.h"
#include "storage/virel_buffer.h"

namespace virel {

class StringReader : public KnownSizeSeekableReader {
public:
  StringReader(const uint8_t* data, uint64_t length) : data_(data), length_(length) {}
  StringReader(const char* data, uint64_t length) : StringReader(reinterpret_cast<const uint8_t*>(data), length) {}

  ErrorOr<size_t> do_read(uint8_t* buffer, uint64_t count) override;
  ErrorOr<uint64_t> do_seek(int64_t target) override;
  uint64_t length() override { return length_; }

protected:
  const uint8_t* data_;
  uint64_t length_;
};

class StringReaderWithData : public KnownSizeSeekableReader {
public:
  explicit StringReaderWithData(std::string data) : data_(std::move(data)), inner_(data_.data(), data_.size()) {}
  StringReaderWithData(const StringReaderWithData&) = delete;
  StringReaderWithData& operator=(const StringReaderWithData&) = delete;

  ErrorOr<size_t> do_read(uint8_t* buffer, uint64_t count) override { return inner_.read(buffer, count); }
  ErrorOr<uint64_t> do_seek(int64_t target) override { return inner_.seek(target, 0); }
  uint64_t length() override { return inner_.length(); }

private:
  std::string data_;
  StringReader inner_;
};

class VirelBufferReader : public StringReader {
public:
  explicit VirelBufferReader(VirelBufferPtr buffer)
      : StringReader(buffer->content_begin(), buffer->length), buffer_(std::move(buffer)) {}

  const VirelBufferPtr& buffer() const noexcept { return buffer_; }

private:
  VirelBufferPtr buffer_;
};

} // namespace virel
