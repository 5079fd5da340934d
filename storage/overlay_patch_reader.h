#pragma once
// OverlayPatchReader: walks a file's whole patch stream (format in
// overlay_index.h) from start to end, for a restore that applies every patch
// to the finished image instead of block by block.
//
// It parses frame by frame: a record's data ends at patch_size bytes or at
// the end of its frame, whichever comes first, so a short last record of any
// frame is read correctly and the next frame starts afresh. A record cut
// inside its position or without data fails with VR_SHORT_READ; a position
// with its top bit set, past the file's length, or (with a block size) outside
// the block of its frame's first record fails with VR_BAD_STORAGE_DATA, so no
// garbage offset ever reaches the caller. One thread; used once.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "common/error_or.h"
#include "storage/reader.h"
#include "storage/virel_buffer.h"
#include "storage/zstd_decompressor.h"

namespace virel {

class OverlayPatchReader {
public:
  // stream at position 0 (the header). file_length: the positions' bound;
  // block_size: bounds the patch size and each frame's records to one block.
  static ErrorOr<std::unique_ptr<OverlayPatchReader>> create(std::shared_ptr<SeekableReader> stream,
                                                             std::optional<uint64_t> file_length = std::nullopt,
                                                             std::optional<uint32_t> block_size = std::nullopt);

  // (file position, data) of the next record; none at the end of the stream.
  ErrorOr<std::optional<std::pair<uint64_t, VirelBufferPtr>>> next_patch();

  uint32_t patch_size() const noexcept { return patch_size_; }

private:
  OverlayPatchReader(std::shared_ptr<SeekableReader> stream, uint32_t patch_size, std::optional<uint64_t> file_length,
                     std::optional<uint32_t> block_size);

  uint32_t patch_size_;
  VirelBufferPool pool_;
  std::shared_ptr<SeekableReader> stream_;
  ZStdDecompressor decompressor_;
  std::optional<uint64_t> file_length_;
  std::optional<uint32_t> block_size_;
  uint64_t frame_block_ = 0; // the block of the current frame's first record
};

} // namespace virel
