// The restore plan filter over revision objects whose blocks were stored by
// outside encoders: runs of blocks decode byte for byte against the blocks'
// sha256sum check values, and input that would shift the image (a cut
// object, a block decoding short or long) or fails its check value stops the
// stream.

#include <functional>
#include <ios>
#include <optional>
#include <string>
#include <vector>

#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/tests/log_capture.h"
#include "restore/filters/testing/outside_encoder.h"
#include "restore/filters/restore_plan_filter.h"

namespace ImageRestoreLib {
namespace {

namespace io = boost::iostreams;
using namespace filter_testing;

// The failure texts further down spell out sizes that follow from this value, such as 32268 for a
// last block cut by 500 bytes, so a change here has to be carried into them.
constexpr uint64_t kBlockSize = 32768;

// Types 2 and 4 have no Packing here; the failure test sets them by hand as types the filter has
// to refuse.
int32_t compression_type(Packing packing) {
  switch (packing) {
    case Packing::none: return 0;
    case Packing::zlib: return 1;
    case Packing::gzip: return 3;
    case Packing::zstd: return 5;
  }
  return -1;
}

// The cast holds only while the Cipher enumerators carry the plan's own numbers; reordering them
// would label the test objects wrongly.
int32_t encryption_type(Cipher cipher) { return static_cast<int32_t>(cipher); }

// The check value as the plan holds it: the digest's first eight bytes, the
// first one lowest.
uint64_t check_value(const std::string& sha256_hex) {
  uint64_t value = 0;
  // Going from the eighth byte down to the first leaves the first one lowest: a digest starting
  // 0102030405060708 gives 0x0807060504030201.
  for (int i = 7; i >= 0; --i) value = value << 8 | std::stoul(sha256_hex.substr(2 * i, 2), nullptr, 16);
  return value;
}

// A revision of an image of `blocks` blocks holding the blocks in `present`;
// the image's size ends `short_by` bytes inside its last block.
struct StoredRevision {
  // The revision's hashes and offsets hold one entry per present block, by position, while `plain`
  // and `stored` are indexed by block number.
  RestorePlanRevision revision;
  std::vector<std::string> plain;  // by block number; empty when absent
  std::vector<std::string> stored; // by block number
  std::string object;

  // Needs first < end. The end is taken from the run's last block, end - 1, because stored lengths
  // vary with packing and cipher and cannot be worked out from the block size.
  std::string run(uint64_t first, uint64_t end) const {
    const uint64_t from = revision.block_offset(first), to = revision.block_end_offset(end - 1);
    return object.substr(from, to - from);
  }
  std::string expected(uint64_t first, uint64_t end) const {
    std::string out;
    // An absent block adds nothing, as its entry in `plain` is empty.
    for (uint64_t k = first; k < end; ++k) out += plain[k];
    return out;
  }
};

// `present` has to be ascending and without repeats: hashes and offsets are appended in its order,
// and the tests look them up by a block's position among the present ones.
StoredRevision make_revision(OutsideEncoder& encoder, Cipher cipher, Packing packing, uint64_t blocks,
                             const std::vector<uint64_t>& present, uint64_t short_by, uint32_t seed,
                             const std::function<std::string(uint64_t, std::string)>& alter = {}) {
  StoredRevision made;
  RestorePlanRevision& r = made.revision;
  // With 6 blocks and short_by 1000 the size is 6 * 32768 - 1000 = 195608, which leaves 31768
  // bytes for the last block.
  r.size = static_cast<int64_t>(blocks * kBlockSize - short_by);
  r.encryption = encryption_type(cipher);
  r.compression = compression_type(packing);
  r.block_bitmap.resize(blocks);
  made.plain.resize(blocks);
  made.stored.resize(blocks);
  for (uint64_t k : present) {
    r.block_bitmap.set(k);
    const uint64_t length = k + 1 == blocks ? kBlockSize - short_by : kBlockSize;
    // Adding the block number to the seed gives the blocks different contents, so a swapped or
    // repeated block shows up in the comparison.
    made.plain[k] = random_bytes(length, seed + static_cast<uint32_t>(k));
    r.block_hashes.push_back(check_value(encoder.sha256_hex(made.plain[k])));
    std::string stored = encoder.encrypt(encoder.compress(made.plain[k], packing), cipher, iv_for(cipher));
    // The check value and `plain` are already fixed from the original bytes, so an altered block
    // disagrees with both, while the offsets and the physical size follow its new stored length.
    if (alter) stored = alter(k, stored);
    made.stored[k] = stored;
    r.block_offsets.push_back(made.object.size());
    made.object += stored;
  }
  r.physical_size = static_cast<int64_t>(made.object.size());
  r.all_blocks_present = present.size() == blocks;
  return made;
}

// Reads a run's stored bytes through the filter with growing request sizes.
std::string decode_run(const StoredRevision& made, const std::string& input, uint64_t first, uint64_t end,
                       bool ignore = false, size_t step_limit = 40000) {
  // The filter is pushed before the source, which completes the chain. The source reads `input` in
  // place, so the string has to outlive the stream.
  io::filtering_istream stream;
  stream.push(restore_plan_filter(131072, kBlockSize, made.revision, kKey, ignore, first, end));
  stream.push(io::array_source(input.data(), input.size()));
  // An istream swallows what its buffer throws and just sets badbit. With badbit in the mask the
  // original exception is rethrown, which lets failure_of() see its type. The short last read sets
  // eofbit and failbit, and these do not throw.
  stream.exceptions(std::ios::badbit);
  std::string out;
  std::vector<char> piece(step_limit);
  size_t step = 1;
  for (;;) {
    stream.read(piece.data(), static_cast<std::streamsize>(step));
    out.append(piece.data(), static_cast<size_t>(stream.gcount()));
    if (stream.eof()) break;
    // Requests grow 1, 3, 9, 27 and so on up to the limit, so the filter is asked for single bytes
    // as well as for large pieces. A limit of 4093 is reached after 2187; it does not divide the
    // block size, so requests straddle block ends.
    step = std::min(step * 3, step_limit);
  }
  // An ended stream stays ended.
  stream.clear();
  // Without the clear() above, the stream would refuse this read by itself because of its end
  // flag, and the check would say nothing about the filter.
  stream.read(piece.data(), 10);
  EXPECT_EQ(stream.gcount(), 0);
  EXPECT_TRUE(stream.eof());
  return out;
}

// Turns the outcome into text that starts with the exception's kind, so one comparison covers both
// type and message. The std::exception handler has to stay last, since it would also take an
// ios_base::failure. A run that throws nothing gives a text that matches none of the expected
// ones.
std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const virel::zuz_error& e) {
    return std::string("zuz_error: ") + e.what();
  } catch (const std::ios_base::failure& e) {
    return std::string("failure: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "no exception";
}

TEST(RestorePlanFilterTest, RunsDecodeByteForByteForEveryEncryptionAndCompression) {
  OutsideEncoder encoder;
  // Block 1 is absent, so positions differ from block numbers; the size ends
  // 1,000 bytes inside the last block.
  const std::vector<uint64_t> present = {0, 2, 3, 4, 5};
  for (Packing packing : {Packing::none, Packing::zlib, Packing::gzip, Packing::zstd}) {
    for (Cipher cipher : {Cipher::none, Cipher::cbc, Cipher::ctr, Cipher::gcm}) {
      SCOPED_TRACE(fmt::format("{} compression, {} encryption", name(packing), name(cipher)));
      const StoredRevision made = make_revision(encoder, cipher, packing, 6, present, 1000, 40);
      struct Run {
        uint64_t first, end;
      };
      // Runs of present blocks only, as the plan source cuts them.
      for (Run run : {Run{0, 1}, Run{2, 4}, Run{3, 4}, Run{5, 6}, Run{2, 6}}) {
        std::string expected;
        for (uint64_t k = run.first; k < run.end; ++k) expected += made.plain[k];
        // Runs starting at an odd block use the 40000 limit, which is larger than a block; the
        // others use 4093.
        const std::string got =
            decode_run(made, made.run(run.first, run.end), run.first, run.end, false, run.first % 2 ? 40000 : 4093);
        EXPECT_EQ(got.size(), expected.size()) << run.first << "-" << run.end;
        // The bytes are compared with EXPECT_TRUE so that a mismatch does not print up to 130072
        // bytes of binary; the size check before it reports the lengths.
        EXPECT_TRUE(got == expected) << run.first << "-" << run.end;
      }
    }
  }
}

TEST(RestorePlanFilterTest, AnEmptyRunEndsAtOnce) {
  OutsideEncoder encoder;
  const StoredRevision made = make_revision(encoder, Cipher::none, Packing::none, 2, {0, 1}, 0, 1);
  // The input is not empty here, so the filter has to end because first equals end and not because
  // its source ran dry.
  EXPECT_EQ(decode_run(made, made.object, 1, 1), "");
}

TEST(RestorePlanFilterTest, InputThatWouldShiftTheImageFailsWithTheTypeOrTheBlock) {
  OutsideEncoder encoder;
  const StoredRevision plain = make_revision(encoder, Cipher::none, Packing::none, 3, {0, 1, 2}, 500, 7);
  const StoredRevision packed = make_revision(encoder, Cipher::ctr, Packing::zstd, 3, {0, 1, 2}, 500, 7);
  // The copies keep valid stored bytes and check values; just the type number differs, so the
  // refusal can come from nothing else.
  StoredRevision bzip2 = plain, lzma = plain, cipher4 = plain;
  bzip2.revision.compression = 2;
  lzma.revision.compression = 4;
  cipher4.revision.encryption = 4;
  // A middle block stored one byte short or long decodes short or long.
  const StoredRevision short_block =
      make_revision(encoder, Cipher::cbc, Packing::gzip, 3, {0, 1, 2}, 500, 7, [&](uint64_t k, std::string stored) {
        if (k != 1) return stored;
        // The replacement is 32767 bytes, properly packed and encrypted, so it decodes without
        // complaint and its length is what gives it away. Its check value is wrong too, yet the
        // length error is the one expected.
        return encoder.encrypt(encoder.compress(random_bytes(kBlockSize - 1, 8), Packing::gzip), Cipher::cbc,
                               iv_for(Cipher::cbc));
      });
  const StoredRevision long_block =
      make_revision(encoder, Cipher::none, Packing::zlib, 3, {0, 1, 2}, 500, 7, [&](uint64_t k, std::string stored) {
        if (k != 1) return stored;
        return encoder.compress(random_bytes(kBlockSize + 1, 8), Packing::zlib);
      });
  // The last block may stop short at the end of the size, not before it.
  const StoredRevision short_last =
      make_revision(encoder, Cipher::gcm, Packing::none, 3, {0, 1, 2}, 500, 7, [&](uint64_t k, std::string stored) {
        if (k != 2) return stored;
        // The size leaves 32268 bytes for the last block, and this one has 32267, one too few.
        return encoder.encrypt(random_bytes(kBlockSize - 501, 9), Cipher::gcm, iv_for(Cipher::gcm));
      });
  // A stored block one byte over the block buffer.
  StoredRevision oversized = plain;
  // Block 0 grows from 32768 stored bytes to 33841, one over the capacity of 33840; the blocks
  // after it are kept as they were.
  oversized.object = std::string(stored_block_capacity(kBlockSize) + 1, 'x') + plain.object.substr(kBlockSize);
  oversized.revision.physical_size = static_cast<int64_t>(oversized.object.size());
  // The later offsets move by the 33841 - 32768 = 1073 added bytes, to 33841 and 66609. Unmoved,
  // they would give block 0 its old length and the oversized block would go unnoticed.
  for (size_t k = 1; k < 3; ++k) oversized.revision.block_offsets[k] += oversized.object.size() - plain.object.size();

  const std::string all = plain.run(0, 3), all_packed = packed.run(0, 3);
  struct Case {
    std::string what;
    // A reference, so the revisions above have to outlive the table of cases.
    const StoredRevision& made;
    std::string input;
    std::string text; // the failure's start
  };
  // Cutting the plain object at 32768 + 100 leaves 100 bytes for block 1. The encoded case checks
  // just the start of the text, because the stored length there depends on the encoder.
  const Case cases[] = {
      {"compression 2", bzip2, all, "zuz_error: unsupported compression type 2"},
      {"compression 4", lzma, all, "zuz_error: unsupported compression type 4"},
      {"encryption 4", cipher4, all, "zuz_error: unsupported encryption type 4"},
      {"input ending inside a plain block", plain, all.substr(0, kBlockSize + 100),
       "zuz_error: input ended after 100 of the 32768 stored bytes of block 1"},
      {"input ending inside an encoded block", packed, all_packed.substr(0, all_packed.size() - 3),
       "zuz_error: input ended after "},
      {"input ending before the run's last block", plain, all.substr(0, 2 * kBlockSize),
       "zuz_error: input ended after 0 of the 32268 stored bytes of block 2"},
      {"no input", plain, "", "zuz_error: input ended after 0 of the 32768 stored bytes of block 0"},
      {"a block decoding one byte short", short_block, short_block.run(0, 3),
       "zuz_error: block 1 decodes to 32767 bytes instead of 32768"},
      {"a block decoding one byte long", long_block, long_block.run(0, 3),
       "zuz_error: block 1 decodes to more than the block size 32768"},
      {"a last block short of the size", short_last, short_last.run(0, 3),
       "zuz_error: block 2 decodes to 32267 bytes, short of the 32268 that remain"},
      {"a stored block longer than the buffer", oversized, oversized.run(0, 3),
       "zuz_error: stored block 0 of 33841 bytes exceeds the block buffer of 33840 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Ignoring check values must not loosen these checks: a wrong length would move the bytes that
    // follow, so both settings have to fail alike.
    for (bool ignore : {false, true}) {
      const std::string text = failure_of([&] { (void)decode_run(c.made, c.input, 0, 3, ignore); });
      EXPECT_EQ(text.substr(0, c.text.size()), c.text) << text;
    }
  }
}

TEST(RestorePlanFilterTest, CheckValueMismatchFailsUnlessIgnoredAndIsLoggedOnceByPosition) {
  OutsideEncoder encoder;
  // Block 3 sits at position 1 (blocks 1 and 2 are absent); the run is
  // blocks 3 and 4.
  const StoredRevision good = make_revision(encoder, Cipher::gcm, Packing::zstd, 5, {0, 3, 4}, 0, 21);
  for (uint64_t bad_block : {3, 4}) { // 4 is the last, still draining when the input ends
    SCOPED_TRACE(bad_block);
    StoredRevision made = good;
    const uint64_t position = made.revision.offset_index(bad_block);
    // This flips the lowest byte of the stored value, which is the digest's first byte. The first
    // entry of the list stays as it was, because a zero there would turn verification off.
    made.revision.block_hashes[position] ^= 0x00000000000000ffull;
    const std::string input = made.run(3, 5);
    // The expected text is 31 characters long, which is where the cut comes from; what the library
    // adds after it does not matter.
    EXPECT_EQ(failure_of([&] { (void)decode_run(made, input, 3, 5, false); }).substr(0, 31),
              "failure: stream data corruption");
    // Created after the verifying pass, so that just the messages of the ignoring pass are
    // counted.
    virel::testing::LogCapture log;
    const std::string got = decode_run(made, input, 3, 5, true);
    EXPECT_TRUE(got == made.expected(3, 5));
    const std::string digest = encoder.sha256_hex(made.plain[bad_block]);
    std::string expected = digest.substr(0, 16);
    // The log shows the value in digest order, so the flipped byte is the first hex pair: 3a, for
    // example, becomes c5.
    expected.replace(0, 2, fmt::format("{:02x}", std::stoul(digest.substr(0, 2), nullptr, 16) ^ 0xff));
    // The message names the position and not the block number: block 3 is logged as 1 and block 4
    // as 2.
    EXPECT_EQ(log.count(fmt::format("calculated hash is not matching to expected, block {}: got hash {} expected {}",
                                    position, digest.substr(0, 16), expected)),
              1u)
        << log.text();
    EXPECT_EQ(log.count("calculated hash is not matching"), 1u);
  }
}

TEST(RestorePlanFilterTest, AMismatchingBlockIsHandedOnOnlyAsItsRereadGivesItOrCountedWhereItLies) {
  OutsideEncoder encoder;
  StoredRevision made = make_revision(encoder, Cipher::gcm, Packing::zstd, 5, {0, 3, 4}, 0, 21);
  made.revision.block_hashes[made.revision.offset_index(3)] ^= 0x00000000000000ffull;
  const std::string input = made.run(3, 5);
  // Same length as block 3 but unlike its real contents, so the result shows which of the two was
  // handed on.
  const std::string reread_bytes(made.expected(3, 4).size(), 'R');

  {
    SCOPED_TRACE("verifying: not one byte of the bad block reaches the reader");
    io::filtering_istream strict;
    strict.push(restore_plan_filter(131072, kBlockSize, made.revision, kKey, false, 3, 5));
    strict.push(io::array_source(input.data(), input.size()));
    strict.exceptions(std::ios::badbit);
    size_t handed = 0;
    char byte = 0;
    EXPECT_THROW(
        for (;;) {
          // Reading one byte at a time would show a leading part of the bad block if it were
          // released before the check. Should the stream end quietly instead, the break leaves
          // EXPECT_THROW without its exception and the test fails.
          strict.read(&byte, 1);
          if (strict.gcount() == 0) break;
          ++handed;
        },
        std::ios_base::failure);
    EXPECT_EQ(handed, 0u);
  }

  struct Case {
    const char* name;
    bool reread_gives;
  };
  for (const Case& c : {Case{"the re-read gives verified bytes", true}, Case{"no read gives them", false}}) {
    SCOPED_TRACE(c.name);
    ChecksumErrorTally tally;
    std::vector<uint64_t> asked;
    // The callback fills the block and its length and returns true, or returns false when it has
    // no verified bytes. It notes the block first, so both cases can check what was asked for.
    const BlockReread reread = [&](const RestorePlanRevision&, uint64_t block, char* out, uint64_t& length) {
      asked.push_back(block);
      if (!c.reread_gives) return false;
      std::copy(reread_bytes.begin(), reread_bytes.end(), out);
      length = reread_bytes.size();
      return true;
    };
    io::filtering_istream stream;
    // The filter gets pointers to the tally and the callback; both are declared before the stream
    // and so are destroyed after it.
    stream.push(restore_plan_filter(131072, kBlockSize, made.revision, kKey, true, 3, 5, &tally, &reread));
    stream.push(io::array_source(input.data(), input.size()));
    stream.exceptions(std::ios::badbit);
    // Room for three blocks where the run has two, so surplus bytes would show in the size.
    std::string got(3 * kBlockSize, '\0');
    stream.read(got.data(), static_cast<std::streamsize>(got.size()));
    got.resize(static_cast<size_t>(stream.gcount()));
    EXPECT_TRUE(got == (c.reread_gives ? reread_bytes + made.expected(4, 5) : made.expected(3, 5)));
    // One request, by block number and not by position, and none for the good block 4.
    EXPECT_EQ(asked, std::vector<uint64_t>{3});
    EXPECT_EQ(tally.count(), c.reread_gives ? 0u : 1u);
    // The offset is counted in the image, 3 * 32768 = 98304, and not in the stored object or the
    // run. A block mended by the re-read leaves the tally empty.
    EXPECT_EQ(tally.first_offset(), c.reread_gives ? std::nullopt : std::optional<uint64_t>(3 * kBlockSize));
  }
}

TEST(RestorePlanFilterTest, AnEmptyHashListOrAZeroFirstHashIsNeverVerified) {
  OutsideEncoder encoder;
  StoredRevision none = make_revision(encoder, Cipher::cbc, Packing::gzip, 3, {0, 1, 2}, 0, 31);
  StoredRevision zero_first = none;
  none.revision.block_hashes.clear();
  zero_first.revision.block_hashes = {0, 1, 2}; // the others wrong too
  for (const StoredRevision* made : {&none, &zero_first}) {
    virel::testing::LogCapture log;
    // Verification is asked for here, so if one of these wrong or missing values were compared,
    // the decode would throw.
    EXPECT_TRUE(decode_run(*made, made->run(0, 3), 0, 3, false) == made->expected(0, 3));
    EXPECT_EQ(log.count("calculated hash"), 0u);
  }
}

} // namespace
} // namespace ImageRestoreLib
