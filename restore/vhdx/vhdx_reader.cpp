/*
 * Opens a VHDX file and serves its virtual disk as a byte stream. read_vhdx works inward, each
 * step needing the one before: identifier, headers, the current header's region table, log,
 * metadata, then the block allocation table (BAT). The parse helpers turn raw regions into an
 * image info and a BAT, which move into the reader object along with the file. From then on
 * set_offset maps a disk offset to a block and positions the file there, and read_blocks copies or
 * zero-fills from that point. The two share the current block and the file's own position, so both
 * must move together.
 */
#include "restore/vhdx/vhdx_reader.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "common/logging.h"
#include "common/text.h"
#include "restore/vhdx/crc32c.h"
#include "restore/vhdx/vhdx_log.h"

namespace vkvhdx {

using virel::ErrorOr;
using virel::make_error_code;

namespace {

// Bounds the scan for the creator's terminating zero: 256 UTF-16 units are 512 bytes, well inside
// the 64 KiB read for the identifier.
constexpr size_t kCreatorUnits = 256;
// An exclusive limit on the entry count, for the region table and the metadata table alike.
constexpr uint32_t kMaxTableEntries = 2048;
// This cap also lets an offset inside a block, and the block size itself, fit the 32-bit
// offset_in_block.
constexpr uint64_t kMaxBlockSize = 256 * kMiB;

std::error_code bad_format() { return make_error_code(VhdxError::bad_format); }

bool has_signature(const std::vector<uint8_t>& bytes, const char* signature) {
  const size_t n = std::strlen(signature);
  return bytes.size() >= n && std::memcmp(bytes.data(), signature, n) == 0;
}

bool is_zero(const Guid& g) {
  return std::all_of(g.begin(), g.end(), [](uint8_t b) { return b == 0; });
}

// [offset, offset + length) inside a container of size bytes, without
// overflow.
bool within(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

// Reads length bytes at offset. A region that the file's known length cannot
// hold is a short read before anything is allocated, so a crafted length
// never costs memory.
ErrorOr<std::vector<uint8_t>> read_region(virel::SeekableReader& file, uint64_t offset, uint64_t length) {
  // A reader that does not know its size skips this test; the read loop below then finds the end
  // of the file instead.
  if (const auto size = file.size(); size.has_value() && !within(offset, length, *size)) {
    return make_error_code(virel::VR_SHORT_READ);
  }
  if (offset > static_cast<uint64_t>(INT64_MAX)) return make_error_code(virel::VR_SHORT_READ);
  auto reached = file.seek(static_cast<int64_t>(offset), 0);
  if (!reached.has_value()) return reached.error();
  // A seek that lands elsewhere, for instance clamped to the file's end, would otherwise return
  // bytes of the wrong place as if they were the region.
  if (reached.value() != offset) return make_error_code(virel::VR_SHORT_READ);
  std::vector<uint8_t> bytes(length);
  uint64_t done = 0;
  // One read may deliver fewer bytes than asked for, so the loop goes on until the region is full;
  // 0 bytes means the file has ended.
  while (done < length) {
    auto n = file.read(bytes.data() + done, length - done);
    if (!n.has_value()) return n.error();
    if (n.value() == 0) return make_error_code(virel::VR_SHORT_READ);
    done += n.value();
  }
  return bytes;
}

// A header: 4 KiB beginning "head" whose CRC-32C at byte 4 matches.
std::error_code check_header(const std::vector<uint8_t>& header) {
  // A wrong buffer length is the caller's mistake and not the file's, so it has its own error,
  // which read_vhdx does not tolerate as it does one bad copy.
  if (header.size() != kHeaderLength) return make_error_code(VhdxError::buffer_too_short);
  if (!has_signature(header, "head")) return bad_format();
  if (load_le32(header.data() + 4) != crc32c_with_zero_field(header.data(), header.size(), 4)) return bad_format();
  return {};
}

// Decodes one copy of the region table. The checksum is verified before the entry count is used,
// and the count before the entries are walked, so the loop stays inside the 64 KiB.
ErrorOr<RegionTable> parse_region_table(const std::vector<uint8_t>& bytes) {
  if (bytes.size() != kRegionTableLength) return make_error_code(VhdxError::buffer_too_short);
  if (!has_signature(bytes, "regi")) return bad_format();
  RegionTable table;
  table.header.signature = load_le32(bytes.data());
  table.header.checksum = load_le32(bytes.data() + 4);
  table.header.entry_count = load_le32(bytes.data() + 8);
  table.header.reserved = load_le32(bytes.data() + 12);
  if (table.header.checksum != crc32c_with_zero_field(bytes.data(), bytes.size(), 4)) return bad_format();
  // 2,047 entries of 32 bytes after the 16-byte header fill the 64 KiB.
  if (table.header.entry_count >= kMaxTableEntries) return bad_format();
  int bat = 0, metadata = 0;
  for (uint32_t i = 0; i < table.header.entry_count; ++i) {
    // An entry is a GUID, the file offset at byte 16, the length at 24 and the required flag at
    // 28. Entry 2, for example, starts at byte 16 + 64 = 80.
    const uint8_t* p = bytes.data() + 16 + 32 * i;
    RegionEntry entry;
    entry.id = load_guid(p);
    entry.file_offset = load_le64(p + 16);
    entry.length = load_le32(p + 24);
    const uint32_t required = load_le32(p + 28);
    if (entry.file_offset % kMiB != 0 || entry.length % kMiB != 0 || required > 1) return bad_format();
    entry.required = required == 1;
    // A second BAT or metadata region would make find_region's first match ambiguous, so
    // duplicates of these two spoil the table. Other identifiers may repeat.
    if (entry.id == kBatRegion && ++bat > 1) return bad_format();
    if (entry.id == kMetadataRegion && ++metadata > 1) return bad_format();
    table.entries.push_back(entry);
  }
  return table;
}

// The result points into table.entries: it is valid only while the table lives unchanged, and null
// when the region is absent.
const RegionEntry* find_region(const RegionTable& table, const Guid& id) {
  for (const RegionEntry& entry : table.entries) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

class VHDXReaderImpl final : public VHDXReader {
public:
  VHDXReaderImpl(VhdxImageInfo info, std::vector<uint64_t> bat, std::unique_ptr<virel::SeekableReader> file)
      : info_(std::move(info)),
        bat_(std::move(bat)),
        ratio_(chunk_ratio(info_.logical_sector_size, info_.block_size)),
        file_(std::move(file)) {}

  uint64_t length() override { return info_.virtual_disk_size; }
  const VhdxImageInfo& image_info() const override { return info_; }

  // A negative target counts as 0. A target at or past the disk's end succeeds too, but leaves no
  // current block; reads there return 0 bytes.
  ErrorOr<uint64_t> do_seek(int64_t target) override {
    const uint64_t offset = target < 0 ? 0 : static_cast<uint64_t>(target);
    if (std::error_code error = set_offset(offset)) return error;
    return offset;
  }

  ErrorOr<size_t> do_read(uint8_t* buffer, uint64_t count) override {
    const uint64_t p = position < 0 ? 0 : static_cast<uint64_t>(position);
    auto result = read_blocks(p, buffer, count);
    if (!result.has_value() && current_valid_) {
      // The position stays where the read began (SeekableReader's rule), so
      // the current block, moved on by the pieces read, goes back there: a
      // later read or a seek to the same place starts from the right byte.
      current_valid_ = false;
      (void)set_offset(p);
    }
    return result;
  }

private:
  // Copies up to count bytes from disk offset p, block by block, and stops at the disk's end. The
  // current block must already correspond to p, as a seek or the previous read left it. With 1 MiB
  // blocks, 1.5 MiB read from 0.75 MiB goes in pieces of 0.25, 1 and 0.25 MiB.
  ErrorOr<size_t> read_blocks(uint64_t p, uint8_t* buffer, uint64_t count) {
    if (p >= info_.virtual_disk_size || count == 0) return size_t{0};
    if (!current_valid_) {
      // Only a fresh reader at offset 0 may lack a current block here, and it selects one now. At
      // another offset the block was lost, for instance when the return after a failed read failed
      // as well.
      if (p != 0) {
        virel::log_error("VHDXReaderImpl::do_read() - missing currnet block info");
        return make_error_code(virel::VR_INTERNAL_ERROR);
      }
      if (std::error_code error = set_offset(0)) return error;
      if (!current_valid_) {
        virel::log_error("VHDXReaderImpl::do_read() - failed to select the initial current block");
        return make_error_code(virel::VR_INTERNAL_ERROR);
      }
    }
    uint64_t left = std::min(count, info_.virtual_disk_size - p);
    uint64_t done = 0;
    while (left > 0) {
      // The step to the next block waits until more bytes are wanted. A read that ends exactly on
      // a block boundary therefore succeeds even if the next block cannot be read.
      if (current_.offset_in_block == info_.block_size) {
        if (std::error_code error = set_offset(p + done)) return error;
        if (!current_valid_ || current_.offset_in_block != 0) {
          virel::log_error("VHDXReaderImpl::do_read() - invalid current block info after moving on to the next block");
          return make_error_code(virel::VR_INTERNAL_ERROR);
        }
      }
      const uint64_t chunk = std::min<uint64_t>(info_.block_size - current_.offset_in_block, left);
      // A block without data in the file is zero-filled without touching the file, whose position
      // then means nothing until set_offset finds a present block.
      if (!current_.present) {
        std::memset(buffer + done, 0, chunk);
      } else {
        uint64_t got = 0;
        while (got < chunk) {
          auto n = file_->read(buffer + done + got, chunk - got);
          if (!n.has_value()) return n.error();
          if (n.value() == 0) return make_error_code(virel::VR_SHORT_READ);
          got += n.value();
        }
      }
      current_.offset_in_block += static_cast<uint32_t>(chunk);
      done += chunk;
      left -= chunk;
    }
    return static_cast<size_t>(done);
  }

  // The block that the next byte comes from. While present is true, the file's position must equal
  // file_offset + offset_in_block; read_blocks relies on this and does not seek within a block.
  struct CurrentBlock {
    uint64_t bat_index = 0;
    // Ranges from 0 up to and including the block size; the full size means the block is used up
    // and the next one is not yet selected.
    uint32_t offset_in_block = 0;
    uint64_t file_offset = 0;
    bool present = false;
  };

  // Makes the block holding offset the current one and, if it is present, seeks the file to the
  // matching byte. The new state is built in a local and stored only at the end, so a failure
  // leaves current_ as it was.
  std::error_code set_offset(uint64_t offset) {
    if (offset >= info_.virtual_disk_size) {
      current_valid_ = false;
      return {};
    }
    // With 32 MiB blocks, offset 100 MiB gives block 3 and 4 MiB inside it. The BAT index can be
    // larger than the block number, because sector-bitmap entries are interleaved with the data
    // entries.
    const uint64_t k = offset / info_.block_size;
    CurrentBlock block;
    block.offset_in_block = static_cast<uint32_t>(offset % info_.block_size);
    block.bat_index = bat_index(k, ratio_);
    if (block.bat_index >= bat_.size()) {
      virel::log_error("VHDXReaderImpl::set_offset() - block allocation index out of bounds");
      return make_error_code(virel::VR_INTERNAL_ERROR);
    }
    const uint64_t entry = bat_[block.bat_index];
    // The low 3 bits of an entry are its state and the bits from 20 up are the file offset, a
    // whole number of MiB. Entry 0x500006 is state 6 at 5 MiB.
    const uint64_t state = entry & 7;
    if (state == kBlockPartiallyPresent) return bad_format();
    if (state == kBlockFullyPresent) {
      block.file_offset = entry & ~uint64_t{0xFFFFF};
      const uint64_t at = block.file_offset + block.offset_in_block;
      if (at > static_cast<uint64_t>(INT64_MAX)) return make_error_code(virel::VR_SHORT_READ);
      auto reached = file_->seek(static_cast<int64_t>(at), 0);
      if (!reached.has_value()) return reached.error();
      if (reached.value() != at) return make_error_code(virel::VR_SHORT_READ);
      block.present = true;
    }
    current_ = block;
    current_valid_ = true;
    return {};
  }

  // Must stay declared before ratio_: members are initialised in this order, and ratio_ is
  // computed from info_ after the constructor's parameter has been moved away.
  VhdxImageInfo info_;
  // The entries as stored in the file, sector-bitmap ones included, so it is indexed by BAT index
  // and not by block number.
  std::vector<uint64_t> bat_;
  uint64_t ratio_;
  CurrentBlock current_;
  bool current_valid_ = false;
  std::unique_ptr<virel::SeekableReader> file_;
};

std::string utf16_text(const uint8_t* p, size_t units) {
  std::u16string text;
  for (size_t i = 0; i < units; ++i) text.push_back(static_cast<char16_t>(load_le16(p + 2 * i)));
  return virel::to_utf8(text);
}

// Fills info from the metadata region: first the table of entries, then the items they point to.
// On failure info may be partly filled, and read_vhdx discards it.
std::error_code parse_metadata(const std::vector<uint8_t>& region, VhdxImageInfo& info) {
  if (region.empty() || region.size() % kMiB != 0 || !has_signature(region, "metadata")) return bad_format();
  // The count is at byte 10 and entries start at byte 32. The largest count accepted, 2,047, ends
  // at 32 + 32 * 2,047 = 65,536 bytes, inside the smallest region of 1 MiB.
  const uint16_t count = load_le16(region.data() + 10);
  if (count >= kMaxTableEntries) return bad_format();
  static const Guid known[] = {kFileParameters,     kVirtualDiskSize, kPage83Data,       kLogicalSectorSize,
                               kPhysicalSectorSize, kParentLocator,   kDataPartitionItem};
  std::map<Guid, MetadataEntry> found;
  bool unknown_required = false;
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* p = region.data() + 32 + 32 * i;
    MetadataEntry entry;
    entry.id = load_guid(p);
    entry.offset = load_le32(p + 16);
    entry.length = load_le32(p + 20);
    const uint32_t flags = load_le32(p + 24);
    // Just the three flag bits read below may be set.
    if (flags > 7) return bad_format();
    entry.is_user = flags & 1;
    entry.is_virtual_disk = flags & 2;
    entry.is_required = flags & 4;
    if (!within(entry.offset, entry.length, region.size())) return bad_format();
    info.metadata_entries.push_back(entry);
    // A known item may occur once. Unknown items are kept in metadata_entries, and only a required
    // one prevents reading, since its meaning could change how the disk must be read.
    if (std::find(std::begin(known), std::end(known), entry.id) != std::end(known)) {
      if (!found.emplace(entry.id, entry).second) return bad_format();
    } else if (entry.is_required) {
      virel::log_debug("cannot read vhdx - unknown required entry '{}'", guid_text(entry.id));
      unknown_required = true;
    }
  }
  // The parent locator and the data partition item are optional and so not in this list. A missing
  // item is reported ahead of an unknown required one.
  for (const Guid& id : {kFileParameters, kVirtualDiskSize, kPage83Data, kLogicalSectorSize, kPhysicalSectorSize}) {
    if (!found.count(id)) return bad_format();
  }
  if (unknown_required) return make_error_code(virel::VR_NOT_IMPLEMENTED);

  // Every item lies inside the region (checked above); each must hold what
  // is read of it.
  auto item = [&](const Guid& id, uint32_t least) -> const uint8_t* {
    // The identifier must be in found, because at() throws otherwise: the five mandatory items
    // were checked above, the optional ones are tested with count() first.
    const MetadataEntry& entry = found.at(id);
    return entry.length < least ? nullptr : region.data() + entry.offset;
  };
  const uint8_t* parameters = item(kFileParameters, 8);
  const uint8_t* disk_size = item(kVirtualDiskSize, 8);
  const uint8_t* page83 = item(kPage83Data, 16);
  const uint8_t* logical = item(kLogicalSectorSize, 4);
  const uint8_t* physical = item(kPhysicalSectorSize, 4);
  if (!parameters || !disk_size || !page83 || !logical || !physical) return bad_format();
  info.block_size = load_le32(parameters);
  const uint32_t parameter_flags = load_le32(parameters + 4);
  info.leave_blocks_allocated = parameter_flags & 1;
  info.has_parent = parameter_flags & 2;
  info.virtual_disk_size = load_le64(disk_size);
  info.page83_data = load_guid(page83);
  info.logical_sector_size = load_le32(logical);
  info.physical_sector_size = load_le32(physical);

  // The values every later step divides by or walks with.
  const uint64_t block = info.block_size;
  // A power of two has a single bit set, so block & (block - 1) is 0 for it: 0x200000 & 0x1FFFFF
  // is 0, while 0x300000 & 0x2FFFFF is 0x200000.
  if (block < kMiB || block > kMaxBlockSize || (block & (block - 1)) != 0) return bad_format();
  for (uint32_t sector : {info.logical_sector_size, info.physical_sector_size}) {
    if (sector != 512 && sector != 4096) return bad_format();
  }
  if (info.virtual_disk_size == 0 || info.virtual_disk_size % info.logical_sector_size != 0) return bad_format();

  if (found.count(kDataPartitionItem)) {
    // 28 bytes: one 32-bit value and three 64-bit ones, packed without padding, hence the offsets
    // 4, 12 and 20.
    const uint8_t* p = item(kDataPartitionItem, 28);
    if (!p) return bad_format();
    info.data_partition_item = DataPartitionItem{load_le32(p), load_le64(p + 4), load_le64(p + 12), load_le64(p + 20)};
  }
  if (found.count(kParentLocator)) {
    const MetadataEntry& entry = found.at(kParentLocator);
    const uint8_t* p = item(kParentLocator, 20);
    if (!p || load_guid(p) != kParentLocatorType) return bad_format();
    const uint16_t pairs = load_le16(p + 18);
    // The pair table must fit the item before it is walked: 20 bytes of header and 12 per pair, so
    // 2 pairs need 44 bytes. The 64-bit arithmetic cannot overflow.
    if (20 + 12 * uint64_t{pairs} > entry.length) return bad_format();
    for (uint16_t i = 0; i < pairs; ++i) {
      const uint8_t* e = p + 20 + 12 * i;
      const uint32_t key_offset = load_le32(e), value_offset = load_le32(e + 4);
      const uint16_t key_length = load_le16(e + 8), value_length = load_le16(e + 10);
      // Key and value offsets count from the start of the locator item, so they are checked
      // against its length and not the region's.
      if (!within(key_offset, key_length, entry.length) || !within(value_offset, value_length, entry.length)) {
        return bad_format();
      }
      // The lengths are in bytes, two per UTF-16 unit; an odd last byte is ignored. A repeated key
      // keeps its last value.
      info.parent_locator[utf16_text(p + key_offset, key_length / 2)] = utf16_text(p + value_offset, value_length / 2);
    }
  }
  return {};
}

} // namespace

// Takes ownership of the file: it passes to the returned reader, or is released with the parameter
// on an error.
ErrorOr<std::unique_ptr<VHDXReader>> read_vhdx(std::unique_ptr<virel::SeekableReader> file) {
  VhdxImageInfo info;

  auto identifier = read_region(*file, 0, 64 * kKiB);
  if (!identifier.has_value()) return identifier.error();
  if (!has_signature(identifier.value(), "vhdxfile")) return bad_format();
  {
    // The creator text follows the 8-byte signature and ends at a zero unit or after 256 units.
    const uint8_t* p = identifier.value().data() + 8;
    size_t units = 0;
    while (units < kCreatorUnits && load_le16(p + 2 * units) != 0) ++units;
    if (units > 0) {
      info.creator = utf16_text(p, units);
      virel::log_debug("VHDX creator: '{}'", info.creator);
    }
  }

  bool header_valid[2] = {false, false};
  uint64_t header_offsets[2] = {kHeader1Offset, kHeader2Offset};
  std::vector<uint8_t>* headers[2] = {&info.header1, &info.header2};
  for (int i = 0; i < 2; ++i) {
    auto header = read_region(*file, header_offsets[i], kHeaderLength);
    if (!header.has_value()) return header.error();
    const std::error_code error = check_header(header.value());
    // One damaged header is acceptable, because the other can still describe the file. Other
    // errors end the opening.
    if (error && error != make_error_code(VhdxError::bad_format)) return error;
    header_valid[i] = !error;
    *headers[i] = std::move(header.value());
  }
  if (!header_valid[0] && !header_valid[1]) return bad_format();

  // Both copies are read and kept for image_info, but a damaged one matters only if it belongs to
  // the current header.
  std::optional<RegionTable> tables[2];
  const uint64_t table_offsets[2] = {kRegionTable1Offset, kRegionTable2Offset};
  for (int i = 0; i < 2; ++i) {
    auto bytes = read_region(*file, table_offsets[i], kRegionTableLength);
    if (!bytes.has_value()) return bytes.error();
    auto table = parse_region_table(bytes.value());
    if (table.has_value()) {
      tables[i] = std::move(table.value());
    } else if (table.error() != make_error_code(VhdxError::bad_format)) {
      return table.error();
    }
  }
  if (tables[0]) info.region_table1 = *tables[0];
  if (tables[1]) info.region_table2 = *tables[1];

  // The valid header with the higher sequence number (byte 8) is current. With 7 and 8 the second
  // wins; on a tie the first does. The comparison counts only when both are valid.
  const int current =
      header_valid[0] && (!header_valid[1] || load_le64(info.header2.data() + 8) <= load_le64(info.header1.data() + 8))
          ? 0
          : 1;
  if (!tables[current]) return bad_format();
  const RegionTable& table = *tables[current];

  bool unknown_required = false;
  // The loop runs to its end before failing, so that each unknown required region is logged.
  for (const RegionEntry& entry : table.entries) {
    if (entry.required && entry.id != kBatRegion && entry.id != kMetadataRegion) {
      virel::log_debug("cannot read VHDX - unknown required region '{}'", guid_text(entry.id));
      unknown_required = true;
    }
  }
  if (unknown_required) return make_error_code(virel::VR_NOT_IMPLEMENTED);
  const RegionEntry* bat_entry = find_region(table, kBatRegion);
  const RegionEntry* metadata_entry = find_region(table, kMetadataRegion);
  if (bat_entry == nullptr || metadata_entry == nullptr) return bad_format();

  // A log that holds a valid sequence means the file was left with updates
  // that only a replay would apply; its metadata and blocks are stale.
  {
    const std::vector<uint8_t>& header = current == 0 ? info.header1 : info.header2;
    const Guid log_guid = load_guid(header.data() + 48);
    // A zero log identifier in the current header means there is no log to replay, so the log's
    // length and offset are not even read.
    if (!is_zero(log_guid)) {
      const uint32_t log_length = load_le32(header.data() + 68);
      const uint64_t log_offset = load_le64(header.data() + 72);
      auto log = read_region(*file, log_offset, log_length);
      if (log.has_value() && log_has_valid_sequence(log.value(), log_guid)) {
        virel::log_error("cannot read VHDX - its log {} holds entries that were never applied", guid_text(log_guid));
        return bad_format();
      }
    }
  }

  auto metadata = read_region(*file, metadata_entry->file_offset, metadata_entry->length);
  if (!metadata.has_value()) return metadata.error();
  if (std::error_code error = parse_metadata(metadata.value(), info)) return error;

  // Rounded up, so that a partial last block counts: a 100 MiB disk with 32 MiB blocks has 4.
  info.data_block_count = (info.virtual_disk_size + info.block_size - 1) / info.block_size;
  const uint64_t ratio = chunk_ratio(info.logical_sector_size, info.block_size);
  const uint64_t d = info.data_block_count;
  // MS-VHDX's count for a disk without parent: the last sector-bitmap entry
  // is there only when a chunk's data entries precede it.
  const uint64_t entries = d + (d - 1) / ratio;
  // The region may be longer than the disk needs; only the needed entries are read. This test also
  // bounds entries before the vector is allocated.
  if (bat_entry->length % 8 != 0 || bat_entry->length / 8 < entries) return bad_format();
  auto bat_bytes = read_region(*file, bat_entry->file_offset, uint64_t{8} * entries);
  if (!bat_bytes.has_value()) return bat_bytes.error();
  std::vector<uint64_t> bat(entries);
  for (uint64_t i = 0; i < entries; ++i) {
    bat[i] = load_le64(bat_bytes.value().data() + 8 * i);
    // Every (ratio + 1)th entry describes a sector bitmap and not data. With a ratio of 128, 129
    // blocks need 130 entries, and index 128 is the bitmap's.
    const bool payload = (i + 1) % (ratio + 1) != 0;
    if (payload && (bat[i] & 7) == kBlockFullyPresent) {
      const uint64_t offset = bat[i] & ~uint64_t{0xFFFFF};
      // Keeps the lowest offset, since blocks may lie in the file in another order than on the
      // disk. A present count of 0 marks the first one found, when there is nothing to compare
      // with.
      if (info.present_block_count == 0 || offset < info.first_payload_offset) info.first_payload_offset = offset;
      ++info.present_block_count;
    }
  }

  // Tested last, so a malformed file with a parent is reported as malformed.
  if (info.has_parent) return make_error_code(virel::VR_NOT_IMPLEMENTED);
  return std::unique_ptr<VHDXReader>(
      std::make_unique<VHDXReaderImpl>(std::move(info), std::move(bat), std::move(file)));
}

} // namespace vkvhdx
