// The block verifier against check values from Python's hashlib: a volume
// read block by block, the ways a run ends (0, 3, 4, 5), and the volume of a
// VHDX file found through the VHDX view (verify_vhdx 0, 1 and 2).

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/tests/log_capture.h"
#include "platform/testing/temp_folder.h"
#include "restore/filters/testing/outside_encoder.h"
#include "restore/sources/object_verifier.h"
#include "restore/sources/tests/vhdx_fixtures.h"

namespace ImageRestoreLib {
namespace {

namespace fs = std::filesystem;
using namespace source_testing;
using filter_testing::random_bytes;
using filter_testing::write_file;

constexpr uint64_t kBlock = 65536;
constexpr uint64_t kSize = 5 * kBlock + kBlock / 2; // six blocks, the last one half

struct Call {
  uint64_t blocks_done;
  uint64_t block_count;
  bool mismatch;
  std::string message;
};

// Records every call; answers false from the call `stop_at` on (0: never).
struct Recorder {
  // Checked against the block size in each progress call, so a test whose plan uses other blocks
  // must set it before the run.
  uint64_t block_size = kBlock;
  std::vector<Call> calls;
  size_t stop_at = 0;
  bool stop_at_mismatch = false;
  // The returned callback holds a pointer to this Recorder, which must therefore outlive the
  // verify call and not be moved meanwhile.
  ObjectVerifier::Progress progress() {
    return [this](const ObjectVerifier::ProgressInfo& info) {
      EXPECT_EQ(info.block_size, block_size);
      calls.push_back({info.blocks_done, info.block_count, info.mismatch, info.message});
      if (stop_at_mismatch && info.mismatch) return false;
      // The call was recorded before this answer, so a refused call is counted too: with stop_at 2
      // the first call compares 1 < 2 and goes on, the second 2 < 2 and stops.
      return stop_at == 0 || calls.size() < stop_at;
    };
  }
};

// A stream buffer that fails once `good` bytes have been read.
class FailingBuffer : public std::streambuf {
public:
  FailingBuffer(std::string bytes, size_t good) : bytes_(std::move(bytes)), good_(good) {}

protected:
  // Serves pieces of at most 4096 bytes, cut so that none crosses good_. With good_ at 131077 that
  // is 32 full pieces, one of 5 bytes, and then the exception. good_ must not exceed the size of
  // bytes_, or setg could be given an empty piece.
  int_type underflow() override {
    if (at_ >= good_) throw std::runtime_error("the disk went away");
    const size_t n = std::min<size_t>(4096, good_ - at_);
    chunk_ = bytes_.substr(at_, n);
    at_ += n;
    // The get area points into chunk_, which is why the piece is a member and is replaced only
    // once the stream has used it up.
    setg(chunk_.data(), chunk_.data(), chunk_.data() + chunk_.size());
    // to_int_type keeps a byte of 0xFF from being taken for the end of the stream.
    return traits_type::to_int_type(chunk_[0]);
  }

private:
  std::string bytes_;
  std::string chunk_;
  size_t good_;
  size_t at_ = 0;
};

class ObjectVerifierTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The file must exist before the next step, because Python computes the plan's check values
    // from it.
    write_file(volume_, bytes_);
    plan_ = plan_over(python_block_hashes(volume_, kBlock, kSize), kBlock, kSize);
  }
  // Declared before volume_, whose initializer uses it; members are initialized in the order of
  // declaration.
  virel::testing::TempFolder folder_{"dxq-verify-"};
  const fs::path volume_ = folder_ / "volume.bin";
  const std::string bytes_ = random_bytes(kSize, 5);
  RestorePlan plan_;
};

TEST_F(ObjectVerifierTest, EveryBlockIsHashedAndMismatchesOnlyReachTheCallback) {
  {
    std::ifstream stream(volume_, std::ios::binary);
    Recorder r;
    EXPECT_EQ(ObjectVerifier::verify(plan_, 0, stream, r.progress()), 0u);
    ASSERT_EQ(r.calls.size(), 6u);
    for (uint64_t k = 0; k < 6; ++k) {
      // blocks_done does not yet include the block being reported: the calls for six blocks carry
      // 0 to 5.
      EXPECT_EQ(r.calls[k].blocks_done, k);
      EXPECT_EQ(r.calls[k].block_count, 6u);
      EXPECT_FALSE(r.calls[k].mismatch);
      EXPECT_EQ(r.calls[k].message, "");
    }
  }
  {
    // From block 2, on a stream standing at block 2.
    std::ifstream stream(volume_, std::ios::binary);
    stream.seekg(2 * kBlock);
    Recorder r;
    EXPECT_EQ(ObjectVerifier::verify(plan_, 2, stream, r.progress()), 0u);
    ASSERT_EQ(r.calls.size(), 4u);
    // Both counts are relative to the starting block: blocks 2 to 5 make a block_count of 4, and
    // the last call carries 3.
    EXPECT_EQ(r.calls.back().blocks_done, 3u);
    EXPECT_EQ(r.calls.back().block_count, 4u);
    EXPECT_FALSE(r.calls.back().mismatch);
  }

  // One changed byte in block 3, the third that the first revision holds.
  std::string changed = bytes_;
  // Flipping a bit changes the byte whatever its random value was, so the mismatch is certain.
  // Offset 3 * 65536 + 100 lies well inside block 3.
  changed[3 * kBlock + 100] ^= 1;
  const fs::path other = folder_ / "changed.bin";
  write_file(other, changed);
  const std::vector<uint64_t> calculated = python_block_hashes(other, kBlock, kSize);
  // Writes the value's lowest byte first: 0x0102030405060708 becomes 0807060504030201. The message
  // has the calculated value in upper case and the expected one in lower case.
  auto text = [](uint64_t v, bool upper) {
    std::string out;
    for (int i = 0; i < 8; ++i) out += fmt::format(fmt::runtime(upper ? "{:02X}" : "{:02x}"), (v >> (8 * i)) & 0xFF);
    return out;
  };
  // The two indexes differ because calculated counts the image's blocks, while block_hashes counts
  // those its revision holds.
  const std::string message =
      "calculated <" + text(calculated[3], true) + "> expected " + text(plan_.revisions[0].block_hashes[2], false);
  std::ifstream stream(other, std::ios::binary);
  Recorder r;
  // The result is 0 in spite of the mismatch: a run that reaches its end succeeds, and the
  // callback alone learns of bad blocks.
  EXPECT_EQ(ObjectVerifier::verify(plan_, 0, stream, r.progress()), 0u);
  ASSERT_EQ(r.calls.size(), 6u);
  EXPECT_FALSE(r.calls[2].mismatch);
  EXPECT_TRUE(r.calls[3].mismatch);
  EXPECT_EQ(r.calls[3].message, message);
  // The message stays the latest mismatch's.
  EXPECT_FALSE(r.calls[4].mismatch);
  EXPECT_EQ(r.calls[4].message, message);

  std::ifstream again(other, std::ios::binary);
  Recorder stopping;
  stopping.stop_at_mismatch = true;
  // Refusing the mismatch in block 3 ends the run with 5 after the calls for blocks 0 to 3.
  EXPECT_EQ(ObjectVerifier::verify(plan_, 0, again, stopping.progress()), 5u);
  EXPECT_EQ(stopping.calls.size(), 4u);
}

TEST_F(ObjectVerifierTest, AStreamEndingBeforeTheLastBlockIsResultThree) {
  struct Case {
    const char* what;
    uint64_t length;
    unsigned result;
    size_t calls;
  };
  // The last block's bytes padded with zeros are its check value's input, so
  // a stream that stops inside it or at its start still verifies when those
  // bytes are zero; anything shorter is 3.
  std::string zero_tail = bytes_;
  std::fill(zero_tail.begin() + 5 * kBlock, zero_tail.end(), '\0');
  write_file(volume_, zero_tail);
  // The plan from SetUp holds the check value of the random tail, so it has to be made anew from
  // the zeroed file.
  plan_ = plan_over(python_block_hashes(volume_, kBlock, kSize), kBlock, kSize);
  const Case cases[] = {{"whole", kSize, 0, 6},
                        {"the last block short", 5 * kBlock + 10, 0, 6},
                        {"the last block missing", 5 * kBlock, 0, 6},
                        {"inside the fifth block", 4 * kBlock + 1, 3, 4},
                        {"at the fifth block", 4 * kBlock, 3, 4},
                        {"empty", 0, 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::istringstream stream(zero_tail.substr(0, c.length));
    Recorder r;
    EXPECT_EQ(ObjectVerifier::verify(plan_, 0, stream, r.progress()), c.result);
    EXPECT_EQ(r.calls.size(), c.calls);
    // Missing bytes show in the result alone; a cut block is not reported as a mismatch.
    for (const Call& call : r.calls) EXPECT_FALSE(call.mismatch);
  }
}

TEST_F(ObjectVerifierTest, AFailingStreamIsResultFourAndAStopFive) {
  virel::testing::LogCapture log;
  for (const bool mask : {true, false}) {
    SCOPED_TRACE(mask ? "exception mask" : "no mask");
    // Two whole blocks and 5 bytes arrive, so the failure falls inside the third block, after two
    // calls.
    FailingBuffer buffer(bytes_, 2 * kBlock + 5);
    std::istream stream(&buffer);
    // An istream catches what its buffer throws and sets badbit; it rethrows the exception only if
    // badbit is in the mask. Both ways must give 4, not the 3 of a stream that merely ended.
    if (mask) stream.exceptions(std::ios_base::badbit);
    Recorder r;
    EXPECT_EQ(ObjectVerifier::verify(plan_, 0, stream, r.progress()), 4u);
    EXPECT_EQ(r.calls.size(), 2u);
  }
  // Only the masked run can log the exception's own text. The shorter text below matches the lines
  // of both runs, hence 2.
  EXPECT_EQ(log.count("ObjectVerifier exception while reading volume data: the disk went away"), 1u);
  EXPECT_EQ(log.count("ObjectVerifier exception while reading volume data: "), 2u);

  std::ifstream stream(volume_, std::ios::binary);
  Recorder r;
  r.stop_at = 2;
  EXPECT_EQ(ObjectVerifier::verify(plan_, 0, stream, r.progress()), 5u);
  EXPECT_EQ(r.calls.size(), 2u);
}

TEST_F(ObjectVerifierTest, TheVolumeOfAVhdxFileIsVerifiedFromItsOffset) {
  const fs::path raw = raw_disk(folder_ / "disk.raw", "-n 1:0:+16M -t 1:0C01 -n 2:0:0 -t 2:0700", 32 * kMiB);
  const fs::path vhdx = folder_ / "disk.vhdx";
  const uint64_t offset = layout_vhdx(raw, vhdx, 2);
  const uint64_t size = fs::file_size(vhdx);
  ASSERT_EQ(offset % kMiB, 0u);
  // The check values cover the whole VHDX file, so block numbers count from the file's start and
  // the volume begins at block offset / kMiB.
  const RestorePlan plan = plan_over(python_block_hashes(vhdx, kMiB, size), kMiB, size);
  // The file's blocks are rounded up, then those before the volume are taken off: 40.5 MiB with
  // the volume at 20 MiB would give 41 - 20 = 21.
  const uint64_t volume_blocks = (size + kMiB - 1) / kMiB - offset / kMiB;

  // One stream for both: the view's reads leave it elsewhere.
  std::ifstream stream(vhdx, std::ios::binary);
  Recorder r;
  r.block_size = kMiB;
  EXPECT_EQ(ObjectVerifier::verify_vhdx(plan, stream, stream, r.progress()), 0u);
  ASSERT_EQ(r.calls.size(), volume_blocks);
  for (const Call& call : r.calls) EXPECT_FALSE(call.mismatch) << call.blocks_done;

  // A block size the volume's offset is no multiple of.
  const RestorePlan coarse = plan_over(python_block_hashes(vhdx, 4 * kMiB, size), 4 * kMiB, size);
  // Makes sure that the case below really is a misaligned one; an offset of 18 MiB, for example,
  // leaves 2 MiB over.
  ASSERT_NE(offset % (4 * kMiB), 0u);
  std::ifstream other(vhdx, std::ios::binary);
  EXPECT_EQ(ObjectVerifier::verify_vhdx(coarse, other, other, {}), 1u);

  virel::testing::LogCapture log;
  std::ifstream not_vhdx(volume_, std::ios::binary);
  // The volume file holds random bytes, not a VHDX, so no offset is found and the run ends with 2.
  EXPECT_EQ(ObjectVerifier::verify_vhdx(plan, not_vhdx, not_vhdx, {}), 2u);
  EXPECT_EQ(log.count("ObjectVerifier error while attempting to determine volume offset: "), 1u);
}

} // namespace
} // namespace ImageRestoreLib
