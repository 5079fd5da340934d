#pragma once
// VHDXWriter: where a VHDXLayout puts the bytes of a VHDX file, and where it
// takes the file's identifiers and header sequence numbers from. The layout
// calls prepare once first and flush once last; between them, write for the
// file's structures and block_writer for each payload block. Errors are
// returned unchanged to the layout's caller. Implementations belong to one
// thread with their layout.

#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>

#include "common/error_or.h"
#include "restore/vhdx/vhdx_format.h"
#include "storage/writer.h"

namespace vkvhdx {

class VHDXWriter {
public:
  virtual ~VHDXWriter() = default;
  // initial_size: every byte up to the first payload block.
  [[nodiscard]] virtual std::error_code prepare(uint64_t initial_size, uint64_t block_size) = 0;
  [[nodiscard]] virtual std::error_code write(int64_t file_offset, const uint8_t* bytes, uint64_t length) = 0;
  // A writer of one payload block from file_offset; a null writer means the
  // block's bytes are supplied elsewhere.
  virtual virel::ErrorOr<std::unique_ptr<virel::Writer>> block_writer(uint32_t payload_slot, uint64_t file_offset) = 0;
  [[nodiscard]] virtual std::error_code flush() = 0;
  virtual Guid file_write_guid() = 0;
  virtual Guid data_write_guid() = 0;
  virtual std::optional<uint32_t> physical_sector_size() = 0;
  // Called once per header.
  virtual uint64_t sequence_number() = 0;
};

} // namespace vkvhdx
