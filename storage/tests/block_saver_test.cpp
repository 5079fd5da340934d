// The block saver: who fetches a repeated block, when it may be read back,
// what a fetcher giving up hands on, and the checks of a read-back.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "common/tests/log_capture.h"
#include "storage/restore_block_saver.h"
#include "storage/string_reader.h"
#include "testbed/backup/backup_writer.h"

namespace virel {
namespace {

using Turn = RestoreBlockSaver::Turn;
using Location = RestoreBlockSaver::Location;

class BlockSaverTest : public ::testing::Test {
protected:
  // The destination: 4 blocks of 8 bytes after a 3-byte base offset.
  std::shared_ptr<std::string> destination = std::make_shared<std::string>("###AAAAAAAABBBBBBBBCCCCCCCCDDDD");
  std::atomic<int> opens{0};
  std::error_code open_error;
  bool null_reader = false;
  VirelBufferPool pool{9, 0, 1};
  std::shared_ptr<RestoreBlockSaver> saver = make_restore_block_saver(
      [this]() -> ErrorOr<std::unique_ptr<SeekableReader>> {
        ++opens;
        if (open_error) return open_error;
        if (null_reader) return std::unique_ptr<SeekableReader>();
        return std::unique_ptr<SeekableReader>(std::make_unique<StringReaderWithData>(*destination));
      },
      3);

  static RestoreBlockEntry entry(const std::string& data, uint8_t id) {
    RestoreBlockEntry e;
    e.name[0] = id;
    e.md5 = testbed::md5_of(data);
    e.repeated = true;
    return e;
  }
  std::string saved(const RestoreBlockEntry& e, Location at) {
    VirelBufferPtr buffer = saver->read_saved_block(e, at, pool);
    if (!buffer) return "<none>";
    return std::string(reinterpret_cast<const char*>(buffer->content_begin()), buffer->length);
  }
};

struct ClaimStep {
  const char* what;
  int action; // 0 claim, 1 written, 2 release
  uint64_t reader;
  uint64_t offset; // claim: where the reader would deliver the block
  Turn expected;   // claim only
  uint64_t expected_offset;
};

TEST_F(BlockSaverTest, OneFetcherAtATimeAndReadBackOnlyAfterItsWrite) {
  const RestoreBlockEntry b = entry("BBBBBBBB", 2);
  const std::vector<ClaimStep> steps = {
      {"the first reader fetches", 0, 1, 8, Turn::fetch, 8},
      {"another reader finds it busy", 0, 2, 24, Turn::busy, 8},
      {"so does the fetcher itself", 0, 1, 8, Turn::busy, 8},
      {"a written from another reader is ignored", 1, 2, 0, Turn::busy, 0},
      {"so is its release", 2, 2, 0, Turn::busy, 0},
      {"still busy", 0, 3, 24, Turn::busy, 8},
      {"the fetcher gives it up", 2, 1, 0, Turn::busy, 0},
      {"the next reader fetches it where it delivers it", 0, 2, 8, Turn::fetch, 8},
      {"the new fetcher's write returns", 1, 2, 0, Turn::busy, 0},
      {"from now on it is read back from its place", 0, 3, 24, Turn::read_back, 8},
      {"by its fetcher too", 0, 2, 8, Turn::read_back, 8},
      {"a late release changes nothing", 2, 2, 0, Turn::busy, 0},
      {"still read back", 0, 1, 0, Turn::read_back, 8},
  };
  for (const ClaimStep& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.action == 1) {
      saver->written(step.reader, b);
    } else if (step.action == 2) {
      saver->release(step.reader, b);
    } else {
      const RestoreBlockSaver::Claim claim = saver->claim(step.reader, b, Location{step.offset, 8}, false);
      EXPECT_EQ(claim.turn, step.expected);
      EXPECT_EQ(claim.location.offset, step.expected_offset);
    }
  }
  EXPECT_EQ(opens, 0); // claims never touch the destination
  EXPECT_EQ(saved(b, Location{8, 8}), "BBBBBBBB");
  EXPECT_EQ(opens, 1);
}

TEST_F(BlockSaverTest, AWaiterGetsTheWrittenBlockOrTakesOverAReleasedOne) {
  // The table knows a block by its entry's place in the block list.
  const RestoreBlockEntry entries[2] = {entry("AAAAAAAA", 1), entry("AAAAAAAA", 11)};
  for (const bool write_returns : {true, false}) {
    SCOPED_TRACE(write_returns ? "written" : "released");
    const RestoreBlockEntry& a = entries[write_returns ? 0 : 1];
    ASSERT_EQ(saver->claim(1, a, Location{0, 8}, false).turn, Turn::fetch);
    RestoreBlockSaver::Claim seen;
    std::thread waiter([&] { seen = saver->claim(2, a, Location{16, 8}, true); });
    if (write_returns) {
      saver->written(1, a);
    } else {
      saver->release(1, a);
    }
    waiter.join();
    EXPECT_EQ(seen.turn, write_returns ? Turn::read_back : Turn::fetch);
    EXPECT_EQ(seen.location.offset, write_returns ? 0u : 16u);
  }
  // A fetcher that waits for its own block is told it is busy, not stuck.
  const RestoreBlockEntry c = entry("CCCCCCCC", 3);
  ASSERT_EQ(saver->claim(4, c, Location{16, 8}, true).turn, Turn::fetch);
  EXPECT_EQ(saver->claim(4, c, Location{16, 8}, true).turn, Turn::busy);
}

TEST_F(BlockSaverTest, AnythingWrongOnTheWayBackGivesNoBuffer) {
  testing::LogCapture log;
  const RestoreBlockEntry c = entry("CCCCCCCC", 3);
  const Location at{16, 8};
  ASSERT_EQ(saved(c, at), "CCCCCCCC");

  *destination = "###AAAAAAAABBBBBBBBCCCXCCCCDDDD"; // overwritten
  EXPECT_EQ(saved(c, at), "<none>");
  EXPECT_NE(log.text().find("RestoreBlockSaverImpl::verify_data() - block data hash "), std::string::npos);
  EXPECT_NE(log.text().find("saved block data verification failed: VR_CHECKSUM_MISMATCH"), std::string::npos);

  *destination = "###AAAAAAAABBBBBBBBCCCC"; // ends early
  EXPECT_EQ(saved(c, at), "<none>");
  EXPECT_NE(log.text().find("bad block data size (4); block size 8"), std::string::npos);

  *destination = "###AAAAAAAABBBBBBBBCCCCCCCCDDDD";
  EXPECT_EQ(saved(c, Location{16, 64}), "<none>"); // larger than any pooled buffer
  EXPECT_NE(log.text().find("saved block of 64 bytes does not fit a pooled buffer"), std::string::npos);
  open_error = make_error_code(VR_OPEN_FAILURE);
  EXPECT_EQ(saved(c, at), "<none>");
  EXPECT_NE(log.text().find("failed to create destination reader: VR_OPEN_FAILURE"), std::string::npos);
  open_error = {};
  null_reader = true;
  EXPECT_EQ(saved(c, at), "<none>");
  EXPECT_NE(log.text().find("internal error - got a null destination reader"), std::string::npos);
  null_reader = false;
  EXPECT_EQ(saved(c, at), "CCCCCCCC");
}

// Eight readers on threads want the four blocks in turn, each waiting as
// the restore's readers do; a fetch "writes" its block and says so, or
// every third one fails and gives the block up. Each block is fetched until
// one fetch has been written, and never by two readers at once.
TEST_F(BlockSaverTest, ManyReadersFetchEachBlockOnceWrittenAndNeverTwoAtOnce) {
  const std::string blocks[4] = {"AAAAAAAA", "BBBBBBBB", "CCCCCCCC", "DDDD"};
  std::vector<RestoreBlockEntry> entries;
  for (uint8_t i = 0; i < 4; ++i) entries.push_back(entry(blocks[i], i + 1));
  std::array<std::atomic<int>, 4> fetching{}, written{}, failed{}, read_back{};
  std::atomic<bool> overlap{false}, bad_data{false};
  std::atomic<int> fetches{0};
  std::vector<std::thread> threads;
  for (uint64_t r = 1; r <= 8; ++r) {
    threads.emplace_back([&, r] {
      VirelBufferPool own{9, 0, 1};
      for (int round = 0; round < 200; ++round) {
        const size_t i = static_cast<size_t>((r + round) % 4);
        const Location at{8 * i, i == 3 ? 4u : 8u};
        const RestoreBlockSaver::Claim claim = saver->claim(r, entries[i], at, true);
        if (claim.turn == Turn::fetch) {
          if (fetching[i]++ != 0) overlap = true;
          const bool fails = fetches++ % 3 == 0;
          --fetching[i];
          if (fails) {
            ++failed[i];
            saver->release(r, entries[i]);
          } else {
            ++written[i];
            saver->written(r, entries[i]);
          }
        } else if (claim.turn == Turn::read_back) {
          ++read_back[i];
          VirelBufferPtr data = saver->read_saved_block(entries[i], claim.location, own);
          if (!data || std::string(reinterpret_cast<const char*>(data->content_begin()), data->length) != blocks[i])
            bad_data = true;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_FALSE(bad_data);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(blocks[i]);
    EXPECT_EQ(written[i], 1);
    EXPECT_EQ(written[i] + failed[i] + read_back[i], 400); // 8 readers, 200 rounds, 4 blocks
  }
}

} // namespace
} // namespace virel
