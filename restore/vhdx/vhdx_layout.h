#pragma once
// VHDXLayout: lays out a dynamic VHDX file (MS-VHDX 1.0) through a
// VHDXWriter. Payload blocks go into slots in the order they come (slot s at
// payload start + s x block size, payload start = 3 MiB + the BAT's size
// rounded up to 1 MiB); each virtual block is mapped to a slot or marked as
// a zero block; finish writes the file type identifier, both headers, both
// region tables, the metadata region and the BAT, and flushes.
//
// File layout: identifier and creator at 0, headers at 64 and 128 KiB,
// region tables at 192 and 256 KiB, a declared but empty log at 1 MiB, the
// metadata region at 2 MiB, the BAT at 3 MiB. Bytes never written must read
// as zeros (region-table checksums cover all 64 KiB).
//
// Calling order: create; any mix of write_block, write_block_data,
// next_block_writer with map_block of the slot used, and mark_zero_block;
// finish once. One thread; the writer outlives the layout.
//
// Failures: VR_INVALID_PARAMETER for a block size other than 1, 2, 4, ...,
// 256 MiB; VR_INTERNAL_ERROR for a virtual block mapped twice (or beyond
// the disk), a missing block writer, a block longer than the block size;
// every error of the writer or of a block's reader unchanged.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/error_or.h"
#include "restore/vhdx/vhdx_format.h"
#include "restore/vhdx/vhdx_writer.h"
#include "storage/reader.h"

namespace vkvhdx {

inline constexpr char kCreator[] = "PemvoRMM VHDX Creator";

class VHDXLayout {
public:
  static virel::ErrorOr<VHDXLayout> create(VHDXWriter& output, uint64_t block_size, uint64_t data_block_count,
                                           uint64_t logical_sector_size);

  [[nodiscard]] std::error_code map_block(uint64_t virtual_block, uint32_t payload_slot);
  [[nodiscard]] std::error_code mark_zero_block(uint64_t virtual_block);
  // Copies the reader to its end into the next slot; fewer bytes than the
  // block size leave the rest of the slot zero. The slot is used up even
  // when the copy fails.
  virel::ErrorOr<uint32_t> write_block(virel::Reader& reader);
  virel::ErrorOr<uint32_t> write_block_data(const uint8_t* bytes, uint64_t length);
  // The next slot's writer (null when the output supplies that block itself).
  virel::ErrorOr<std::pair<std::unique_ptr<virel::Writer>, uint32_t>> next_block_writer();
  virel::ErrorOr<VhdxImageInfo> finish(uint64_t virtual_disk_size, const Guid& disk_id,
                                       const std::optional<DataPartitionItem>& item);

  uint64_t payload_start() const noexcept;
  uint64_t slot_offset(uint32_t slot) const noexcept { return payload_start() + slot * block_size_; }
  const std::vector<uint64_t>& bat() const noexcept { return bat_; }
  uint64_t bat_size() const noexcept;

private:
  VHDXLayout(VHDXWriter& output, uint64_t logical_sector_size, uint64_t block_size, uint64_t data_block_count);
  std::error_code set_entry(uint64_t virtual_block, uint64_t value);

  VHDXWriter* output_;
  uint64_t logical_sector_size_;
  uint64_t block_size_;
  uint64_t data_block_count_;
  uint64_t ratio_;
  std::vector<uint64_t> bat_;
  uint32_t next_slot_ = 0;
};

} // namespace vkvhdx
