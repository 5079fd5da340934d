#pragma once
// SparseFileReader: a file of mostly zeros given as its length and the runs
// of bytes that are not zero, so that a fuzz input for a format laid out in
// mebibyte regions (VHDX) stays a few kilobytes. The input:
//
//   u64 little-endian  the file's length (cut to 1 TiB)
//   then runs of       u64 little-endian offset, u16 little-endian count,
//                      count bytes
//
// A run past the file's end is cut there; a later run overlays an earlier
// one; a truncated last run keeps the bytes it has. Reads anywhere else give
// zeros. The reader keeps a copy of the runs; one thread at a time.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "storage/reader.h"

namespace virel::fuzz {

class SparseFileReader : public KnownSizeSeekableReader {
public:
  explicit SparseFileReader(std::string_view input);

  ErrorOr<size_t> do_read(uint8_t* buffer, uint64_t count) override;
  ErrorOr<uint64_t> do_seek(int64_t target) override;
  uint64_t length() override { return length_; }

  // The input of a whole file: its runs of non-zero bytes (what the seed
  // corpus is made from).
  static std::string encode(std::string_view file);

private:
  uint64_t length_ = 0;
  std::map<uint64_t, std::string> runs_; // offset -> bytes, not overlapping
};

} // namespace virel::fuzz
