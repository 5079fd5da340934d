#pragma once
// The overlay of a backed-up file: short runs of bytes ("patches") laid over
// its blocks. Two objects, both named by the file id:
//
//   overlay index (kind overlay_index, never encrypted), big-endian:
//     u8 version 1-3, u32 patch size, one zstd frame (content size recorded)
//     of entries: u32 block index, u64 frame offset [, 16 skipped bytes in v2]
//   patch stream (kind overlay_patch, AES-CTR with the file id when the
//   backup is encrypted), big-endian:
//     u8 version 1, u32 patch size, then one zstd frame per patched block
//     whose content is records: u64 file position, patch-size data bytes (the
//     last record of a frame may be shorter, never empty)
//
// An OverlayIndex is built by parse, may be given a reordering while the
// restore is prepared, and is then only read: has_block_patches,
// decompressed_block_overlay and get_patches may run on several threads at
// once as long as each call has its own patch stream reader. reorder must not
// run concurrently with them.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include "common/error_or.h"
#include "storage/reader.h"
#include "storage/virel_buffer.h"

namespace virel {

struct OverlayEntry {
  uint32_t block_index = 0;
  uint64_t frame_offset = 0;
};

// The most bytes a decompressed index may claim; a frame header that says
// more is refused before anything is allocated.
inline constexpr uint64_t kMaxOverlayIndexPayload = uint64_t{256} << 20;

class OverlayIndex {
public:
  struct Patch {
    uint64_t offset = 0; // from the block's first byte
    VirelBufferPtr data; // content = the patch bytes
  };

  // bytes: the whole index object. A patch size above the block size is
  // refused (VR_BAD_STORAGE_DATA): no record of it could fit its block.
  static ErrorOr<OverlayIndex> parse(const uint8_t* bytes, uint64_t length, uint32_t block_size);

  OverlayIndex(OverlayIndex&&) = default;
  OverlayIndex& operator=(OverlayIndex&&) = default;

  // i in the restored image's numbering when a reordering is installed.
  bool has_block_patches(uint32_t i) const;
  // mapping: block index of the file -> block index in the restored image.
  // VR_INTERNAL_ERROR (index unchanged) when a patched block is missing.
  [[nodiscard]] std::error_code reorder(const std::unordered_map<uint32_t, uint32_t>& mapping);
  // The decompressed frame of file block i; empty when it has no entry.
  ErrorOr<VirelBufferPtr> decompressed_block_overlay(uint32_t i, SeekableReader& patch_stream) const;
  // The patches of block i in record order, each checked to lie in its block.
  ErrorOr<std::vector<Patch>> get_patches(uint32_t i, SeekableReader& patch_stream) const;

  uint32_t block_size() const noexcept { return block_size_; }
  uint32_t patch_size() const noexcept { return patch_size_; }
  size_t entry_count() const noexcept { return entries_.size(); }

private:
  struct ByBlock {};
  struct ByOffset {};
  using Entries = boost::multi_index_container<
      OverlayEntry, boost::multi_index::indexed_by<
                        boost::multi_index::hashed_unique<
                            boost::multi_index::tag<ByBlock>,
                            boost::multi_index::member<OverlayEntry, uint32_t, &OverlayEntry::block_index>>,
                        boost::multi_index::ordered_unique<
                            boost::multi_index::tag<ByOffset>,
                            boost::multi_index::member<OverlayEntry, uint64_t, &OverlayEntry::frame_offset>>>>;

  OverlayIndex(uint32_t block_size, uint32_t patch_size);

  uint32_t block_size_;
  uint32_t patch_size_;
  Entries entries_;
  mutable VirelBufferPool frame_pool_;
  mutable VirelBufferPool patch_pool_;
  std::optional<std::unordered_map<uint32_t, uint32_t>> reordering_; // image index -> file index
};

} // namespace virel
