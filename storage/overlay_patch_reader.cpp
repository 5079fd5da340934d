/*
 * Reads a patch stream front to back and hands out one checked record per call. create consumes
 * the 5-byte header straight from the stream before the decompressor is built on it, so
 * decompression begins at the first frame. next_patch then pulls a position and its data through
 * the decompressor, and carries frame_block_ from one call to the next to hold the records of a
 * frame to one block.
 */
#include "storage/overlay_patch_reader.h"

#include "common/logging.h"
#include "storage/byte_order.h"

namespace virel {

// namespace

OverlayPatchReader::OverlayPatchReader(std::shared_ptr<SeekableReader> stream, uint32_t patch_size,
                                       std::optional<uint64_t> file_length, std::optional<uint32_t> block_size)
    : patch_size_(patch_size),
      pool_(patch_size, 0, 0),
      stream_(stream),
      decompressor_(stream, ZStdDecompressor::FrameMode::stop_at_frame_end),
      file_length_(file_length),
      block_size_(block_size) {}

ErrorOr<std::unique_ptr<OverlayPatchReader>> OverlayPatchReader::create(std::shared_ptr<SeekableReader> stream,
                                                                        std::optional<uint64_t> file_length,
                                                                        std::optional<uint32_t> block_size) {
  uint8_t header[4];
  // The version byte is read alone, so a wrong version is reported even when the rest of the
  // header is absent. An empty stream also gives VR_BAD_VERSION.
  ErrorOr<size_t> got = stream->read(header, 1);
  if (!got.has_value()) return got.error();
  if (got.value() != 1 || header[0] != 1) return VR_BAD_VERSION;
  got = stream->read(header, 4);
  if (!got.has_value()) return got.error();
  if (got.value() != 4) {
    log_error("OverlayPatchReader::create() - patch stream ends inside its header");
    return VR_SHORT_READ;
  }
  // Big-endian: the bytes 0, 0, 2, 0 give 512. Each byte is widened to unsigned first, as shifting
  // a promoted int by 24 could reach the sign bit.
  const uint32_t patch_size =
      (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  if (block_size && patch_size > *block_size) {
    log_error("OverlayPatchReader::create() - patch size {} larger than the block size {}", patch_size, *block_size);
    return VR_BAD_STORAGE_DATA;
  }
  return std::unique_ptr<OverlayPatchReader>(
      new OverlayPatchReader(std::move(stream), patch_size, file_length, block_size));
}

ErrorOr<std::optional<std::pair<uint64_t, VirelBufferPtr>>> OverlayPatchReader::next_patch() {
  // A read stops at the end of a frame, so a record never runs into the next.
  const bool new_frame = decompressor_.at_frame_end();
  uint8_t raw[8];
  ErrorOr<size_t> got = decompressor_.read(raw, 8);
  if (!got.has_value()) return got.error();
  if (got.value() == 0) return std::optional<std::pair<uint64_t, VirelBufferPtr>>();
  if (got.value() < 8) {
    log_error("OverlayPatchReader::next_patch() - patch record cut inside its position ({} bytes)", got.value());
    return VR_SHORT_READ;
  }
  const uint64_t position = load_be64(raw);

  VirelBufferPtr data = pool_.acquire();
  uint64_t length = 0;
  // When the frame ends right after the position, another read would take the next frame's bytes
  // as this record's data. Skipping it leaves length at 0, which is refused below unless the patch
  // size itself is 0.
  if (!decompressor_.at_frame_end()) {
    ErrorOr<size_t> n = decompressor_.read(data->content_begin(), patch_size_);
    if (!n.has_value()) return n.error();
    length = n.value();
  }
  if (length == 0 && patch_size_ != 0) {
    log_error("OverlayPatchReader::next_patch() - patch record at {} holds no data", position);
    return VR_SHORT_READ;
  }
  data->length = length;

  // Comparing with the remaining length avoids a sum that could wrap. In a 1000-byte file, 10
  // bytes at 990 pass and 11 do not.
  if ((position >> 63) != 0 || (file_length_ && (position > *file_length_ || length > *file_length_ - position))) {
    log_error("OverlayPatchReader::next_patch() - patch [{}-{}> lies outside the file ({} bytes)", position,
              position + length, file_length_ ? *file_length_ : 0);
    return VR_BAD_STORAGE_DATA;
  }
  // A block size of 0 turns the check off, which also keeps the division valid.
  if (block_size_ && *block_size_ != 0) {
    const uint64_t block = position / *block_size_;
    if (new_frame) {
      frame_block_ = block;
    }
    const uint64_t start = frame_block_ * *block_size_;
    // With 4096-byte blocks, a first record at 8200 sets block 2, the range 8192 to 12288. A later
    // record of 8 bytes at 12280 passes, while one of 16 bytes there starts in the block but runs
    // past its end and fails.
    if (block != frame_block_ || position + length > start + *block_size_) {
      log_error("OverlayPatchReader::next_patch() - patch [{}-{}> lies outside the block of its frame [{}-{}>",
                position, position + length, start, start + *block_size_);
      return VR_BAD_STORAGE_DATA;
    }
  }
  return std::optional<std::pair<uint64_t, VirelBufferPtr>>(std::make_pair(position, std::move(data)));
}

} // namespace virel
