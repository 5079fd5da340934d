// The restore plan source and its seekable device over revision objects in
// local files (the test double of the download-source contract records how
// the blocks were grouped): ranges of generated images against cmp, the
// grouping cases, seeks and limits, and failures that must end a read
// whatever the checksum policy.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/tests/log_capture.h"
#include "plan/restore_plan_file_lookup.h"
#include "restore/sources/restore_plan_source.h"
#include "restore/sources/seekable_restore_plan_device.h"
#include "restore/sources/testing/local_file_push_source.h"
#include "restore/sources/tests/bld_image_fixture.h"

namespace ImageRestoreLib {
namespace {

using namespace source_testing;

// Drives the plan source over revision objects in local files at three levels: a RestorePlanSource
// read directly, a SeekableRestorePlanDevice, and a PlanStream around the device. Bytes are
// compared with the generated image, and the reads that LocalFilePushSource recorded are compared
// with the stored ranges expected for each group of blocks. Log captures are opened before the
// reads whose messages a test looks for. Faults are put into the files or the source after the
// image and its plan are made, so the plan keeps the original check values.
constexpr uint64_t kBlock = 65536;

std::shared_ptr<LocalFilePushSource> local_source(const BldImage& image) {
  // The lambda keeps a reference to the image, so the image has to outlive the source; the tests
  // declare the image first.
  return std::make_shared<LocalFilePushSource>([&image](const RestorePlanRevision& r) { return image.file_of(r); });
}

TEST(RestorePlanSourceTest, AnyRangeOfEveryKindOfRevisionEqualsTheImage) {
  virel::testing::LogCapture quiet;
  const auto image = make_bld_image(kBlock, 20 * kBlock + 12345, every_kind_of_revision(), 41);
  ASSERT_GT(image->plan->revisions.size(), 5u);
  expect_range_cases(*image, local_source(*image));
}

// The plan text the writer puts into its manifest is what the service
// sends: the lookup finds the entry, and the image reads from it.
TEST(RestorePlanSourceTest, TheWritersPlanTextIsFoundAndReadsAsTheImage) {
  virel::testing::LogCapture quiet;
  const auto image = make_bld_image(kBlock, 9 * kBlock + 99, every_kind_of_revision(), 61);
  const RestorePlanFileLookup lookup = find_file_in_restore_plan(image->backup.plan_text, image->backup.file_name);
  ASSERT_TRUE(lookup.restore_plan.has_value());
  EXPECT_FALSE(lookup.virel_file.has_value());
  EXPECT_EQ(lookup.plan.encryption_key(), image->backup.key);
  auto plan = std::make_shared<RestorePlan>(*lookup.restore_plan);
  EXPECT_TRUE(plan->is_bld);
  EXPECT_EQ(plan->block_indexes, image->plan->block_indexes);
  // The key too comes from the parsed plan, so the read takes plan and key from the text alone;
  // only the object files come from the image.
  PlanStream stream(SeekableRestorePlanDevice(plan, local_source(*image), lookup.plan.encryption_key()));
  stream.exceptions(std::ios::badbit);
  const std::string got = read_stream(stream, -1);
  // The comparison below covers just the bytes that were read, so a short read needs its own
  // check.
  EXPECT_EQ(got.size(), image->image.size());
  EXPECT_TRUE(same_as_image_under_cmp(*image, 0, got));
}

// Grouping: the longest run of blocks of one revision is one ranged read;
// alternating revisions give one per block.
TEST(RestorePlanSourceTest, BlocksAreGroupedByRunsOfOneRevision) {
  virel::testing::LogCapture quiet;
  struct Case {
    const char* name;
    std::vector<testbed::BldRevisionOptions> revisions;
    std::vector<int64_t> indexes;
    bool one_block;
    // Expected pushes as (revision index, first block, last block).
    std::vector<std::tuple<size_t, uint64_t, uint64_t>> groups;
  };
  // A block belongs to the last revision that lists it, and revision 0, with an empty list, holds
  // every block. With {1, 3} listed for revision 1 the owners are 0,1,0,1: no two neighbours share
  // a revision, so four reads are expected.
  const std::vector<Case> cases = {
      {"0,1,0,1",
       {{0, 5, 0, 0, {}}, {1, 1, 0, 0, {1, 3}}},
       {0, 1, 0, 1},
       false,
       {{0, 0, 0}, {1, 1, 1}, {0, 2, 2}, {1, 3, 3}}},
      {"2,2,2,0",
       {{2, 3, 0, 0, {}}, {0, 0, 0, 0, {0, 1}}, {3, 5, 0, 0, {0, 1, 2}}},
       {2, 2, 2, 0},
       false,
       {{2, 0, 2}, {0, 3, 3}}},
      {"2,2,2,0 one block each",
       {{2, 3, 0, 0, {}}, {0, 0, 0, 0, {0, 1}}, {3, 5, 0, 0, {0, 1, 2}}},
       {2, 2, 2, 0},
       true,
       {{2, 0, 0}, {2, 1, 1}, {2, 2, 2}, {0, 3, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = make_bld_image(kBlock, 4 * kBlock, c.revisions, 7);
    ASSERT_EQ(image->plan->block_indexes, c.indexes);
    auto source = local_source(*image);
    PlanStream stream(SeekableRestorePlanDevice(image->plan, source, image->backup.key));
    // Has to be set before the first read, since that read already opens the first group.
    stream->set_one_block_per_source(c.one_block);
    stream.exceptions(std::ios::badbit);
    EXPECT_TRUE(same_as_image_under_cmp(*image, 0, read_stream(stream, -1)));
    std::vector<RecordedPush> expected;
    for (const auto& [r, first, last] : c.groups) {
      // Recorded pushes are byte ranges in the revision's object, where a stored block need not be
      // 65536 bytes long, so block numbers are translated through stored_range().
      const auto [start, end] = image->stored_range(r, first, last);
      expected.push_back({image->plan->revisions[r].id, start, end});
    }
    EXPECT_EQ(source->pushes(), expected);
  }
}

// A source limited to n whole blocks from a block boundary groups n + 1
// when the next block is the same revision's, yet stops after n blocks;
// one limited to 1.5 blocks covers two and stops half way into the second.
TEST(RestorePlanSourceTest, ALimitedSourceOvershootsByOneBlockAtMostAndStopsAtTheLimit) {
  const auto image = make_bld_image(kBlock, 8 * kBlock, {{0, 1, 0, 0, {}}}, 3);
  struct Case {
    const char* name;
    int64_t offset, limit;
    uint64_t last_block; // of the one group
  };
  // last_block is (offset + limit) / kBlock, the block the end falls in: (131072 + 196608) / 65536
  // = 5, 98304 / 65536 = 1 and 32768 / 65536 = 0. When the end is a block boundary, that block is
  // fetched but none of its bytes are returned.
  const std::vector<Case> cases = {
      {"three whole blocks", static_cast<int64_t>(2 * kBlock), static_cast<int64_t>(3 * kBlock), 5},
      {"one and a half blocks", 0, static_cast<int64_t>(kBlock + kBlock / 2), 1},
      {"half a block", 0, static_cast<int64_t>(kBlock / 2), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    virel::testing::LogCapture log;
    auto source = local_source(*image);
    // The pair is a start and an end in the image, not a start and a length.
    RestorePlanSource plan_source(image->plan, source, image->backup.key, std::make_pair(c.offset, c.offset + c.limit),
                                  false);
    std::string got(static_cast<size_t>(c.limit) + 1000, '\0');
    int64_t total = 0;
    for (std::streamsize n; (n = plan_source.read(got.data() + total, 5000)) > 0;) total += n;
    got.resize(static_cast<size_t>(total));
    EXPECT_EQ(total, c.limit);
    EXPECT_TRUE(same_as_image_under_cmp(*image, c.offset, got));
    const uint64_t first = static_cast<uint64_t>(c.offset) / kBlock;
    const auto [start, end] = image->stored_range(0, first, c.last_block);
    EXPECT_EQ(source->pushes(), (std::vector<RecordedPush>{{image->plan->revisions[0].id, start, end}}));
    EXPECT_NE(log.text().find("attempt to read beyond defined max limit"), std::string::npos);
  }
}

TEST(RestorePlanSourceTest, OffsetsSkipWholeBlocksAndDropOnlyTheRemainder) {
  const auto image = make_bld_image(kBlock, 6 * kBlock, {{0, 0, 0, 0, {}}}, 5);
  // One capture at trace level serves all the cases below, so their order matters: the check that
  // nothing was skipped has to run before the case that logs a skip.
  virel::testing::LogCapture log(virel::SeverityLevel::trace);
  {
    auto source = local_source(*image);
    // An end of 0 means no limit here, although it is smaller than the start.
    RestorePlanSource exact(image->plan, source, image->backup.key, std::make_pair(int64_t(2 * kBlock), int64_t(0)),
                            false);
    char byte = 0;
    ASSERT_EQ(exact.read(&byte, 1), 1);
    EXPECT_EQ(byte, image->image[2 * kBlock]);
    // Blocks 0 and 1 are passed over in the plan without being fetched: the first push already
    // starts at block 2's stored bytes.
    EXPECT_EQ(source->pushes().front().start, image->stored_range(0, 2, 2).first);
    EXPECT_EQ(log.text().find("skipping "), std::string::npos) << "no byte read and dropped";
  }
  {
    auto source = local_source(*image);
    // The offset, 196613, is 3 * 65536 + 5: three blocks are skipped unread, and five bytes of
    // block 3 are read and dropped.
    RestorePlanSource inside(image->plan, source, image->backup.key,
                             std::make_pair(int64_t(3 * kBlock + 5), int64_t(0)), false);
    char byte = 0;
    ASSERT_EQ(inside.read(&byte, 1), 1);
    EXPECT_EQ(byte, image->image[3 * kBlock + 5]);
    EXPECT_NE(log.text().find("skipping 5 bytes"), std::string::npos);
  }
  {
    // The image has blocks 0 to 5, so this offset points just past the last one; construction
    // accepts it and the read reports the end with -1.
    RestorePlanSource beyond(image->plan, local_source(*image), image->backup.key,
                             std::make_pair(int64_t(6 * kBlock), int64_t(0)), false);
    char byte = 0;
    EXPECT_EQ(beyond.read(&byte, 1), -1);
    EXPECT_NE(log.text().find("no more blocks in plan for create_next_source"), std::string::npos);
  }
  try {
    RestorePlanSource negative(image->plan, local_source(*image), "", std::make_pair(int64_t(-1), int64_t(0)), false);
    FAIL() << "a negative offset was taken";
  } catch (const std::range_error& error) {
    EXPECT_STREQ(error.what(), "invalid range for restore source (offset: -1)");
  }
  try {
    // The range is checked in the constructor, before a read; 4 - 10 gives the size of -6 in the
    // message.
    RestorePlanSource backwards(image->plan, local_source(*image), "", std::make_pair(int64_t(10), int64_t(4)), false);
    FAIL() << "a negative size was taken";
  } catch (const std::range_error& error) {
    EXPECT_STREQ(error.what(), "invalid range for restore source (offset: 10, size: -6)");
  }
}

// A read that asks for more than a group holds goes on in the next group.
TEST(RestorePlanSourceTest, AReadCrossesIntoTheNextGroupWithinOneCall) {
  virel::testing::LogCapture quiet;
  const auto image = make_bld_image(kBlock, 4 * kBlock, {{0, 0, 0, 0, {}}, {2, 5, 0, 0, {1, 3}}}, 9);
  auto source = local_source(*image);
  RestorePlanSource plan_source(image->plan, source, image->backup.key, std::nullopt, false);
  // These 65636 bytes take the whole of block 0 from revision 0 and 100 bytes of block 1 from
  // revision 1, hence two pushes for one full count.
  std::string got(kBlock + 100, '\0');
  ASSERT_EQ(plan_source.read(got.data(), static_cast<std::streamsize>(got.size())),
            static_cast<std::streamsize>(got.size()));
  EXPECT_EQ(source->pushes().size(), 2u);
  EXPECT_TRUE(same_as_image_under_cmp(*image, 0, got));
}

TEST(RestorePlanSourceTest, SeeksKeepTheSourceOnlyAtTheCurrentPosition) {
  virel::testing::LogCapture quiet;
  // The image grows between the revisions, from 327780 bytes to 458752, so the device's length has
  // to come from the larger size and not the first.
  const auto image = make_bld_image(kBlock, 5 * kBlock + 100, {{0, 0, 0, 0, {}}, {0, 0, 0, 7 * kBlock, {1}}}, 13);
  auto source = local_source(*image);
  SeekableRestorePlanDevice device(image->plan, source, image->backup.key);
  EXPECT_EQ(device.length(), static_cast<int64_t>(7 * kBlock));
  char buffer[1000];
  ASSERT_EQ(device.read(buffer, 1000), 1000);
  // Reading has already moved the position to 1000, so both seeks lead nowhere new and the open
  // source is kept.
  EXPECT_EQ(device.seek(1000, std::ios_base::beg), 1000);
  EXPECT_EQ(device.seek(0, std::ios_base::cur), 1000);
  ASSERT_EQ(device.read(buffer, 1000), 1000);
  EXPECT_EQ(source->pushes().size(), 1u) << "a seek to the position keeps the source";
  EXPECT_EQ(std::string(buffer, 1000), image->image.substr(1000, 1000));

  // The position was 2000 before these seeks. Going to 5 gives up the source although the second
  // seek returns to the same place; seeking itself opens nothing, so the next read adds just one
  // push.
  device.seek(5, std::ios_base::beg);
  device.seek(2000, std::ios_base::beg);
  ASSERT_EQ(device.read(buffer, 1000), 1000);
  EXPECT_EQ(source->pushes().size(), 2u) << "away and back opens a new source";
  EXPECT_EQ(std::string(buffer, 1000), image->image.substr(2000, 1000));

  // From the end: the largest revision size, a whole number of blocks.
  EXPECT_EQ(device.seek(0, std::ios_base::end), static_cast<int64_t>(7 * kBlock));
  EXPECT_EQ(device.read(buffer, 1000), -1);
  try {
    device.seek(1, std::ios_base::end);
    FAIL() << "a seek past the end was taken";
  } catch (const std::ios_base::failure& error) {
    EXPECT_NE(std::string(error.what())
                  .find("bad seek offset (SeekableRestorePlanDevice) next " + std::to_string(7 * kBlock + 1) +
                        " off 1 pos " + std::to_string(7 * kBlock) + " size " + std::to_string(5 * kBlock + 100) + "/" +
                        std::to_string(7 * kBlock)),
              std::string::npos)
        << error.what();
    EXPECT_EQ(error.code(), std::make_error_code(std::io_errc::stream));
  }
  EXPECT_EQ(device.position(), static_cast<int64_t>(7 * kBlock));
  EXPECT_THROW(device.seek(-1, std::ios_base::beg), std::ios_base::failure);
  EXPECT_EQ(device.position(), static_cast<int64_t>(7 * kBlock));

  // A limit of n at position p opens [p, min(p + n, plan size)).
  device.seek(6 * kBlock + 10, std::ios_base::beg);
  // The limit would reach past the image, so it is cut at 7 * 65536 and 65526 bytes are left.
  device.limit(5 * kBlock);
  std::string rest = read_stream(*std::make_unique<PlanStream>(device), -1);
  EXPECT_EQ(rest, image->image.substr(6 * kBlock + 10));
}

// Failures inside a group end the read in both checksum policies, so no
// later byte lands at a wrong offset; an ignored check-value mismatch is
// logged and reading goes on.
TEST(RestorePlanSourceTest, FailuresEndTheReadWhateverTheChecksumPolicy) {
  struct Case {
    const char* name;
    int encryption, compression;
    // Alters revision 1's object or scripts the source's fault.
    std::function<void(BldImage&, LocalFilePushSource&)> fault;
    bool fails_when_ignored;
  };
  const auto flip_in_block = [](BldImage& image, uint64_t block) {
    const testbed::BldRevisionResult& rev = image.backup.revisions[1];
    std::string object = testbed::read_file(rev.file);
    const auto [start, end] = image.stored_range(1, block, block);
    // Changes one byte in the middle of the block's stored bytes and keeps the object's length, so
    // the offsets in the plan stay right. The block must be one that revision 1 holds.
    object[static_cast<size_t>(start + (end - start) / 2)] ^= 0x20;
    testbed::write_file(rev.file, object);
  };
  // A damaged block that cannot be decoded leaves no bytes of the right length to pass on, and
  // neither does a source that stops short, so those cases fail under both policies. The last case
  // alters an unencrypted, uncompressed block, which is still complete and only fails its check
  // value.
  const std::vector<Case> cases = {
      {"corrupt encrypted block", 3, 0, [&](BldImage& i, LocalFilePushSource&) { flip_in_block(i, 2); }, true},
      {"corrupt compressed block", 0, 1, [&](BldImage& i, LocalFilePushSource&) { flip_in_block(i, 2); }, true},
      {"truncated object", 2, 5,
       [](BldImage& i, LocalFilePushSource&) {
         const auto& rev = i.backup.revisions[1];
         std::filesystem::resize_file(rev.file, rev.physical_size - 100);
       },
       true},
      {"a device that fails", 0, 0,
       [](BldImage&, LocalFilePushSource& s) {
         s.set_fault({1, 1000, true});
       },
       true},
      {"a device that ends early", 0, 0,
       [](BldImage&, LocalFilePushSource& s) {
         s.set_fault({1, 1000, false});
       },
       true},
      {"check value mismatch", 0, 0, [&](BldImage& i, LocalFilePushSource&) { flip_in_block(i, 2); }, false},
  };
  for (const Case& c : cases) {
    for (const bool ignore : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (ignore ? ", checksum errors ignored" : ""));
      virel::testing::LogCapture log;
      // Revision 1 holds blocks 2, 3 and 5 of 8.
      const auto image =
          make_bld_image(kBlock, 8 * kBlock, {{0, 0, 0, 0, {}}, {c.encryption, c.compression, 0, 0, {2, 3, 5}}}, 17);
      image->plan->ignore_checksum_errors = ignore;
      auto source = local_source(*image);
      c.fault(*image, *source);
      PlanStream stream(SeekableRestorePlanDevice(image->plan, source, image->backup.key));
      stream.exceptions(std::ios::badbit);
      std::string got;
      bool failed = false;
      try {
        got = read_stream(stream, -1);
      } catch (const std::exception&) {
        failed = true;
      }
      // Of the twelve runs eleven must fail; only the check value mismatch with errors ignored
      // goes on to the comparison below.
      if (!ignore || c.fails_when_ignored) {
        EXPECT_TRUE(failed) << "the read went on";
        continue;
      }
      // The mismatch was passed over: every byte is at its offset, and only
      // the altered block differs.
      EXPECT_FALSE(failed);
      // An ASSERT, because substr() below throws when the result is shorter than the start it is
      // given.
      ASSERT_EQ(got.size(), image->image.size());
      EXPECT_EQ(got.substr(0, 2 * kBlock), image->image.substr(0, 2 * kBlock));
      EXPECT_NE(got.substr(2 * kBlock, kBlock), image->image.substr(2 * kBlock, kBlock));
      EXPECT_EQ(got.substr(3 * kBlock), image->image.substr(3 * kBlock));
      // Image block 2 is logged as block 0: it is the first block of its group and of revision 1's
      // object.
      EXPECT_NE(log.text().find("calculated hash is not matching to expected, block 0"), std::string::npos);
    }
  }
}

} // namespace
} // namespace ImageRestoreLib
