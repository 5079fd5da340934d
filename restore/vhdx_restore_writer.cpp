/*
 * Collects the start of a VHDX file in one memory buffer: prepare sizes it, write copies
 * structures in, and block_writer hands out windows onto the first two payload slots.
 */
#include "restore/vhdx_restore_writer.h"

#include <cstring>

#include "common/logging.h"
#include "storage/buffer_writer.h"

namespace ImageRestoreLib {

std::error_code VHDXRestoreWriter::prepare(uint64_t initial_size, uint64_t block) {
  payload_start = initial_size;
  block_size = block;
  // A new vector, not a resize: whoever shares the earlier buffer keeps it unchanged.
  buffer = std::make_shared<std::vector<uint8_t>>(initial_size + 2 * block, 0);
  return {};
}

std::error_code VHDXRestoreWriter::write(int64_t file_offset, const uint8_t* bytes, uint64_t length) {
  const uint64_t size = buffer ? buffer->size() : 0;
  // Subtracting after the first comparison avoids the overflow that offset + length could have.
  if (file_offset < 0 || static_cast<uint64_t>(file_offset) > size ||
      length > size - static_cast<uint64_t>(file_offset)) {
    virel::log_error("error writing vhdx - offset out of bounds: {}", file_offset);
    return virel::make_error_code(virel::VR_INTERNAL_ERROR);
  }
  if (length > 0) std::memcpy(buffer->data() + file_offset, bytes, length);
  return {};
}

virel::ErrorOr<std::unique_ptr<virel::Writer>> VHDXRestoreWriter::block_writer(uint32_t payload_slot, uint64_t) {
  if (payload_slot > 1) return std::unique_ptr<virel::Writer>();
  if (!buffer) return virel::make_error_code(virel::VR_INTERNAL_ERROR);
  // Slot 1 starts one block after payload_start. The writer points into buffer, so it must not
  // outlive it.
  const uint64_t at = payload_start + payload_slot * block_size;
  return std::unique_ptr<virel::Writer>(std::make_unique<virel::BufferWriter>(buffer->data() + at, block_size));
}

} // namespace ImageRestoreLib
