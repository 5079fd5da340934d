#pragma once
// The compact VHDX of a storage-format image restored to a file: a dynamic
// VHDX whose virtual disk holds a GPT with a Microsoft reserved partition
// (the rest of virtual block 0) and the volume as its basic data partition
// (from virtual block 1). All-zero volume blocks, recognised by their
// recorded MD5 and never read, are zero blocks in the BAT; every other block
// is stored once, in volume order, after payload slot 0 (MBR and primary
// GPT) and slot 1 (the last virtual block, ending with the backup GPT).
//
// The file is then one stream: the header area H (payload start + 2 block
// sizes), the volume's stored blocks back to back, and zeros up to a whole
// block. So stored block k sits at H + k x block size.
//
// Stateless functions; the results are plain values that any thread may
// read. The unique partition GUIDs are derived from the file name, so that
// a download resumed into the same file writes the same disk; a test may
// pass new_uuid to state the exact expected disk.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error_or.h"
#include "storage/file_meta.h"
#include "storage/overlay_index.h"
#include "storage/reader.h"

namespace ImageRestoreLib {

using UuidSource = std::function<std::string()>;

// The reader of the whole VHDX file made from the reader of the volume's
// stored blocks (length L): the header bytes, the volume reader, and
// (B - L mod B) mod B zero bytes.
using CompactVhdxWrap =
    std::function<std::unique_ptr<virel::KnownSizeSeekableReader>(std::unique_ptr<virel::KnownSizeSeekableReader>)>;

struct CompactVhdxInfo {
  uint64_t header_length = 0; // payload start + 2 block sizes
  uint64_t total_length = 0;  // header_length + block size x stored blocks
  uint32_t block_size = 0;
  CompactVhdxWrap wrap;
};

struct CompactVhdxLayout {
  std::shared_ptr<const std::vector<uint8_t>> header;
  std::vector<virel::BlockRef> stored_blocks; // in volume order
  // Volume block -> its index among the stored blocks, for patched blocks.
  std::unordered_map<uint32_t, uint32_t> reordering;
};

// blocks: the volume's block entries; volume_size: its byte length;
// overlay: its overlay index when it has one; file_name: the image's file
// name, read as the disk GUID and page 83 identifier (nil when it is not
// GUID text). Fails with the layout's errors (VR_INVALID_PARAMETER for a
// block size that is not a VHDX block size) or VR_INTERNAL_ERROR (logged
// "unexpected block storage offset <s>, expected <k>") when a slot comes out
// of step.
virel::ErrorOr<CompactVhdxLayout> compute_compact_vhdx(uint32_t block_size, const std::vector<virel::BlockRef>& blocks,
                                                       uint64_t volume_size, const virel::OverlayIndex* overlay,
                                                       const std::string& file_name,
                                                       const UuidSource& new_uuid = nullptr);

// The unique GUID text of partition 1 or 2 of the compact VHDX of the file
// named: a name-based UUID, the same on every call.
virel::ErrorOr<std::string> derived_partition_guid(const std::string& file_name, int partition);

// The wrap function over a layout's header bytes, which it and every stream
// it makes keep alive.
CompactVhdxWrap make_compact_vhdx_wrap(std::shared_ptr<const std::vector<uint8_t>> header, uint32_t block_size);

} // namespace ImageRestoreLib
