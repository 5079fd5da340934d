/*
 * Turns the bytes of an overlay index object into a lookup from file block to compressed frame,
 * and uses that lookup to fetch one block's patches from the patch stream. parse checks the
 * header, decompresses the entry table and fills entries_, which can be searched by block index
 * and by frame offset. get_patches translates its block number through reordering_ when one is
 * installed, has decompressed_block_overlay load the frame, and then cuts the frame into records.
 * entries_ stays in the file's own block numbering throughout, so a reordering changes only how a
 * query is translated.
 */
#include "storage/overlay_index.h"

#include <cstring>
#include <memory>

#include <zstd.h>

#include "common/logging.h"
#include "storage/byte_order.h"

namespace virel {

namespace {

using DCtxPtr = std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)>;

} // namespace

OverlayIndex::OverlayIndex(uint32_t block_size, uint32_t patch_size)
    : block_size_(block_size), patch_size_(patch_size), frame_pool_(block_size, 0, 0), patch_pool_(patch_size, 0, 0) {}

ErrorOr<OverlayIndex> OverlayIndex::parse(const uint8_t* bytes, uint64_t length, uint32_t block_size) {
  if (length == 0) {
    log_error("bad overlay index size {}", length);
    return VR_INTERNAL_ERROR;
  }
  // The version is judged before the rest of the header, so a one-byte object of an unknown
  // version reports VR_BAD_VERSION and not a size error.
  const int version = bytes[0];
  if (version < 1 || version > 3) {
    log_error("unsupported overlay index version {}", version);
    return VR_BAD_VERSION;
  }
  if (length < 5) {
    log_error("bad version {} overlay index size {}", version, length);
    return VR_INTERNAL_ERROR;
  }
  const uint32_t patch_size = load_be32(bytes + 1);
  if (patch_size > block_size) {
    log_error("OverlayIndex::parse() - patch size {} larger than the block size {}", patch_size, block_size);
    return VR_BAD_STORAGE_DATA;
  }
  // The header takes 5 bytes, one for the version and four for the patch size. An object of
  // exactly 5 bytes leaves an empty frame, which zstd reports as a content size error just below.
  const uint8_t* frame = bytes + 5;
  const size_t frame_length = static_cast<size_t>(length - 5);
  const unsigned long long content = ZSTD_getFrameContentSize(frame, frame_length);
  if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR) {
    log_error("OverlayIndex::parse() - error determining size: {}", content);
    return VR_DECOMPRESSION_FAILURE;
  }
  // A version 2 entry is 12 bytes used here plus 16 skipped. For example, 56 bytes are two entries
  // in version 2, at 0 and 28, but are refused in versions 1 and 3 because 56 % 12 is 8.
  const uint64_t entry_size = version == 2 ? 28 : 12;
  if (content % entry_size != 0) {
    log_error("OverlayIndex::parse() - unexpected uncompressed length {}, should be a multiple of {}", content,
              entry_size);
    return VR_INTERNAL_ERROR;
  }
  if (content > kMaxOverlayIndexPayload) {
    log_error("OverlayIndex::parse() - uncompressed length {} exceeds the limit of {}", content,
              kMaxOverlayIndexPayload);
    return VR_DECOMPRESSION_FAILURE;
  }
  std::vector<uint8_t> plain(static_cast<size_t>(content));
  DCtxPtr dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) {
    log_error("OverlayIndex::parse() - error decompressing buffer: {}", "context creation failed");
    return VR_DECOMPRESSION_FAILURE;
  }
  const size_t result = ZSTD_decompressDCtx(dctx.get(), plain.data(), plain.size(), frame, frame_length);
  if (ZSTD_isError(result)) {
    log_error("OverlayIndex::parse() - error decompressing buffer: {}", ZSTD_getErrorName(result));
    return VR_DECOMPRESSION_FAILURE;
  }
  // plain is zero-filled, so the unwritten tail of a shorter result would otherwise be read as
  // entries for block 0 at offset 0.
  if (result != content) {
    log_error("OverlayIndex::parse() - unexpected decompress result {}, expected {}", result, content);
    return VR_DECOMPRESSION_FAILURE;
  }

  OverlayIndex index(block_size, patch_size);
  // The multiple-of-entry_size check above keeps both loads inside plain on the last round. Both
  // indexes are unique, so insert drops an entry whose block index or frame offset is already
  // present, and the first one stays.
  for (size_t at = 0; at < plain.size(); at += entry_size) {
    index.entries_.insert(OverlayEntry{load_be32(plain.data() + at), load_be64(plain.data() + at + 4)});
  }
  return index;
}

bool OverlayIndex::has_block_patches(uint32_t i) const {
  if (reordering_) return reordering_->count(i) != 0;
  return entries_.get<ByBlock>().count(i) != 0;
}

std::error_code OverlayIndex::reorder(const std::unordered_map<uint32_t, uint32_t>& mapping) {
  // The whole check comes before the first change, so a failure leaves an earlier reordering in
  // place.
  for (const OverlayEntry& e : entries_) {
    if (mapping.count(e.block_index) == 0) {
      log_error("block patches not present in the reordering");
      return VR_INTERNAL_ERROR;
    }
  }
  // Queries arrive with an image index and need the file index, hence the inversion. A mapping of
  // 7 -> 2 is stored as 2 -> 7, and get_patches(2) then loads the frame of file block 7. A second
  // call replaces the first and is again read against the file's numbering; the two are not
  // chained.
  std::unordered_map<uint32_t, uint32_t> inverse;
  for (const auto& [file_index, image_index] : mapping) inverse.emplace(image_index, file_index);
  reordering_ = std::move(inverse);
  return {};
}

// Here i is a file block index, since reordering_ is not consulted; get_patches translates before
// it calls. The stream is repositioned and its read limit changed on each load, which is why
// concurrent calls need separate readers.
ErrorOr<VirelBufferPtr> OverlayIndex::decompressed_block_overlay(uint32_t i, SeekableReader& patch_stream) const {
  VirelBufferPtr result = frame_pool_.acquire();
  const auto& by_block = entries_.get<ByBlock>();
  auto found = by_block.find(i);
  // An offset with its top bit set would turn negative in the signed seek below, so such an entry
  // is answered like a missing one, without touching the stream.
  if (found == by_block.end() || (found->frame_offset >> 63) != 0) return result;

  // The index records where a frame starts but not how long it is, so the length is the distance
  // to the next higher offset. With offsets 5, 905 and 1700, the frame at 905 is 795 bytes long,
  // and the one at 1700 has no recorded length.
  const auto& by_offset = entries_.get<ByOffset>();
  auto here = entries_.project<ByOffset>(found);
  auto next = std::next(here);
  std::optional<uint64_t> frame_size;
  if (next != by_offset.end()) frame_size = next->frame_offset - here->frame_offset;

  ErrorOr<uint64_t> sought = patch_stream.seek(static_cast<int64_t>(here->frame_offset), 0);
  if (!sought.has_value()) return sought.error();
  if (frame_size) {
    // The compressed bytes are read into a buffer from frame_pool_, which is set up for
    // block_size_ bytes, so a longer frame must be refused before the read.
    if (*frame_size > block_size_) {
      log_error("OverlayIndex::decompressed_block_overlay() - compressed patches for block bigger than block: {} vs {}",
                *frame_size, block_size_);
      return VR_INTERNAL_ERROR;
    }
    patch_stream.set_max_read_position(here->frame_offset + *frame_size);
  } else {
    // The last frame's length is not recorded: it is read as up to a block.
    // The stream must be told so, or it still holds the limit of the frame
    // read before and refuses this read.
    patch_stream.set_max_read_position(here->frame_offset + block_size_);
  }

  VirelBufferPtr compressed = frame_pool_.acquire();
  const uint64_t want = frame_size ? *frame_size : block_size_;
  ErrorOr<size_t> got = patch_stream.read(compressed->content_begin(), want);
  if (!got.has_value()) return got.error();
  // Only a known length makes a short read an error. The last frame is asked for a full block's
  // worth and may well end sooner.
  if (frame_size && got.value() < *frame_size) {
    log_error("OverlayIndex::decompressed_block_overlay() - short read reading overlay patch; expected {} got {}",
              *frame_size, got.value());
    return VR_SHORT_READ;
  }
  compressed->length = got.value();

  DCtxPtr dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) {
    log_error("OverlayIndex::decompressed_block_overlay() - error decompressing patch data: {}",
              "context creation failed");
    return VR_DECOMPRESSION_FAILURE;
  }
  // Without a frame size the read may run past this frame (into nothing, as
  // it is the last one); decompress exactly one frame of what came back.
  size_t source_length = compressed->length;
  // When zstd cannot find the frame's end, source_length stays as it was and the decompression
  // below reports the error.
  if (!frame_size) {
    const size_t one = ZSTD_findFrameCompressedSize(compressed->content_begin(), source_length);
    if (!ZSTD_isError(one)) source_length = one;
  }
  const size_t n = ZSTD_decompressDCtx(dctx.get(), result->content_begin(), result->fill_size(),
                                       compressed->content_begin(), source_length);
  if (ZSTD_isError(n)) {
    log_error("OverlayIndex::decompressed_block_overlay() - error decompressing patch data: {}", ZSTD_getErrorName(n));
    return VR_DECOMPRESSION_FAILURE;
  }
  result->length = n;
  return result;
}

ErrorOr<std::vector<OverlayIndex::Patch>> OverlayIndex::get_patches(uint32_t i, SeekableReader& patch_stream) const {
  if (reordering_) {
    auto found = reordering_->find(i);
    if (found == reordering_->end()) {
      log_error("Internal error: failed to determine original block position for block {}", i);
      return VR_INTERNAL_ERROR;
    }
    i = found->second;
  }
  ErrorOr<VirelBufferPtr> frame = decompressed_block_overlay(i, patch_stream);
  if (!frame.has_value()) return frame.error();
  const VirelBuffer& d = *frame.value();
  std::vector<Patch> patches;
  // A block without an entry arrives here as an empty frame and gives an empty list, not an error.
  if (d.length == 0) return patches;

  // A record is an 8-byte position followed by up to patch_size_ data bytes. With a patch size of
  // 512 the stride is 520, and a frame of 1148 bytes holds two full records and a rest of 108,
  // that is 100 data bytes. A rest of 1 to 7 cuts the position short, and a rest of 8 has a
  // position but no data.
  const uint64_t stride = uint64_t{patch_size_} + 8;
  const uint64_t rest = d.length % stride;
  if (rest >= 1 && rest <= 8) {
    log_error("OverlayIndex::get_patches() - length error {}; last patch entry too short ({})", d.length, rest);
    return VR_INTERNAL_ERROR;
  }
  if (rest > 8) log_trace("OverlayIndex::get_patches() - short last patch ({})", rest - 8);

  // Widened before multiplying, because block 70000 of 65536 bytes starts at 4587520000, beyond 32
  // bits. After a reordering i is the file index by now, which matches the file positions kept in
  // the records.
  const uint64_t start = uint64_t{i} * block_size_;
  const uint64_t end = start + block_size_;
  const uint8_t* base = d.content_begin();
  for (uint64_t at = 0; at < d.length; at += stride) {
    const uint64_t position = load_be64(base + at);
    // The subtraction cannot wrap, as a rest of 1 to 8 bytes was refused above. The result is at
    // most patch_size_, the size patch_pool_ was set up with, so the copy below fits.
    const uint64_t data_length = std::min(stride, d.length - at) - 8;
    // The top-bit test comes first so that position + data_length cannot overflow. A patch may end
    // exactly at the block's end.
    if ((position >> 63) != 0 || position < start || position + data_length > end) {
      log_error("OverlayIndex::get_patches() - patch out of block bounds; located at [{}-{}> but should fit in [{}-{}>",
                position, position + data_length, start, end);
      return VR_INTERNAL_ERROR;
    }
    VirelBufferPtr data = patch_pool_.acquire();
    std::memcpy(data->content_begin(), base + at + 8, static_cast<size_t>(data_length));
    data->length = data_length;
    // The offset is relative to the block, so it holds wherever the block lands in the image: with
    // 65536-byte blocks, position 196700 in block 3 becomes offset 92.
    patches.push_back(Patch{position - start, std::move(data)});
  }
  return patches;
}

} // namespace virel
