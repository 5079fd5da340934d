#pragma once
// VHDXRestoreWriter: the in-memory output of a VHDXLayout for the compact
// VHDX of a storage-format image. It holds the file's first bytes (the header
// area and payload slots 0 and 1, which carry the partition tables); the
// volume's blocks are not materialised, since the restore stream supplies
// them, so every later slot gets no block writer. Both headers carry
// sequence number 1 and zero write identifiers, so the same image always
// gives the same bytes. One thread; buffer is shared with whoever keeps it.

#include <cstdint>
#include <memory>
#include <vector>

#include "restore/vhdx/vhdx_writer.h"

namespace ImageRestoreLib {

class VHDXRestoreWriter : public vkvhdx::VHDXWriter {
public:
  // A zero-filled buffer of initial_size + 2 block sizes, replacing any
  // earlier one.
  std::error_code prepare(uint64_t initial_size, uint64_t block_size) override;
  // Inside the buffer only; else logs "error writing vhdx - offset out of
  // bounds: <offset>" and returns VR_INTERNAL_ERROR.
  std::error_code write(int64_t file_offset, const uint8_t* bytes, uint64_t length) override;
  // Slots 0 and 1: writers into the buffer (bounded by it); others: none.
  virel::ErrorOr<std::unique_ptr<virel::Writer>> block_writer(uint32_t payload_slot, uint64_t file_offset) override;
  std::error_code flush() override { return {}; }
  vkvhdx::Guid file_write_guid() override { return {}; }
  vkvhdx::Guid data_write_guid() override { return {}; }
  std::optional<uint32_t> physical_sector_size() override { return std::nullopt; }
  uint64_t sequence_number() override { return 1; }

  std::shared_ptr<std::vector<uint8_t>> buffer;
  uint64_t payload_start = 0;
  uint64_t block_size = 0;
};

} // namespace ImageRestoreLib
