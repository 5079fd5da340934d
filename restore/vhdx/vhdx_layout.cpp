/*
 * Keeps the block allocation table in memory while payload goes out through the writer, then
 * writes the structures that describe it in finish. The constructor sizes bat_, set_entry fills
 * it, and finish both counts present blocks from it and stores it. A slot number links the two
 * halves: writing a block returns it, and the caller hands it to map_block. The block count is
 * fixed at creation because the place of the first slot depends on the table's size.
 */
#include "restore/vhdx/vhdx_layout.h"

#include <cstring>
#include <string>

#include "common/logging.h"
#include "common/text.h"
#include "restore/vhdx/crc32c.h"
#include "storage/string_reader.h"

namespace vkvhdx {

using virel::ErrorOr;
using virel::make_error_code;

namespace {

constexpr uint64_t kLogOffset = kMiB;
constexpr uint64_t kLogLength = kMiB;
constexpr uint64_t kMetadataOffset = 2 * kMiB;
constexpr uint64_t kMetadataLength = kMiB;
// Only this much of the 1 MiB region is written. It holds the 64 KiB table area and at most 4136
// bytes of items (8 + 8 + 4 + 4 + 16 + 4096); larger items would need a larger buffer.
constexpr uint64_t kMetadataWritten = 128 * kKiB;
constexpr uint64_t kBatOffset = 3 * kMiB;
constexpr uint64_t kItemsOffset = 64 * kKiB;

uint64_t round_up_mib(uint64_t n) { return (n + kMiB - 1) / kMiB * kMiB; }

} // namespace

// Needs sizes that create has already checked, since a zero block size or ratio would divide by
// zero here. bat_ gets one entry per data block plus one bitmap entry per started chunk: 512-byte
// sectors and 32 MiB blocks give a ratio of 128, so 200 data blocks take 202 entries.
VHDXLayout::VHDXLayout(VHDXWriter& output, uint64_t logical_sector_size, uint64_t block_size, uint64_t data_block_count)
    : output_(&output),
      logical_sector_size_(logical_sector_size),
      block_size_(block_size),
      data_block_count_(data_block_count),
      ratio_(chunk_ratio(logical_sector_size, block_size)),
      bat_(data_block_count + (data_block_count + ratio_ - 1) / ratio_, 0) {}

ErrorOr<VHDXLayout> VHDXLayout::create(VHDXWriter& output, uint64_t block_size, uint64_t data_block_count,
                                       uint64_t logical_sector_size) {
  const uint64_t mib = block_size / kMiB;
  // A power of two shares no bit with the number below it: 4 & 3 is 0 and passes, 3 & 2 is 2 and
  // is refused. Size 0 passes the remainder test, so mib < 1 has to catch it.
  if (block_size % kMiB != 0 || mib < 1 || mib > 256 || (mib & (mib - 1)) != 0) {
    virel::log_error("Invalid VHDX block size {}", block_size);
    return make_error_code(virel::VR_INVALID_PARAMETER);
  }
  // The chunk ratio divides every BAT index; other sizes are not VHDX's.
  if (logical_sector_size != 512 && logical_sector_size != 4096) {
    virel::log_error("Invalid VHDX logical sector size {}", logical_sector_size);
    return make_error_code(virel::VR_INVALID_PARAMETER);
  }
  VHDXLayout layout(output, logical_sector_size, block_size, data_block_count);
  if (std::error_code error = output.prepare(kBatOffset + layout.bat_size(), block_size)) return error;
  return layout;
}

// The size declared for the region, not the bytes used: 202 entries are 1616 bytes, which round up
// to 1 MiB and put the first slot at 4 MiB.
uint64_t VHDXLayout::bat_size() const noexcept { return round_up_mib(bat_.size() * 8); }
uint64_t VHDXLayout::payload_start() const noexcept { return kBatOffset + bat_size(); }

std::error_code VHDXLayout::set_entry(uint64_t virtual_block, uint64_t value) {
  const uint64_t index = bat_index(virtual_block, ratio_);
  // The index test alone is not enough: with 200 data blocks and ratio 128, block 200 gives index
  // 201, which exists but is the last bitmap entry. A nonzero entry has been set before; one never
  // set stays 0, block not present.
  if (virtual_block >= data_block_count_ || index >= bat_.size() || bat_[index] != 0) {
    return make_error_code(virel::VR_INTERNAL_ERROR);
  }
  bat_[index] = value;
  return {};
}

std::error_code VHDXLayout::map_block(uint64_t virtual_block, uint32_t payload_slot) {
  // Slot offsets are whole MiB, so the low 20 bits are free for the state. Slot 2 of 32 MiB blocks
  // with payload at 4 MiB lies at 68 MiB and gives 0x4400006.
  return set_entry(virtual_block, slot_offset(payload_slot) | kBlockFullyPresent);
}

std::error_code VHDXLayout::mark_zero_block(uint64_t virtual_block) { return set_entry(virtual_block, kBlockZero); }

ErrorOr<std::pair<std::unique_ptr<virel::Writer>, uint32_t>> VHDXLayout::next_block_writer() {
  const uint32_t slot = next_slot_++;
  auto writer = output_->block_writer(slot, slot_offset(slot));
  if (!writer.has_value()) return writer.error();
  return std::make_pair(std::move(writer.value()), slot);
}

ErrorOr<uint32_t> VHDXLayout::write_block(virel::Reader& reader) {
  auto next = next_block_writer();
  if (!next.has_value()) return next.error();
  auto& [writer, slot] = next.value();
  // A null writer is a valid answer for direct callers of next_block_writer, but here there would
  // be nowhere to copy the bytes.
  if (!writer) return make_error_code(virel::VR_INTERNAL_ERROR);
  auto copied = writer->consume(reader, block_size_);
  if (!copied.has_value()) return copied.error();
  // Nothing past the block size reaches the slot: a longer block is refused
  // before it could overwrite the next one.
  uint8_t extra = 0;
  auto more = reader.read(&extra, 1);
  if (!more.has_value()) return more.error();
  if (more.value() != 0) return make_error_code(virel::VR_INTERNAL_ERROR);
  // Reached only after the copy succeeded and the reader proved to be at its end, so a failed or
  // overlong block is never completed.
  if (std::error_code error = writer->complete()) return error;
  return slot;
}

ErrorOr<uint32_t> VHDXLayout::write_block_data(const uint8_t* bytes, uint64_t length) {
  virel::StringReader reader(bytes, length);
  return write_block(reader);
}

// Stops at the first failing write, so an error can leave the file with only some of its
// structures; the image information is returned only after the flush succeeds.
ErrorOr<VhdxImageInfo> VHDXLayout::finish(uint64_t virtual_disk_size, const Guid& disk_id,
                                          const std::optional<DataPartitionItem>& item) {
  VhdxImageInfo info;
  info.creator = kCreator;
  info.block_size = static_cast<uint32_t>(block_size_);
  info.virtual_disk_size = virtual_disk_size;
  info.data_block_count = data_block_count_;
  info.page83_data = disk_id;
  info.logical_sector_size = static_cast<uint32_t>(logical_sector_size_);
  info.physical_sector_size = output_->physical_sector_size().value_or(info.logical_sector_size);
  info.data_partition_item = item;
  // Goes by virtual block, which steps over the bitmap entries. The first payload offset is the
  // lowest one in the file, not that of the lowest virtual block: if block 0 is in slot 1 and
  // block 1 in slot 0, slot 0 wins. It stays 0 when no block is present.
  for (uint64_t k = 0; k < data_block_count_; ++k) {
    const uint64_t entry = bat_[bat_index(k, ratio_)];
    if ((entry & 7) != kBlockFullyPresent) continue;
    const uint64_t offset = entry & ~uint64_t{0xFFFFF};
    if (info.present_block_count == 0 || offset < info.first_payload_offset) info.first_payload_offset = offset;
    ++info.present_block_count;
  }

  // File type identifier and creator.
  {
    std::vector<uint8_t> identifier(8);
    std::memcpy(identifier.data(), "vhdxfile", 8);
    // The creator is stored as UTF-16, low byte first, directly after the 8-byte signature.
    for (char16_t unit : virel::to_wstring(kCreator)) {
      identifier.push_back(static_cast<uint8_t>(unit));
      identifier.push_back(static_cast<uint8_t>(unit >> 8));
    }
    if (std::error_code error = output_->write(0, identifier.data(), identifier.size())) return error;
  }

  // Both headers, with the same identifiers and a sequence number each.
  {
    const Guid file_write = output_->file_write_guid();
    const Guid data_write = output_->data_write_guid();
    // Bytes 48 to 63, the log GUID, are left zero, which tells a reader that there is no log to
    // replay.
    std::vector<uint8_t> header(kHeaderLength, 0);
    std::memcpy(header.data(), "head", 4);
    std::memcpy(header.data() + 16, file_write.data(), 16);
    std::memcpy(header.data() + 32, data_write.data(), 16);
    store_le16(header.data() + 64, 0);
    store_le16(header.data() + 66, 1);
    store_le32(header.data() + 68, static_cast<uint32_t>(kLogLength));
    store_le64(header.data() + 72, kLogOffset);
    for (uint64_t offset : {kHeader1Offset, kHeader2Offset}) {
      // Readers use the valid header with the higher sequence number, so the number is requested
      // again for each copy. It must be stored before the checksum, which covers it.
      store_le64(header.data() + 8, output_->sequence_number());
      store_le32(header.data() + 4, 0);
      store_le32(header.data() + 4, crc32c_with_zero_field(header.data(), header.size(), 4));
      if (std::error_code error = output_->write(static_cast<int64_t>(offset), header.data(), header.size())) {
        return error;
      }
      (offset == kHeader1Offset ? info.header1 : info.header2) = header;
    }
  }

  // The region table: the BAT and the metadata region, both required.
  {
    std::vector<uint8_t> table(kRegionTableLength, 0);
    std::memcpy(table.data(), "regi", 4);
    store_le32(table.data() + 8, 2);
    RegionTable parsed;
    parsed.header.signature = load_le32(table.data());
    parsed.header.entry_count = 2;
    const RegionEntry entries[2] = {
        {kBatRegion, kBatOffset, static_cast<uint32_t>(bat_size()), true},
        {kMetadataRegion, kMetadataOffset, static_cast<uint32_t>(kMetadataLength), true},
    };
    for (int i = 0; i < 2; ++i) {
      uint8_t* e = table.data() + 16 + 32 * i;
      std::memcpy(e, entries[i].id.data(), 16);
      store_le64(e + 16, entries[i].file_offset);
      store_le32(e + 24, entries[i].length);
      store_le32(e + 28, 1);
      parsed.entries.push_back(entries[i]);
    }
    parsed.header.checksum = crc32c_with_zero_field(table.data(), table.size(), 4);
    store_le32(table.data() + 4, parsed.header.checksum);
    for (uint64_t offset : {kRegionTable1Offset, kRegionTable2Offset}) {
      // The two entries end at byte 80 (16 + 2 x 32), so the first 4 KiB hold everything that is
      // not zero.
      if (std::error_code error = output_->write(static_cast<int64_t>(offset), table.data(), 4 * kKiB)) return error;
    }
    info.region_table1 = parsed;
    info.region_table2 = parsed;
  }

  // The metadata region: the five system items, and the data partition item
  // when there is one.
  {
    std::vector<uint8_t> region(kMetadataWritten, 0);
    std::memcpy(region.data(), "metadata", 8);
    struct Item {
      Guid id;
      uint32_t length;
      uint32_t flags;
    };
    // Flag bits: 1 user item, 2 describes the virtual disk, 4 required. So 6 is a required
    // property of the disk, 4 a required property of the file, and 1 a user item that a reader may
    // ignore.
    std::vector<Item> items = {
        {kFileParameters, 8, 4},     {kVirtualDiskSize, 8, 6}, {kLogicalSectorSize, 4, 6},
        {kPhysicalSectorSize, 4, 6}, {kPage83Data, 16, 6},
    };
    if (item) items.push_back({kDataPartitionItem, 4096, 1});
    store_le16(region.data() + 10, static_cast<uint16_t>(items.size()));
    // Item offsets count from the start of the region, and items are packed without gaps: 65536,
    // 65544, 65552, 65556, 65560, then 65576 for the data partition item.
    uint32_t offset = static_cast<uint32_t>(kItemsOffset);
    for (size_t i = 0; i < items.size(); ++i) {
      uint8_t* e = region.data() + 32 + 32 * i;
      std::memcpy(e, items[i].id.data(), 16);
      store_le32(e + 16, offset);
      store_le32(e + 20, items[i].length);
      store_le32(e + 24, items[i].flags);
      info.metadata_entries.push_back({items[i].id, offset, items[i].length, (items[i].flags & 1) != 0,
                                       (items[i].flags & 2) != 0, (items[i].flags & 4) != 0});
      uint8_t* content = region.data() + offset;
      if (items[i].id == kFileParameters) {
        // The item's other four bytes stay zero: blocks need not stay allocated and there is no
        // parent, which agrees with the defaults left in info.
        store_le32(content, static_cast<uint32_t>(block_size_));
      } else if (items[i].id == kVirtualDiskSize) {
        store_le64(content, virtual_disk_size);
      } else if (items[i].id == kLogicalSectorSize) {
        store_le32(content, info.logical_sector_size);
      } else if (items[i].id == kPhysicalSectorSize) {
        store_le32(content, info.physical_sector_size);
      } else if (items[i].id == kPage83Data) {
        std::memcpy(content, disk_id.data(), 16);
      } else if (items[i].id == kDataPartitionItem) {
        store_le32(content, item->value0);
        store_le64(content + 4, item->value4);
        store_le64(content + 12, item->value12);
        store_le64(content + 20, item->value20);
      }
      offset += items[i].length;
    }
    if (std::error_code error = output_->write(static_cast<int64_t>(kMetadataOffset), region.data(), region.size())) {
      return error;
    }
  }

  // The BAT, its exact length.
  {
    std::vector<uint8_t> bat(bat_.size() * 8);
    for (size_t i = 0; i < bat_.size(); ++i) store_le64(bat.data() + 8 * i, bat_[i]);
    if (std::error_code error = output_->write(static_cast<int64_t>(kBatOffset), bat.data(), bat.size())) return error;
  }
  if (std::error_code error = output_->flush()) return error;
  return info;
}

} // namespace vkvhdx
