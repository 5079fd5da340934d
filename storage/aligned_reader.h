#pragma once
// AlignedReader: reads a device whose accesses must start and end on
// logical sector boundaries, for callers that read at any position and
// length. It owns the inner reader (a FileDescriptorReader over the device)
// and a 128 KiB cache: large requests go straight into the caller's buffer
// in whole sectors; a misaligned first sector and the tail go through the
// cache, which reads ahead up to a full chunk, so small sequential reads are
// served without device access. Seeking only records the position; the
// device is moved when data is read. Inner failures are logged and returned
// unchanged. One thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "storage/reader.h"

namespace virel {

class AlignedReader : public SeekableReader {
public:
  // alignment: the device's logical sector size in bytes, not 0.
  AlignedReader(std::unique_ptr<SeekableReader> inner, uint64_t alignment);

  std::optional<uint64_t> size() override { return inner_->size(); }
  ErrorOr<uint64_t> do_seek(int64_t target) override;
  ErrorOr<size_t> do_read(uint8_t* buffer, uint64_t count) override;

  // Moves the inner reader to target rounded down to a sector.
  [[nodiscard]] std::error_code internal_seek(uint64_t target);
  // One inner read of n bytes at the inner position.
  ErrorOr<size_t> internal_read(uint8_t* destination, uint64_t n);

  SeekableReader& inner() noexcept { return *inner_; }

private:
  // Copies what the cache holds of [position + copied, position + len).
  void copy_from_cache(uint8_t* buffer, uint64_t position, uint64_t len, uint64_t& copied) const;

  std::unique_ptr<SeekableReader> inner_;
  uint64_t alignment_;
  uint64_t chunk_; // the read-ahead: the cache size rounded down to whole sectors
  uint64_t inner_position_ = 0;
  std::vector<uint8_t> cache_;
  uint64_t cache_start_ = 0;
  uint64_t cache_end_ = 0;
};

} // namespace virel
