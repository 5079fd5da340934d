// The overlay index and the patch stream readers.

#include <gtest/gtest.h>

#include <zstd.h>

#include "common/tests/log_capture.h"
#include "storage/overlay_index.h"
#include "storage/overlay_patch_reader.h"
#include "storage/string_reader.h"
#include "storage/tests/backup_fixture.h"
#include "storage/testing/memory_storage_provider.h"

namespace virel {
namespace {

// Block n covers file bytes n * 1024 up to, but not including, (n + 1) * 1024. A full patch is 16
// bytes.
constexpr uint32_t kBlock = 1024;
constexpr uint32_t kPatch = 16;

// One version byte and a big-endian 32-bit patch size make five bytes, so the first frame after a
// header starts at offset 5.
std::string header(uint8_t version, uint32_t patch_size) {
  std::string out(1, static_cast<char>(version));
  testbed::put_be32(out, patch_size);
  return out;
}

ErrorOr<OverlayIndex> parse(const std::string& bytes, uint32_t block_size = kBlock) {
  return OverlayIndex::parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), block_size);
}

std::string data(size_t n, char c) { return std::string(n, c); }

// A patch stream: header, then one frame per group of records; offsets[i] is
// where frame i starts.
struct Stream {
  std::string bytes = header(1, kPatch);
  std::vector<uint64_t> offsets;

  void frame(const std::vector<testbed::PatchRecord>& records) {
    // Taken before the frame is appended, so it is the frame's start; the first one is 5.
    offsets.push_back(bytes.size());
    bytes += testbed::zstd_frame(testbed::encode_patch_records(records), 3);
  }
};

TEST(OverlayIndex, ParseRefusesBadObjects) {
  testing::LogCapture log;
  std::string no_size_frame;
  {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // Leaves the content size out of the frame header. The 12 bytes inside are the length of one
    // version 1 entry, so the missing size is the only thing to object to.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    std::string plain(12, '\0');
    no_size_frame.resize(64);
    ZSTD_outBuffer o{no_size_frame.data(), no_size_frame.size(), 0};
    ZSTD_inBuffer i{plain.data(), plain.size(), 0};
    ZSTD_compressStream2(cctx, &o, &i, ZSTD_e_end);
    no_size_frame.resize(o.pos);
    ZSTD_freeCCtx(cctx);
  }
  // A zstd frame header with nothing after it. Its 8-byte little-endian content size has 3 in byte
  // 4, which is 3 * 2^32 bytes. That is a multiple of 12, so the entry size check does not stop
  // it; the result must be a decompression error and not a failed allocation.
  std::string claims_huge = "\x28\xB5\x2F\xFD\xE0";
  for (int i = 0; i < 8; ++i) claims_huge += static_cast<char>(i == 4 ? 3 : 0); // 12 GiB of entries
  struct Case {
    const char* what;
    std::string bytes;
    std::error_code expected;
    // Null where only the code is checked. The captured log is not cleared between cases, so each
    // text has to be particular to its case.
    const char* logged;
  };
  // 24 bytes would be two version 1 entries but are no whole number of 28-byte ones, which shows
  // that the entry size follows the version. The cut frame keeps 7 of its own bytes after the
  // 5-byte header.
  const std::vector<Case> cases = {
      {"empty object", "", make_error_code(VR_INTERNAL_ERROR), "bad overlay index size 0"},
      {"version 4", header(4, kPatch) + testbed::zstd_frame("", 3), make_error_code(VR_BAD_VERSION),
       "unsupported overlay index version 4"},
      {"shorter than its header", std::string("\x01\x00\x00", 3), make_error_code(VR_INTERNAL_ERROR),
       "bad version 1 overlay index size 3"},
      {"frame without a content size", header(1, kPatch) + no_size_frame, make_error_code(VR_DECOMPRESSION_FAILURE),
       "OverlayIndex::parse() - error determining size: "},
      {"not a multiple of the entry size", header(1, kPatch) + testbed::zstd_frame(std::string(13, '\0'), 3),
       make_error_code(VR_INTERNAL_ERROR),
       "OverlayIndex::parse() - unexpected uncompressed length 13, should be a multiple of 12"},
      {"version 2 entries are 28 bytes", header(2, kPatch) + testbed::zstd_frame(std::string(24, '\0'), 3),
       make_error_code(VR_INTERNAL_ERROR), "should be a multiple of 28"},
      {"a header claiming a huge content", header(1, kPatch) + claims_huge, make_error_code(VR_DECOMPRESSION_FAILURE),
       nullptr},
      {"a frame that is cut", (header(1, kPatch) + testbed::zstd_frame(std::string(1200, '\7'), 3)).substr(0, 12),
       make_error_code(VR_DECOMPRESSION_FAILURE), nullptr},
      {"patch size above the block size", header(1, kBlock + 1) + testbed::zstd_frame("", 3),
       make_error_code(VR_BAD_STORAGE_DATA), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ErrorOr<OverlayIndex> index = parse(c.bytes);
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(index.error(), c.expected);
    if (c.logged) {
      EXPECT_NE(log.text().find(c.logged), std::string::npos);
    }
  }
}

TEST(OverlayIndex, EntriesOfEachVersionAndDuplicates) {
  // An empty index is valid.
  ErrorOr<OverlayIndex> empty = parse(header(3, kPatch) + testbed::zstd_frame("", 3));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty.value().entry_count(), 0u);

  // Pairs of block and frame offset. {3, 300} repeats block 3 and {9, 200} repeats the offset of
  // block 7, so both are dropped and blocks 3, 7 and 11 remain.
  const std::vector<testbed::IndexEntry> entries = {{3, 100}, {7, 200}, {3, 300}, {9, 200}, {11, 400}};
  for (int version = 1; version <= 3; ++version) {
    SCOPED_TRACE(version);
    ErrorOr<OverlayIndex> index = parse(testbed::encode_overlay_index(version, kPatch, entries));
    ASSERT_TRUE(index.has_value()) << index.error().message();
    // The first entry of a block index or a frame offset wins.
    EXPECT_EQ(index.value().entry_count(), 3u);
    EXPECT_TRUE(index.value().has_block_patches(3));
    EXPECT_TRUE(index.value().has_block_patches(7));
    EXPECT_FALSE(index.value().has_block_patches(9));
    EXPECT_TRUE(index.value().has_block_patches(11));
    EXPECT_EQ(index.value().patch_size(), kPatch);
  }
}

TEST(OverlayIndex, GetPatchesChecksEveryRecord) {
  testing::LogCapture log;
  // Frames for blocks 0..5; block 6's frame is the last of the stream.
  Stream s;
  // A record is an 8-byte position followed by its data, with no length of its own. Only the last
  // record of a frame can be shorter than the patch size, since the frame's end tells where it
  // stops.
  s.frame({{0, data(kPatch, 'a')}, {20, data(5, 'b')}});                           // block 0: full + short last
  s.frame({{kBlock + kBlock - kPatch, data(kPatch, 'c')}});                        // block 1: ends at its end
  // 3057 + 16 = 3073, and block 2 ends at 3072.
  s.frame({{2 * kBlock + kBlock - kPatch + 1, data(kPatch, 'd')}});                // block 2: one byte over
  s.frame({{3 * kBlock, data(kPatch, 'e')}, {3 * kBlock + 1, data(kPatch, 'f')}}); // block 3: overlapping
  s.frame({{4 * kBlock - 1, data(kPatch, 'g')}});                                  // block 4: starts before
  s.frame({{5 * kBlock, data(kPatch, 'h')}, {5 * kBlock + 40, ""}});               // block 5: record of 8 bytes
  s.frame({{6 * kBlock + 100, data(3, 'i')}});                                     // block 6: last frame
  std::vector<testbed::IndexEntry> entries;
  for (uint32_t i = 0; i < s.offsets.size(); ++i) entries.push_back({i, s.offsets[i]});
  std::reverse(entries.begin(), entries.end()); // the index orders frames by offset itself
  ErrorOr<OverlayIndex> index = parse(testbed::encode_overlay_index(1, kPatch, entries));
  ASSERT_TRUE(index.has_value());

  testing::MemoryStorageProvider provider;
  provider.set_object("p", ObjectKind::overlay_patch, s.bytes);
  // Each call gets a new reader that starts at the beginning of the object. The reader is gone at
  // the end of the statement, so the patches returned must not depend on it.
  auto stream = [&] { return provider.create_storage_reader({}, "p", ObjectKind::overlay_patch).value(); };

  auto p0 = index.value().get_patches(0, *stream());
  ASSERT_TRUE(p0.has_value());
  ASSERT_EQ(p0.value().size(), 2u);
  EXPECT_EQ(p0.value()[0].offset, 0u);
  EXPECT_EQ(p0.value()[1].offset, 20u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p0.value()[1].data->content_begin()), p0.value()[1].data->length),
            "bbbbb");

  auto p1 = index.value().get_patches(1, *stream());
  ASSERT_TRUE(p1.has_value());
  // Position 2032 less the block's start, 1024, is 1008. With 16 bytes the patch ends exactly at
  // 1024, which is allowed.
  EXPECT_EQ(p1.value()[0].offset, kBlock - kPatch);

  EXPECT_EQ(index.value().get_patches(2, *stream()).error(), make_error_code(VR_INTERNAL_ERROR));
  EXPECT_NE(log.text().find("OverlayIndex::get_patches() - patch out of block bounds"), std::string::npos);
  auto p3 = index.value().get_patches(3, *stream());
  ASSERT_TRUE(p3.has_value());
  EXPECT_EQ(p3.value().size(), 2u);
  EXPECT_EQ(index.value().get_patches(4, *stream()).error(), make_error_code(VR_INTERNAL_ERROR));
  // One bad record fails the whole call; the good record before it is not returned.
  EXPECT_EQ(index.value().get_patches(5, *stream()).error(), make_error_code(VR_INTERNAL_ERROR));
  EXPECT_NE(log.text().find("last patch entry too short (8)"), std::string::npos);

  // The last frame is read with a request of a whole block.
  auto last_reader = stream();
  // For other frames the next offset in the index gives the length. The last one has no successor,
  // so a read that returns less than a block is normal here.
  auto p6 = index.value().get_patches(6, *last_reader);
  ASSERT_TRUE(p6.has_value());
  ASSERT_EQ(p6.value().size(), 1u);
  EXPECT_EQ(p6.value()[0].offset, 100u);
  EXPECT_EQ(p6.value()[0].data->length, 3u);

  // No entry: no patches.
  auto none = index.value().get_patches(42, *stream());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none.value().empty());

  // A frame read short fails.
  provider.set_object("p", ObjectKind::overlay_patch, s.bytes.substr(0, s.offsets[1] + 3));
  // The object now ends 3 bytes into block 1's frame. That frame's length is known from the next
  // offset in the index, so here, unlike for the last frame, fewer bytes are an error.
  EXPECT_EQ(index.value().get_patches(1, *stream()).error(), make_error_code(VR_SHORT_READ));
}

TEST(OverlayIndex, FramesLargerThanABlockAreRefused) {
  // The distance to the next frame says block 0's frame is one byte larger
  // than a block; nothing is read.
  ErrorOr<OverlayIndex> index = parse(testbed::encode_overlay_index(1, kPatch, {{0, 5}, {1, 5 + kBlock + 1}}));
  ASSERT_TRUE(index.has_value());
  testing::MemoryStorageProvider provider;
  // Long enough to hold the 1025 bytes the index claims from offset 5, so the refusal cannot be
  // due to a short read.
  provider.set_object("p", ObjectKind::overlay_patch, std::string(3 * kBlock, '\0'));
  auto reader = provider.create_storage_reader({}, "p", ObjectKind::overlay_patch).value();
  EXPECT_EQ(index.value().get_patches(0, *reader).error(), make_error_code(VR_INTERNAL_ERROR));
}

TEST(OverlayIndex, ReorderingMapsImageBlocksToFileBlocks) {
  Stream s;
  s.frame({{2 * kBlock + 8, data(4, 'x')}});
  ErrorOr<OverlayIndex> index = parse(testbed::encode_overlay_index(1, kPatch, {{2, s.offsets[0]}}));
  ASSERT_TRUE(index.has_value());
  testing::MemoryStorageProvider provider;
  provider.set_object("p", ObjectKind::overlay_patch, s.bytes);
  auto stream = [&] { return provider.create_storage_reader({}, "p", ObjectKind::overlay_patch).value(); };

  // Each pair gives a block's present number and its new one. A block with patches must appear in
  // the mapping, and a refused call leaves the index as it was.
  EXPECT_EQ(index.value().reorder({{5, 0}}), make_error_code(VR_INTERNAL_ERROR)); // block 2 missing
  EXPECT_TRUE(index.value().has_block_patches(2));                                // unchanged

  ASSERT_FALSE(index.value().reorder({{2, 9}, {4, 1}}));
  EXPECT_TRUE(index.value().has_block_patches(9));
  EXPECT_TRUE(index.value().has_block_patches(1)); // mapped, no patches of its own
  EXPECT_FALSE(index.value().has_block_patches(2));
  auto p9 = index.value().get_patches(9, *stream());
  ASSERT_TRUE(p9.has_value());
  ASSERT_EQ(p9.value().size(), 1u);
  // The record's position is 2056, in block 2. Bounds and offset are still worked out from the old
  // number: 2056 - 2048 = 8.
  EXPECT_EQ(p9.value()[0].offset, 8u);
  auto p1 = index.value().get_patches(1, *stream());
  ASSERT_TRUE(p1.has_value());
  EXPECT_TRUE(p1.value().empty());
  // After reorder() an unmapped block is an error, whereas without a mapping a block that has no
  // entry gives an empty list.
  EXPECT_EQ(index.value().get_patches(3, *stream()).error(), make_error_code(VR_INTERNAL_ERROR));
}

// Collects patches as position and bytes until the end or the first error, and on error returns
// what came before it. It never clears *failure, so the caller must pass in an empty code.
std::vector<std::pair<uint64_t, std::string>> walk(const std::string& bytes, std::error_code* failure,
                                                   std::optional<uint64_t> file_length = std::nullopt,
                                                   std::optional<uint32_t> block_size = std::nullopt) {
  std::vector<std::pair<uint64_t, std::string>> out;
  auto reader = OverlayPatchReader::create(std::make_shared<StringReaderWithData>(bytes), file_length, block_size);
  if (!reader.has_value()) {
    *failure = reader.error();
    return out;
  }
  for (;;) {
    auto next = reader.value()->next_patch();
    if (!next.has_value()) {
      *failure = next.error();
      return out;
    }
    // A null value marks the end of the stream, as distinct from an error.
    if (!next.value()) return out;
    const VirelBuffer& b = *next.value()->second;
    out.emplace_back(next.value()->first, std::string(reinterpret_cast<const char*>(b.content_begin()), b.length));
  }
}

TEST(OverlayPatchReader, ReadsFrameByFrame) {
  // Short last records in the middle of the stream: each frame is parsed on
  // its own, so the next frame's positions are never taken for data.
  Stream s;
  s.frame({{0, data(kPatch, 'a')}, {100, data(3, 'b')}});
  s.frame({{kBlock + 5, data(7, 'c')}});
  s.frame({{2 * kBlock, data(kPatch, 'd')}, {2 * kBlock + 50, data(kPatch, 'e')}});
  std::error_code failure;
  auto patches = walk(s.bytes, &failure, 3 * kBlock, kBlock);
  EXPECT_FALSE(failure) << failure.message();
  const std::vector<std::pair<uint64_t, std::string>> expected = {{0, data(kPatch, 'a')},
                                                                  {100, "bbb"},
                                                                  {kBlock + 5, data(7, 'c')},
                                                                  {2 * kBlock, data(kPatch, 'd')},
                                                                  {2 * kBlock + 50, data(kPatch, 'e')}};
  EXPECT_EQ(patches, expected);

  // The header alone: the end at once.
  patches = walk(header(1, kPatch), &failure);
  EXPECT_FALSE(failure);
  EXPECT_TRUE(patches.empty());
}

TEST(OverlayPatchReader, RefusesBadStreams) {
  Stream positions_past_end;
  // 1022 + 4 = 1026, two bytes past the file length of 1024 that the loop below passes.
  positions_past_end.frame({{kBlock - 2, data(4, 'x')}});
  Stream top_bit;
  // 2^63 would turn negative as a signed 64-bit offset, so the position has to be refused as it
  // stands.
  top_bit.frame({{uint64_t{1} << 63, data(4, 'x')}});
  Stream two_blocks;
  two_blocks.frame({{10, data(kPatch, 'x')}, {kBlock + 10, data(4, 'y')}});
  Stream cut_position;
  cut_position.frame({{10, data(kPatch, 'x')}});
  // Four bytes are half a position. They stand in a frame of their own after a good one, so the
  // first patch is read before the failure.
  cut_position.bytes += testbed::zstd_frame("1234", 3);
  Stream no_data;
  no_data.frame({{10, ""}});

  struct Case {
    const char* what;
    std::string bytes;
    std::error_code expected;
  };
  // An empty stream has no version byte to accept and fails as a bad version. Once that byte is
  // there, a header that stops early is a short read.
  const std::vector<Case> cases = {
      {"version 2", header(2, kPatch), make_error_code(VR_BAD_VERSION)},
      {"empty stream", "", make_error_code(VR_BAD_VERSION)},
      {"header cut short", std::string("\x01\x00", 2), make_error_code(VR_SHORT_READ)},
      {"patch size above the block size", header(1, kBlock + 1), make_error_code(VR_BAD_STORAGE_DATA)},
      {"patch past the end of the file", positions_past_end.bytes, make_error_code(VR_BAD_STORAGE_DATA)},
      {"position with the top bit set", top_bit.bytes, make_error_code(VR_BAD_STORAGE_DATA)},
      {"records of two blocks in one frame", two_blocks.bytes, make_error_code(VR_BAD_STORAGE_DATA)},
      {"position cut by its frame's end", cut_position.bytes, make_error_code(VR_SHORT_READ)},
      {"record without data", no_data.bytes, make_error_code(VR_SHORT_READ)},
      {"garbage after the header", header(1, kPatch) + "garbage!", make_error_code(VR_DECOMPRESSION_FAILURE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // New for each case, as walk() leaves it alone on success and an earlier error would hide
    // that.
    std::error_code failure;
    walk(c.bytes, &failure, kBlock, kBlock);
    EXPECT_EQ(failure, c.expected);
  }
}

TEST(OverlayPatchReader, CountsTheGeneratorsPatches) {
  testing::GeneratedBackup backup;
  testbed::BackupOptions options;
  options.meta_version = 5;
  options.block_size = 4096;
  options.patch_share = 0.7;
  options.patch_size = 300;
  options.encrypt = true;
  // Thirty full blocks and a last one of 17 bytes, less than one 300-byte patch, so a patch in
  // that block has to be short. 300 does not divide 4096 either.
  backup.generate(4096 * 30 + 17, options, 4);
  // A failed ASSERT inside a helper returns only from the helper, so the test has to stop itself.
  ASSERT_FALSE(HasFatalFailure());
  auto reader = OverlayPatchReader::create(std::shared_ptr<SeekableReader>(backup.patch_stream()), backup.result.size,
                                           backup.result.block_size);
  ASSERT_TRUE(reader.has_value());
  uint64_t count = 0;
  std::string image = testbed::read_file(backup.dir / "source.img");
  for (;;) {
    auto next = reader.value()->next_patch();
    ASSERT_TRUE(next.has_value()) << next.error().message();
    if (!next.value()) break;
    const VirelBuffer& b = *next.value()->second;
    // Swaps equal lengths, so a patch that lies within the image leaves its size unchanged.
    image.replace(next.value()->first, b.length, reinterpret_cast<const char*>(b.content_begin()), b.length);
    ++count;
  }
  EXPECT_EQ(count, backup.meta->patch_count);
  // Applied to the finished image, the patches give the expected image.
  EXPECT_TRUE(image == backup.expected);
}

} // namespace
} // namespace virel
