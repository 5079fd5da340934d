#pragma once
// FastCrc32Calculator: the CRC-32 (zlib's polynomial) of a downloaded file,
// for the download check of a block-level image. The file is read in chunks
// (1 MiB by default) by a reader thread while the caller's thread checksums
// the previous chunk; each chunk's CRC-32 is computed from 0 and folded into
// the running value with zlib's crc32_combine.
//
// The result's `crc` is the CRC-32 with its four bytes in reverse order: the
// least significant byte of the CRC-32 is the most significant one of `crc`
// (the plan's crc32_internal holds the bytes that way). `ok` is false, and
// nothing is thrown, when the file cannot be opened ("failed to calculate crc
// for <path> (unable to open)"), when a read fails (logged as "FastCrc32
// exception while reading volume data: <text>") and when the progress
// callback answers false ("Calculation of CRC32 hash for file <path> has been
// canceled").
//
// The callbacks run on the caller's thread: the progress one after every
// chunk, the per-chunk one with each chunk's own CRC-32. The reader thread is
// joined before calculate returns.

#include <cstdint>
#include <functional>
#include <string>

namespace ImageRestoreLib {

class FastCrc32Calculator {
public:
  struct ProgressInfo {
    uint64_t processed_bytes = 0;
    uint64_t total_bytes = 0; // the file's size when the calculation began
  };
  using Progress = std::function<bool(const ProgressInfo&)>;
  using ChunkCallback = std::function<void(uint32_t chunk_crc)>;

  struct Result {
    uint32_t crc = 0;
    bool ok = false;
  };

  static constexpr uint64_t kChunkSize = 1048576;

  static Result calculate(const std::string& path, const Progress& progress);
  static Result calculate(const std::string& path, const Progress& progress, uint64_t chunk_size,
                          const ChunkCallback& on_chunk);
};

} // namespace ImageRestoreLib
