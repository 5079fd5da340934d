#pragma once
// BlockSource: consecutive fixed-size blocks of some input, handed out one
// per call to a reader thread (block_reader.h) that feeds a hashing or
// checksumming thread. SequentialBlockSource reads them from a standard
// input stream, in order from the stream's current position.
//
// read_block fills the buffer (already sized to the block size) and returns
//   kBlockFull (0): a whole block arrived;
//   kBlockStopped (1): the stop flag was seen, before or after a piece;
//   kBlockEnded (2): the input ended; count says how much of the block came.
// The block number is the count of earlier calls. A stream that turns bad
// (a read that failed inside the stream, not its end) throws
// std::ios_base::failure instead of reporting an end, so that a read error is
// never taken for a short file; a stream whose exception mask is set throws
// its own error. One thread at a time; the stream is not owned and outlives
// the source.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ios>
#include <istream>
#include <vector>

namespace ImageRestoreLib {

inline constexpr int kBlockFull = 0;
inline constexpr int kBlockStopped = 1;
inline constexpr int kBlockEnded = 2;

class BlockSource {
public:
  virtual ~BlockSource() = default;
  virtual int read_block(std::vector<char>& buffer, uint64_t& number, uint64_t& count,
                         const std::atomic<bool>& stop) = 0;

protected:
  BlockSource() = default;
  BlockSource(const BlockSource&) = default;
  BlockSource& operator=(const BlockSource&) = default;
};

template <typename Stream = std::istream>
class SequentialBlockSource : public BlockSource {
public:
  SequentialBlockSource(Stream& stream, uint64_t block_size) : stream_(stream), block_size_(block_size) {}

  int read_block(std::vector<char>& buffer, uint64_t& number, uint64_t& count, const std::atomic<bool>& stop) override {
    number = blocks_++;
    count = 0;
    if (buffer.size() < block_size_) buffer.resize(block_size_);
    while (count < block_size_) {
      if (stop.load()) return kBlockStopped;
      stream_.read(buffer.data() + count, static_cast<std::streamsize>(block_size_ - count));
      const std::streamsize got = stream_.gcount();
      if (stream_.bad()) throw std::ios_base::failure("reading the block stream failed");
      if (stop.load()) return kBlockStopped;
      if (got <= 0) return kBlockEnded;
      count += static_cast<uint64_t>(got);
    }
    return kBlockFull;
  }

private:
  Stream& stream_;
  uint64_t block_size_;
  uint64_t blocks_ = 0;
};

} // namespace ImageRestoreLib
