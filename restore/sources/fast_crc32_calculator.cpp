/*
 * Computes a file's CRC-32 from chunks that a BlockReader delivers in file order. Each pass of the
 * loop takes an item, folds in its checksum, gives the buffer back and then asks the progress
 * callback whether to go on. An open failure, an exception or a cancellation returns a default
 * Result, whose ok is false.
 */
#include "restore/sources/fast_crc32_calculator.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <zlib.h>

#include "common/checksum.h"
#include "common/logging.h"
#include "restore/sources/block_reader.h"
#include "restore/sources/block_source.h"

namespace ImageRestoreLib {

FastCrc32Calculator::Result FastCrc32Calculator::calculate(const std::string& path, const Progress& progress) {
  return calculate(path, progress, kChunkSize, {});
}

FastCrc32Calculator::Result FastCrc32Calculator::calculate(const std::string& path, const Progress& progress,
                                                           uint64_t chunk_size, const ChunkCallback& on_chunk) {
  const virel::ChecksumFunction checksum = virel::get_checksum_function();
  ProgressInfo info;
  std::error_code size_error;
  const uintmax_t size = std::filesystem::file_size(path, size_error);
  // An unknown size is reported as 0 and does not stop the calculation.
  info.total_bytes = size_error ? 0 : static_cast<uint64_t>(size);

  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) {
    virel::log_error("failed to calculate crc for {} (unable to open)", path);
    return {};
  }

  SequentialBlockSource<std::ifstream> source(file, chunk_size);
  BlockReader reader(source, chunk_size);
  uLong running = 0;
  try {
    while (true) {
      BlockReader::Item item = reader.take();
      // A file that is a whole multiple of the chunk size ends with an empty item, which adds
      // nothing to the CRC but still reports progress.
      if (!item.buffer.empty()) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(item.buffer.data());
        const uint32_t chunk_crc = checksum(bytes, item.buffer.size(), 0);
        if (on_chunk) on_chunk(chunk_crc);
        // Combining needs the length of the appended chunk and works only in file order. From 0,
        // the CRC of no bytes, the first pass yields the chunk's own CRC.
        running = ::crc32_combine(running, chunk_crc, static_cast<z_off_t>(item.buffer.size()));
        info.processed_bytes += item.buffer.size();
      }
      const bool end = item.end;
      reader.give_back(std::move(item.buffer));
      if (progress && !progress(info)) {
        virel::log_info("Calculation of CRC32 hash for file {} has been canceled", path);
        reader.stop();
        return {};
      }
      if (end) break;
    }
  } catch (const std::exception& e) {
    virel::log_error("FastCrc32 exception while reading volume data: {}", e.what());
    reader.stop();
    return {};
  } catch (...) {
    virel::log_error("FastCrc32 unknown error while reading volume data");
    reader.stop();
    return {};
  }
  reader.stop();
  const auto crc = static_cast<uint32_t>(running);
  // A CRC-32 of 0xCBF43926 is returned as 0x2639F4CB.
  return {__builtin_bswap32(crc), true};
}

} // namespace ImageRestoreLib
