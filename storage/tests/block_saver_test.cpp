// The block saver: pending and committed locations, read-back checks.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "common/tests/log_capture.h"
#include "storage/restore_block_saver.h"
#include "storage/string_reader.h"
#include "testbed/backup/backup_writer.h"

namespace virel {
namespace {

class BlockSaverTest : public ::testing::Test {
protected:
  // The destination: 4 blocks of 8 bytes after a 3-byte base offset.
  std::shared_ptr<std::string> destination = std::make_shared<std::string>("###AAAAAAAABBBBBBBBCCCCCCCCDDDD");
  std::atomic<int> opens{0};
  std::error_code open_error;
  bool null_reader = false;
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
  std::string saved(const RestoreBlockEntry& e) {
    std::unique_ptr<KnownSizeSeekableReader> reader = saver->read_saved_block(e);
    if (!reader) return "<none>";
    std::string out(reader->length(), '\0');
    const ErrorOr<uint64_t> read = reader->read(reinterpret_cast<uint8_t*>(out.data()), out.size());
    if (!read.has_value() || read.value() != out.size()) return "<unreadable>";
    return out;
  }
};

TEST_F(BlockSaverTest, PendingBlocksAreInvisibleUntilCommitted) {
  const RestoreBlockEntry b = entry("BBBBBBBB", 2);
  saver->register_writer(1);
  saver->set_writer_offset(1, 4);
  saver->add_pending(1, b, 4, 8); // file offset 8
  EXPECT_EQ(saved(b), "<none>");
  EXPECT_EQ(opens, 0); // nothing saved: the destination is not even opened
  saver->commit(1);
  EXPECT_EQ(saved(b), "BBBBBBBB");
  EXPECT_EQ(opens, 1);
  // The writer is gone after commit; a new registration starts at offset 0.
  saver->add_pending(1, entry("CCCCCCCC", 3), 16, 8);
  saver->commit(1);
  EXPECT_EQ(saved(entry("CCCCCCCC", 3)), "<none>");
  saver->register_writer(1);
  saver->add_pending(1, entry("CCCCCCCC", 3), 16, 8);
  saver->commit(1);
  EXPECT_EQ(saved(entry("CCCCCCCC", 3)), "CCCCCCCC");
}

TEST_F(BlockSaverTest, TheFirstCommittedLocationWinsAndForgetLeavesNoTrace) {
  const RestoreBlockEntry a = entry("AAAAAAAA", 1);
  saver->register_writer(1);
  saver->register_writer(2);
  saver->register_writer(3);
  saver->add_pending(2, a, 0, 8); // right
  saver->add_pending(1, a, 8, 8); // wrong place: B's bytes
  saver->add_pending(3, entry("DDDD", 4), 24, 4);
  saver->forget(3);
  saver->commit(2);
  saver->commit(1);
  EXPECT_EQ(saved(a), "AAAAAAAA");
  EXPECT_EQ(saved(entry("DDDD", 4)), "<none>");
  // Within one writer the first location recorded stays too.
  saver->register_writer(5);
  saver->add_pending(5, entry("DDDD", 4), 24, 4);
  saver->add_pending(5, entry("DDDD", 4), 0, 4);
  saver->commit(5);
  EXPECT_EQ(saved(entry("DDDD", 4)), "DDDD");
}

TEST_F(BlockSaverTest, AnythingWrongOnTheWayBackGivesNoReader) {
  testing::LogCapture log;
  const RestoreBlockEntry c = entry("CCCCCCCC", 3);
  saver->register_writer(1);
  saver->add_pending(1, c, 16, 8);
  saver->commit(1);
  ASSERT_EQ(saved(c), "CCCCCCCC");

  *destination = "###AAAAAAAABBBBBBBBCCCXCCCCDDDD"; // overwritten
  EXPECT_EQ(saved(c), "<none>");
  EXPECT_NE(log.text().find("RestoreBlockSaverImpl::verify_data() - block data hash "), std::string::npos);
  EXPECT_NE(log.text().find("saved block data verification failed: VR_CHECKSUM_MISMATCH"), std::string::npos);

  *destination = "###AAAAAAAABBBBBBBBCCCC"; // ends early
  EXPECT_EQ(saved(c), "<none>");
  EXPECT_NE(log.text().find("bad block data size (4); block size 8"), std::string::npos);

  *destination = "###AAAAAAAABBBBBBBBCCCCCCCCDDDD";
  open_error = make_error_code(VR_OPEN_FAILURE);
  EXPECT_EQ(saved(c), "<none>");
  EXPECT_NE(log.text().find("failed to create destination reader: VR_OPEN_FAILURE"), std::string::npos);
  open_error = {};
  null_reader = true;
  EXPECT_EQ(saved(c), "<none>");
  EXPECT_NE(log.text().find("internal error - got a null destination reader"), std::string::npos);
  null_reader = false;
  EXPECT_EQ(saved(c), "CCCCCCCC"); // no failure changed the tables
}

TEST_F(BlockSaverTest, ManyWritersAtOnce) {
  std::vector<std::thread> threads;
  const std::string blocks[4] = {"AAAAAAAA", "BBBBBBBB", "CCCCCCCC", "DDDD"};
  for (uint64_t w = 1; w <= 8; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < 200; ++round) {
        saver->register_writer(w);
        const int i = static_cast<int>((w + round) % 4);
        saver->add_pending(w, entry(blocks[i], static_cast<uint8_t>(i + 1)), 8 * i, i == 3 ? 4 : 8);
        saver->commit(w);
        (void)saver->read_saved_block(entry(blocks[(i + 1) % 4], static_cast<uint8_t>((i + 1) % 4 + 1)));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(saved(entry(blocks[i], static_cast<uint8_t>(i + 1))), blocks[i]);
}

} // namespace
} // namespace virel
