// The lookup of one file in a job's restore plan, over plans encoded by the
// Debian tools: the block presence index, the blob and digest encodings, the
// name matching, the failure paths, and the entries whose numbers would send
// a restore out of range.

#include "plan/restore_plan_file_lookup.h"

#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/tests/log_capture.h"
#include "plan/tests/restore_plan_text.h"

namespace ImageRestoreLib {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using virel::testing::le_blob;
using virel::testing::restore_plan_text;

// Blocks 0 and 2 of three in revision 0 (bitmap 0x05, 5 unused bits), block
// 1 in revision 1 (bitmap 0x02).
const std::string kSplitPlan = R"(
bucket: "backups-eu"
restore_plans {
  name: "C.vhdx" revision_id: 42 block_size: 4096 size: 12288 block_indexes: [0, 1, 0] is_bld: true
  revisions {
    id: 1 bucket: "b1" bucket_region: "eu-west-3" path: "p/1" size: 12288 physical_size: 9000
    encryption: AES_256_CTR compression: ZSTD on_s3: true corrupted_on_nas: true
    block_bitmap: "\005\005" block_hashes: )" +
                               le_blob({0x1122334455667788, 2}) + " block_offsets: " + le_blob({0, 4096}) + R"(
  }
  revisions {
    id: 2 path: "p/2" physical_size: 50 on_nas: true
    block_bitmap: "\002\005" block_hashes: )" +
                               le_blob({3}) + " block_offsets: " + le_blob({0}) + R"(
  }
}
restore_plans {
  name: "F.vhdx" block_size: 512 size: 4096 block_indexes: [0, 0, 0, 0, 0, 0, 0, 0]
  revisions {
    id: 3 physical_size: 777 block_bitmap: "\377\000"
    block_hashes: )" + le_blob({1, 2, 3, 4, 5, 6, 7, 8}) +
                               " block_offsets: " + le_blob({0, 10, 20, 30, 40, 50, 60, 70}) + R"(
  }
}
restore_plans {
  name: "N.vhdx" block_size: 512 size: 4096 block_indexes: [0, 0, 0, 0, 0, 0, 0, 0]
  revisions {
    id: 4 physical_size: 777 block_bitmap: "\377\000"
    block_offsets: )" + le_blob({0, 10, 20, 30, 40, 50, 60, 70}) +
                               R"(
  }
}
)";

// The last byte of a bitmap blob counts the unused bits, and the bytes before it hold the bits,
// lowest first. "\005\005" is thus 8 - 5 = 3 bits with 0 and 2 set. A block number maps to its
// position among the stored blocks, and that position picks the offset. The three entries of
// kSplitPlan cover sparse revisions, a full one that needs no map, and a full one that still
// builds the map.
TEST(RestorePlanFileLookupTest, BlockPresenceIndexOfTheBitmapExamples) {
  const std::string text = restore_plan_text(kSplitPlan);
  const auto split = find_file_in_restore_plan(text, "C.vhdx");
  ASSERT_TRUE(split.restore_plan.has_value());
  EXPECT_FALSE(split.virel_file.has_value());
  EXPECT_EQ(split.plan.bucket(), "backups-eu");
  const RestorePlan& plan = *split.restore_plan;
  EXPECT_EQ(plan.name, "C.vhdx");
  EXPECT_EQ(plan.revision_id, 42);
  EXPECT_TRUE(plan.is_bld);
  EXPECT_EQ(plan.block_size, 4096);
  EXPECT_EQ(plan.size, 12288);
  EXPECT_THAT(plan.block_indexes, ElementsAre(0, 1, 0));
  EXPECT_FALSE(plan.ignore_checksum_errors);
  ASSERT_EQ(plan.revisions.size(), 2u);

  const RestorePlanRevision& first = plan.revisions[0];
  EXPECT_EQ(first.id, 1);
  EXPECT_EQ(first.bucket, "b1");
  EXPECT_EQ(first.bucket_region, "eu-west-3");
  EXPECT_EQ(first.path, "p/1");
  EXPECT_EQ(first.size, 12288);
  EXPECT_EQ(first.physical_size, 9000);
  EXPECT_EQ(first.encryption, 2);
  EXPECT_EQ(first.compression, 5);
  EXPECT_TRUE(first.on_s3);
  EXPECT_FALSE(first.on_nas);
  EXPECT_TRUE(first.corrupted_on_nas);
  // Eight different bytes in the first hash show a wrong byte order at once: read big-endian, the
  // blob would give 0x8877665544332211.
  EXPECT_THAT(first.block_hashes, ElementsAre(0x1122334455667788u, 2u));
  EXPECT_THAT(first.block_offsets, ElementsAre(0u, 4096u));
  ASSERT_EQ(first.block_bitmap.size(), 3u);
  EXPECT_TRUE(first.block_bitmap.test(0));
  EXPECT_FALSE(first.block_bitmap.test(1));
  EXPECT_TRUE(first.block_bitmap.test(2));
  EXPECT_FALSE(first.all_blocks_present);
  EXPECT_EQ(first.block_positions.size(), 2u);
  EXPECT_EQ(first.offset_index(0), 0u);
  EXPECT_EQ(first.offset_index(2), 1u);
  // Three ways to be absent: block 1 has a clear bit, block 3 is the first number past the 3 bits,
  // and 100 is far past them. All must give the same error, not a position that belongs to another
  // block.
  for (uint64_t absent : {1u, 3u, 100u}) {
    try {
      (void)first.offset_index(absent);
      ADD_FAILURE() << "block " << absent << " is not stored";
    } catch (const virel::zuz_error& e) {
      EXPECT_STREQ(e.what(), "request for block offset index for non-present block number");
    }
  }
  EXPECT_EQ(first.block_offset(2), 4096u);
  // A block ends where the next stored block starts, whatever its number: block 0 ends at 4096,
  // the offset of block 2. The last stored block has no successor and ends at physical_size, 9000.
  EXPECT_EQ(first.block_end_offset(0), 4096u);
  EXPECT_EQ(first.block_end_offset(2), 9000u);
  EXPECT_EQ(plan.revisions[1].offset_index(1), 0u);
  EXPECT_EQ(plan.revisions[1].block_end_offset(1), 50u);

  // 0xFF 0x00 with one hash per bit: positions are block numbers, no map.
  const auto full = find_file_in_restore_plan(text, "F.vhdx");
  ASSERT_TRUE(full.restore_plan.has_value());
  const RestorePlanRevision& all = full.restore_plan->revisions[0];
  EXPECT_EQ(all.block_bitmap.size(), 8u);
  EXPECT_EQ(all.block_bitmap.count(), 8u);
  EXPECT_TRUE(all.all_blocks_present);
  EXPECT_TRUE(all.block_positions.empty());
  EXPECT_EQ(all.offset_index(5), 5u);
  EXPECT_EQ(all.block_offset(3), 30u);
  EXPECT_EQ(all.block_end_offset(3), 40u);
  EXPECT_EQ(all.block_end_offset(7), 777u);

  // The same bitmap without hashes: hash count against bit count, so the
  // revision takes the map.
  const auto unhashed = find_file_in_restore_plan(text, "N.vhdx");
  ASSERT_TRUE(unhashed.restore_plan.has_value());
  const RestorePlanRevision& mapped = unhashed.restore_plan->revisions[0];
  // 0 hashes against 8 bits is no match, although the bitmap is full. The map then sends 6 to 6,
  // so the positions and ends are the same as with the shortcut.
  EXPECT_FALSE(mapped.all_blocks_present);
  EXPECT_EQ(mapped.block_positions.size(), 8u);
  EXPECT_EQ(mapped.offset_index(6), 6u);
  EXPECT_EQ(mapped.block_end_offset(6), 70u);
  EXPECT_EQ(mapped.block_end_offset(7), 777u);
}

TEST(RestorePlanFileLookupTest, BitmapBlobs) {
  EXPECT_EQ(bitset_from_blob("").size(), 0u);
  // A lone byte is the count of unused bits with no bits before it. The result is empty whatever
  // the count says, so even 0xFF does not raise the error for an invalid count.
  for (char only : {'\0', '\x05', '\xFF'}) EXPECT_EQ(bitset_from_blob(std::string(1, only)).size(), 0u);
  // The length is passed because the last byte is zero: built from the bare literal, the string
  // would stop at it and lose the count. 0x81 sets bits 0 and 7, 0x80 sets bit 15, and 0 unused
  // bits leave 16.
  const auto bits = bitset_from_blob(std::string("\x81\x80\x00", 3));
  ASSERT_EQ(bits.size(), 16u);
  EXPECT_EQ(bits.count(), 3u);
  EXPECT_TRUE(bits.test(0));
  EXPECT_TRUE(bits.test(7));
  EXPECT_TRUE(bits.test(15));
  // Bits past the count are dropped, not kept in the last word.
  const auto cut = bitset_from_blob(std::string("\xFF\x04", 2));
  EXPECT_EQ(cut.size(), 4u);
  EXPECT_EQ(cut.count(), 4u);
  try {
    (void)bitset_from_blob(std::string("\x01\x08", 2));
    ADD_FAILURE() << "8 unused bits accepted";
  } catch (const virel::zuz_error& e) {
    EXPECT_STREQ(e.what(), "invalid unused bit size");
  }
}

// One entry "V" of two blocks, both stored in its only revision; each row
// changes what it names and must fail the lookup with its message.
std::string entry_plan(const std::string& top, const std::string& revision) {
  // The revision's fields go inside the nested braces and top's beside them. With a single
  // revision, 0 is the one valid value in block_indexes; they are positions in the list, not ids,
  // since this revision has id 1.
  return "restore_plans { name: \"V\" " + top + " revisions { id: 1 " + revision + " } }";
}
const std::string kTop = "block_size: 4096 size: 8192 block_indexes: [0, 0]";
// The backslashes are doubled so that the octal escapes reach the text-format parser, which turns
// them into bytes. \003 with 6 unused bits is 8 - 6 = 2 bits, both set, and it calls for two
// offsets.
const std::string kRevision = "physical_size: 8192 block_bitmap: \"\\003\\006\" block_offsets: " + le_blob({0, 4096}) +
                              " block_hashes: " + le_blob({7, 8});

// Sizes are checked exactly: 32 bytes for hash, 4 for each crc32, and a multiple of 8 for the
// blobs of 64-bit values. The rows go one byte to either side of the digest sizes: 31 and 33 for
// the hash, 3 and 5 for the checksums. Blobs of 12 and 7 bytes hold no whole number of values.
TEST(RestorePlanFileLookupTest, DigestAndBlobSizes) {
  const std::string h32 = "\"" + std::string(32, 'h') + "\"";
  const std::string h31 = "\"" + std::string(31, 'h') + "\"";
  struct Row {
    std::string top;
    std::string revision;
    const char* message; // nullptr: converts
  } rows[] = {
      {kTop + " hash: " + h32 + " crc32_internal: \"\\001\\002\\003\\004\"", kRevision + " crc32_external: \"abcd\"",
       nullptr},
      {kTop + " hash: " + h31, kRevision, "bad hash size"},
      {kTop + " hash: \"" + std::string(33, 'h') + "\"", kRevision, "bad hash size"},
      {kTop + " crc32_internal: \"abc\"", kRevision, "bad hash size"},
      {kTop, kRevision + " crc32_external: \"abcde\"", "bad hash size"},
      {kTop,
       "physical_size: 8192 block_bitmap: \"\\003\\006\" block_offsets: " + le_blob({0, 4096}) +
           " block_hashes: \"123456789012\"",
       "invalid blob size for vector from blob"},
      {kTop, "physical_size: 8192 block_bitmap: \"\\003\\006\" block_offsets: \"1234567\"",
       "invalid blob size for vector from blob"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.top + " | " + row.revision);
    const std::string text = restore_plan_text(entry_plan(row.top, row.revision));
    if (row.message == nullptr) {
      const auto found = find_file_in_restore_plan(text, "V");
      ASSERT_TRUE(found.restore_plan.has_value());
      ASSERT_TRUE(found.restore_plan->hash.has_value());
      EXPECT_EQ((*found.restore_plan->hash)[31], 'h');
      ASSERT_TRUE(found.restore_plan->crc32_internal.has_value());
      EXPECT_THAT(*found.restore_plan->crc32_internal, ElementsAre(1, 2, 3, 4));
      ASSERT_TRUE(found.restore_plan->revisions[0].crc32_external.has_value());
      EXPECT_THAT(*found.restore_plan->revisions[0].crc32_external, ElementsAre('a', 'b', 'c', 'd'));
      continue;
    }
    try {
      (void)find_file_in_restore_plan(text, "V");
      ADD_FAILURE() << "converted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), row.message);
    }
  }
  // Empty digests leave their members unset; an empty hash blob is no hash.
  const auto bare = find_file_in_restore_plan(
      restore_plan_text(
          entry_plan(kTop, "physical_size: 8192 block_bitmap: \"\\003\\006\" block_offsets: " + le_blob({0, 4096}))),
      "V");
  ASSERT_TRUE(bare.restore_plan.has_value());
  EXPECT_FALSE(bare.restore_plan->hash.has_value());
  EXPECT_FALSE(bare.restore_plan->crc32_internal.has_value());
  EXPECT_FALSE(bare.restore_plan->revisions[0].crc32_external.has_value());
  // The hashes may be missing altogether, but if present there must be one per stored block; the
  // out-of-range rows further down show 1 hash for 2 blocks refused.
  EXPECT_TRUE(bare.restore_plan->revisions[0].block_hashes.empty());
}

// One plan text serves all the lookups here, the two broken entries E.vhdx and Z.vhdx included.
// The lookups of V and D.vhdx succeed beside them, so an entry is checked only once its name has
// matched.
TEST(RestorePlanFileLookupTest, NamesAndStorageFormatEntries) {
  const std::string text = restore_plan_text(entry_plan(kTop, kRevision) + R"(
virel_restore_plans {
  file_name: "V" virel_file_id: "shadowed" block_size: 65536
}
virel_restore_plans {
  file_name: "D.vhdx" virel_file_id: "vf-1" block_size: 65536 revision_size: 1234567
  encryption_type: VET_AES256CTR node_nas_storage_path: "\\\\nas\\share\\n1" node_s3_storage_path: "nodes/n1"
  namespace_id: "ns-1"
}
virel_restore_plans { file_name: "E.vhdx" block_size: 4096 encryption_type: 2 }
virel_restore_plans { file_name: "Z.vhdx" block_size: 0 }
bucket: "bk"
)");
  const auto both = find_file_in_restore_plan(text, "V");
  // V is in both lists. The restore_plans entry wins, and the one with the id "shadowed" must not
  // come back.
  ASSERT_TRUE(both.restore_plan.has_value());
  EXPECT_FALSE(both.virel_file.has_value());

  const auto virel = find_file_in_restore_plan(text, "D.vhdx");
  EXPECT_FALSE(virel.restore_plan.has_value());
  ASSERT_TRUE(virel.virel_file.has_value());
  EXPECT_EQ(virel.virel_file->file_name, "D.vhdx");
  EXPECT_EQ(virel.virel_file->virel_file_id, "vf-1");
  EXPECT_EQ(virel.virel_file->block_size, 65536u);
  EXPECT_EQ(virel.virel_file->revision_size, 1234567);
  EXPECT_EQ(virel.virel_file->encryption_type, 1);
  EXPECT_EQ(virel.virel_file->node_nas_storage_path, "\\\\nas\\share\\n1");
  EXPECT_EQ(virel.virel_file->node_s3_storage_path, "nodes/n1");
  EXPECT_EQ(virel.virel_file->namespace_id, "ns-1");

  // Names match byte for byte: other letter case, a trailing space, a prefix and the empty name
  // all find nothing.
  for (const char* absent : {"v", "d.vhdx", "D.VHDX", "D.vhdx ", "D", ""}) {
    const auto none = find_file_in_restore_plan(text, absent);
    EXPECT_FALSE(none.restore_plan.has_value()) << absent;
    EXPECT_FALSE(none.virel_file.has_value()) << absent;
    // A name that is not found is no error. The parsed plan still comes back, with its bucket and
    // all four virel_restore_plans entries.
    EXPECT_EQ(none.plan.bucket(), "bk");
    EXPECT_EQ(none.plan.virel_restore_plans_size(), 4);
  }

  try {
    (void)find_file_in_restore_plan(text, "E.vhdx");
    ADD_FAILURE() << "encryption type 2 accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "invalid encryption type 2");
  }
  try {
    (void)find_file_in_restore_plan(text, "Z.vhdx");
    ADD_FAILURE() << "block size 0 accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("invalid block plan: virel block_size 0"));
  }
}

// Two kinds of bad input, handled differently. Text that yields no parsable plan gives an empty
// result and one log line; a zstd frame that is cut short throws virel::zuz_error. A caller
// therefore can't take the absence of an exception as proof that the plan was read.
TEST(RestorePlanFileLookupTest, TextThatIsNoPlan) {
  // Valid base64 around a valid zstd frame, so the input gets as far as the protobuf parser. 0xFF
  // as the first byte gives wire type 7, which protobuf does not define.
  const std::string not_a_plan = virel::testing::base64_text(virel::testing::zstd_frame("\xFF\xFF\xFF garbage"));
  for (const std::string& text : {std::string("not base64 !!"), not_a_plan}) {
    virel::testing::LogCapture log;
    const auto found = find_file_in_restore_plan(text, "C.vhdx");
    EXPECT_FALSE(found.restore_plan.has_value());
    EXPECT_FALSE(found.virel_file.has_value());
    EXPECT_EQ(found.plan.ByteSizeLong(), 0u);
    EXPECT_EQ(log.count("Unable to parse protobuf while searching for C.vhdx"), 1u) << log.text();
  }
  // A frame that breaks off: the decompression failure reaches the caller.
  std::string frame = virel::testing::zstd_frame(std::string(4096, 'x') + "tail");
  // Cut before the base64 step: the encoding stays valid and the damage shows up in decompression.
  frame.resize(frame.size() / 2);
  EXPECT_THROW((void)find_file_in_restore_plan(virel::testing::base64_text(frame), "C.vhdx"), virel::zuz_error);
}

// Each failing row breaks a rule that links the numbers of an entry. The block count is size
// divided by block_size, rounded up: 8193 / 4096 gives 3. block_indexes needs one entry per block,
// each naming an existing revision whose bitmap has the block. The offsets need one entry per
// stored block, must not descend and must not pass physical_size. Equal offsets are allowed: {0,
// 0} converts and makes block 0 empty.
TEST(RestorePlanFileLookupTest, EntriesThatWouldSendARestoreOutOfRange) {
  const std::string two_set = "physical_size: 8192 block_bitmap: \"\\003\\006\" ";
  // Two rows lack block 1: bitmap byte 1 with 6 unused bits has a clear bit for it, with 7 unused
  // bits it has no bit at all. Two rows test signs: physical_size -1 must stay below offset 0 and
  // not turn into a huge unsigned limit, and the offset 0xFFFFFFFFFFFFFFFF must count as huge, not
  // as -1.
  struct Row {
    std::string top;
    std::string revision;
    const char* message; // nullptr: converts
  } rows[] = {
      {kTop, kRevision, nullptr},
      {kTop, two_set + "block_offsets: " + le_blob({0, 4096}), nullptr},
      {kTop, two_set + "block_offsets: " + le_blob({0, 0}), nullptr},
      {"block_size: 0 size: 8192 block_indexes: [0, 0]", kRevision, "invalid block plan: block_size 0"},
      {"block_size: -4096 size: 8192 block_indexes: [0, 0]", kRevision, "invalid block plan: block_size -4096"},
      {"block_size: 4096 size: -1 block_indexes: [0, 0]", kRevision, "invalid block plan: size -1"},
      {"block_size: 4096 size: 8192 block_indexes: [0]", kRevision,
       "invalid block plan: block_indexes holds 1 indexes for 2 blocks"},
      {"block_size: 4096 size: 8193 block_indexes: [0, 0]", kRevision,
       "invalid block plan: block_indexes holds 2 indexes for 3 blocks"},
      {"block_size: 1 size: 9223372036854775807 block_indexes: [0, 0]", kRevision,
       "invalid block plan: block_indexes holds 2 indexes for 9223372036854775807 blocks"},
      {"block_size: 4096 size: 8192 block_indexes: [0, 1]", kRevision,
       "invalid block plan: block_indexes[1] 1 names no revision of 1"},
      {"block_size: 4096 size: 8192 block_indexes: [-1, 0]", kRevision,
       "invalid block plan: block_indexes[0] -1 names no revision of 1"},
      {kTop, "physical_size: 8192 block_bitmap: \"\\001\\006\" block_offsets: " + le_blob({0}),
       "invalid block plan: block_indexes[1] names revisions[0], whose block_bitmap lacks block 1"},
      {kTop, "physical_size: 8192 block_bitmap: \"\\001\\007\" block_offsets: " + le_blob({0}),
       "invalid block plan: block_indexes[1] names revisions[0], whose block_bitmap lacks block 1"},
      {kTop, two_set + "block_offsets: " + le_blob({0}),
       "invalid block plan: revisions[0].block_offsets holds 1 offsets for 2 stored blocks"},
      {kTop, two_set + "block_offsets: " + le_blob({0, 1, 2}),
       "invalid block plan: revisions[0].block_offsets holds 3 offsets for 2 stored blocks"},
      {kTop, two_set + "block_offsets: " + le_blob({0, 4096}) + " block_hashes: " + le_blob({7}),
       "invalid block plan: revisions[0].block_hashes holds 1 hashes for 2 stored blocks"},
      {kTop, two_set + "block_offsets: " + le_blob({4096, 0}),
       "invalid block plan: revisions[0].block_offsets[1] 0 is below the offset before it"},
      {kTop, two_set + "block_offsets: " + le_blob({0, 8193}),
       "invalid block plan: revisions[0].block_offsets[1] 8193 is beyond physical_size 8192"},
      {kTop, "physical_size: -1 block_bitmap: \"\\003\\006\" block_offsets: " + le_blob({0, 0}),
       "invalid block plan: revisions[0].block_offsets[0] 0 is beyond physical_size -1"},
      {kTop, two_set + "block_offsets: " + le_blob({0, 0xFFFFFFFFFFFFFFFF}),
       "invalid block plan: revisions[0].block_offsets[1] 18446744073709551615 is beyond physical_size 8192"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.top + " | " + row.revision);
    const std::string text = restore_plan_text(entry_plan(row.top, row.revision));
    if (row.message == nullptr) {
      const auto found = find_file_in_restore_plan(text, "V");
      ASSERT_TRUE(found.restore_plan.has_value());
      // The same end for all three converting rows: block 1 is the last stored block, so its end
      // is physical_size, 8192, whether its offset is 4096 or 0.
      EXPECT_EQ(found.restore_plan->revisions[0].block_end_offset(1), 8192u);
      continue;
    }
    try {
      (void)find_file_in_restore_plan(text, "V");
      ADD_FAILURE() << "converted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), row.message);
    }
  }
}

} // namespace
} // namespace ImageRestoreLib
