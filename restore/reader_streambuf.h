#pragma once
// ReaderStreamBuf: a storage-layer reader as the input stream buffer of a
// std::istream, for the checks that read a restored target as a stream. A
// read failure ends the stream (the istream sees the end of its input, so a
// check reports a short read). Positions are the reader's. One thread.

#include <memory>
#include <streambuf>
#include <vector>

#include "storage/reader.h"

namespace ImageRestoreLib {

class ReaderStreamBuf final : public std::streambuf {
public:
  explicit ReaderStreamBuf(std::unique_ptr<virel::SeekableReader> reader, size_t buffer_size = 1 << 20)
      : reader_(std::move(reader)), buffer_(buffer_size) {
    setg(buffer_.data(), buffer_.data(), buffer_.data());
  }

protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    auto got = reader_->read(reinterpret_cast<uint8_t*>(buffer_.data()), buffer_.size());
    if (!got.has_value() || *got == 0) return traits_type::eof();
    setg(buffer_.data(), buffer_.data(), buffer_.data() + *got);
    return traits_type::to_int_type(*gptr());
  }
  pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    // The reader is ahead of the stream by what is still buffered.
    const off_type here = static_cast<off_type>(reader_->position) - (egptr() - gptr());
    if (dir == std::ios_base::cur && offset == 0) return pos_type(here);
    off_type target = offset;
    if (dir == std::ios_base::cur) target = here + offset;
    if (dir == std::ios_base::end) {
      const auto size = reader_->size();
      if (!size) return pos_type(off_type(-1));
      target = static_cast<off_type>(*size) + offset;
    }
    return seekpos(pos_type(target), std::ios_base::in);
  }
  pos_type seekpos(pos_type position, std::ios_base::openmode) override {
    if (position < 0) return pos_type(off_type(-1));
    auto reached = reader_->seek(static_cast<int64_t>(position), 0);
    if (!reached.has_value()) return pos_type(off_type(-1));
    setg(buffer_.data(), buffer_.data(), buffer_.data());
    return pos_type(static_cast<off_type>(*reached));
  }

private:
  std::unique_ptr<virel::SeekableReader> reader_;
  std::vector<char> buffer_;
};

} // namespace ImageRestoreLib
