// RestoreFileReader over generated backups: every metadata version,
// encrypted or clear, zstd or raw blocks, overlays, sequential and random
// reads, several tasks sharing one block saver, repeated blocks fetched
// once, and corrupt inputs.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <tuple>
#include <set>
#include <thread>

#include "storage/file_reader.h"
#include "storage/restore_block_saver.h"
#include "storage/string_reader.h"
#include "storage/tests/backup_fixture.h"
#include "storage/testing/memory_storage_provider.h"

namespace virel {
namespace {

using testbed::BlockCompression;
using testing::GeneratedBackup;
using testing::read_bytes;

struct MatrixCase {
  int version;
  bool encrypt;
  BlockCompression compression;
  double repeat_share;
  double patch_share;
  uint32_t block_size;
  uint64_t image_size;
  // Comes last and has a default, so cases without an overlay can leave it out of their braces.
  int index_version = 1;
};

std::string describe(const MatrixCase& c) {
  // Indexed by the enum's numeric value, so the names must stay in the order in which
  // BlockCompression declares its members.
  static const char* names[] = {"zstd", "raw", "mixed"};
  return "v" + std::to_string(c.version) + (c.encrypt ? " encrypted " : " clear ") +
         names[static_cast<int>(c.compression)] + " repeat " + std::to_string(c.repeat_share) + " patches " +
         std::to_string(c.patch_share) + " block " + std::to_string(c.block_size) + " size " +
         std::to_string(c.image_size) + " index v" + std::to_string(c.index_version);
}

// The loops give 5 * 2 * 3 = 30 cases, then 6 with overlays, and three single ones follow. 300001
// bytes are 73 blocks of 4096 and a last one of 993, so most cases include a partial last block.
std::vector<MatrixCase> matrix() {
  std::vector<MatrixCase> cases;
  for (int version = 1; version <= 5; ++version)
    for (bool encrypt : {false, true})
      for (BlockCompression compression : {BlockCompression::zstd, BlockCompression::raw, BlockCompression::mixed})
        cases.push_back({version, encrypt, compression, 0.3, 0, 4096, 300001});
  // Overlays come with version 5 only.
  for (bool encrypt : {false, true})
    for (int index_version = 1; index_version <= 3; ++index_version)
      cases.push_back({5, encrypt, BlockCompression::mixed, 0.3, 0.5, 4096, 300001, index_version});
  // A share of 1.0 asks for patches at the highest rate, on large blocks; the last block is
  // partial again, 1000000 - 15 * 65536 = 16960 bytes.
  cases.push_back({5, true, BlockCompression::zstd, 0.2, 1.0, 65536, 1000000, 1});
  cases.push_back({4, true, BlockCompression::zstd, 0.5, 0, 65536, 65536 * 8, 1}); // no partial last block
  cases.push_back({3, false, BlockCompression::raw, 0, 0, 1 << 20, 100, 1});       // one short block
  return cases;
}

// Writes the file the way the restorer does: tasks of whole blocks, each a
// fresh reader limited to its range, read in pieces of `piece` bytes, each
// written and then marked written, all sharing one saver whose destination
// is the file being written.
void restore_in_tasks(GeneratedBackup& backup, const std::filesystem::path& out, uint64_t blocks_per_task,
                      unsigned threads, std::shared_ptr<RestoreBlockSaver> saver, uint64_t piece = 7777) {
  // Creates the file before any worker starts, because the saver opens the same path to read
  // blocks back, and truncates it so that bytes of an earlier restore cannot pass for this one's.
  const int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const uint64_t length = backup.result.size;
  const uint64_t task_bytes = blocks_per_task * backup.result.block_size;
  std::vector<std::pair<uint64_t, uint64_t>> tasks;
  // Cuts the file at block ends, with a shorter last task. For 300001 bytes and three blocks of
  // 4096 per task this gives 24 tasks of 12288 bytes and one of 5089. blocks_per_task must be
  // above 0, or start would never advance.
  for (uint64_t start = 0; start < length; start += task_bytes)
    tasks.emplace_back(start, std::min(task_bytes, length - start));

  std::atomic<size_t> next{0};
  // Shared by all workers: once it is set, the copy loops of the other tasks stop too, and none
  // goes on alone to a result that is already lost.
  std::atomic<bool> failed{false};
  auto worker = [&] {
    std::string buffer(piece, '\0');
    // The atomic increment hands each index to one worker only, so no range is written by two
    // tasks.
    for (size_t t = next++; t < tasks.size(); t = next++) {
      auto [start, count] = tasks[t];
      std::unique_ptr<RestoreFileReader> reader = backup.reader();
      if (saver) reader->set_block_saver(saver);
      // Keeps the reader inside its own task, so that it has no reason to go on into blocks that
      // belong to the next one.
      reader->set_read_limit(count);
      if (!reader->seek(static_cast<int64_t>(start), 0).has_value()) failed = true;
      uint64_t done = 0;
      while (!failed && done < count) {
        // A read may return fewer bytes than asked for, so the loop goes by n and asks again for
        // what is left of the task.
        ErrorOr<size_t> n =
            reader->read(reinterpret_cast<uint8_t*>(buffer.data()), std::min<uint64_t>(piece, count - done));
        // The end of data before count is reached is a failure here, not a normal stop. pwrite
        // takes its offset as an argument, so the threads can share one descriptor without moving
        // a common file position.
        if (!n.has_value() || n.value() == 0 ||
            ::pwrite(fd, buffer.data(), n.value(), static_cast<off_t>(start + done)) !=
                static_cast<ssize_t>(n.value())) {
          failed = true;
          break;
        }
        done += n.value();
        // Must come after pwrite has returned, since other readers may then copy these bytes out
        // of the destination. The argument is the absolute offset where the written part ends: a
        // task at 12288 that has written 7777 bytes passes 20065, which covers block 3 (12288 to
        // 16384) but not yet block 4.
        reader->mark_written(start + done);
      }
      // Runs after a failure as well. Blocks this reader fetched but never marked written are
      // given up, so that a reader waiting for one of them can fetch it itself.
      reader->restart();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back(worker);
  // The workers use this function's locals by reference, so they must all end before it returns.
  for (std::thread& t : pool) t.join();
  ::close(fd);
  EXPECT_FALSE(failed);
}

// Builds a saver that opens the destination anew for its reads. The path is copied into the
// function, but opens is only a pointer, so the counter must outlive the saver.
std::shared_ptr<RestoreBlockSaver> file_saver(const std::filesystem::path& out, std::atomic<int>* opens = nullptr) {
  return make_restore_block_saver(
      [out, opens]() -> ErrorOr<std::unique_ptr<SeekableReader>> {
        // Counts attempts, before it is known whether the open succeeds.
        if (opens) ++*opens;
        ErrorOr<FileReader> reader = FileReader::create(out);
        if (!reader.has_value()) return reader.error();
        return std::unique_ptr<SeekableReader>(std::make_unique<FileReader>(std::move(reader).value()));
      },
      0);
}

TEST(RestoreFileReader, ReproducesTheExpectedImageOverTheMatrix) {
  for (const MatrixCase& c : matrix()) {
    SCOPED_TRACE(describe(c));
    GeneratedBackup backup;
    testbed::BackupOptions options;
    options.meta_version = c.version;
    options.encrypt = c.encrypt;
    options.compression = c.compression;
    options.repeat_share = c.repeat_share;
    options.patch_share = c.patch_share;
    options.block_size = c.block_size;
    options.index_version = c.index_version;
    options.patch_size = 100;
    // A fixed seed makes a failing case repeatable. Version 3 with encryption gives 310 plus the
    // compression's value; cases that differ only in index version share a seed.
    options.seed = static_cast<uint64_t>(c.version * 100 + c.encrypt * 10 + static_cast<int>(c.compression));
    backup.generate(c.image_size, options);
    // A fatal assertion inside a helper returns only from that helper, so the caller has to look
    // for it before using a half-built backup.
    if (HasFatalFailure()) return;
    ASSERT_EQ(backup.expected.size(), c.image_size);
    // Without this check an overlay case that happened to generate no patches would pass without
    // testing any.
    if (c.patch_share > 0) {
      ASSERT_GT(backup.result.patch_count, 0u);
    }
    ASSERT_EQ(backup.meta->patch_count, backup.result.patch_count);

    // Sequentially, in pieces that straddle block ends.
    {
      std::unique_ptr<RestoreFileReader> reader = backup.reader();
      ASSERT_EQ(reader->length(), c.image_size);
      // Asks for 10 bytes more than there are, so the reader itself must stop at the end. Pieces
      // of 12345 bytes are three blocks of 4096 and 57 bytes, so they drift across block ends.
      ErrorOr<std::string> all = read_bytes(*reader, c.image_size + 10, 12345);
      ASSERT_TRUE(all.has_value()) << all.error().message();
      // Compared inside ASSERT_TRUE so that a mismatch does not print two whole images.
      ASSERT_TRUE(all.value() == backup.expected) << "sequential read differs";
      ErrorOr<size_t> end = reader->read(reinterpret_cast<uint8_t*>(&all.value()[0]), 1);
      ASSERT_TRUE(end.has_value());
      EXPECT_EQ(end.value(), 0u);
    }

    // Random seeks and reads.
    {
      std::unique_ptr<RestoreFileReader> reader = backup.reader();
      std::mt19937_64 rng(c.image_size + c.version);
      for (int op = 0; op < 60; ++op) {
        // The + 1 lets the end of the file itself be drawn. There substr gives an empty string,
        // and the reader must likewise give no bytes and no error.
        const uint64_t at = rng() % (c.image_size + 1);
        // Up to three blocks' worth, which from the middle of a block can touch four of them.
        const uint64_t count = 1 + rng() % (3 * c.block_size);
        ErrorOr<uint64_t> sought = reader->seek(static_cast<int64_t>(at), 0);
        ASSERT_TRUE(sought.has_value()) << sought.error().message();
        ASSERT_EQ(sought.value(), at);
        ErrorOr<std::string> got = read_bytes(*reader, count, 1 + rng() % 5000);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        ASSERT_TRUE(got.value() == backup.expected.substr(at, count)) << "at " << at << " count " << count;
      }
    }

    // Several tasks on three threads sharing one saver.
    {
      const std::filesystem::path out = backup.dir / "restored.img";
      // Tasks of three blocks leave some repeats inside one task and others spread over tasks on
      // different threads, so a reader meets blocks fetched by itself and by others.
      restore_in_tasks(backup, out, 3, 3, file_saver(out));
      ASSERT_TRUE(testbed::read_file(out) == backup.expected) << "tasks with a shared saver";
    }
  }
}

struct SaverCase {
  const char* what;
  double patch_share;
  bool use_saver;
  uint64_t blocks_per_task;
};

struct OnceCase {
  const char* what;
  uint64_t blocks_per_task;
  unsigned threads;
  uint64_t piece; // the consumer's reads; 7777 straddles block ends
  bool use_saver;
};

TEST(RestoreFileReader, EachRepeatedBlockIsFetchedOnceAndTheRestFromTheDestination) {
  GeneratedBackup backup;
  testbed::BackupOptions options;
  options.meta_version = 5;
  options.block_size = 4096;
  options.repeat_share = 0.6;
  options.compression = BlockCompression::zstd;
  backup.generate(4096 * 60, options, 11);
  ASSERT_FALSE(HasFatalFailure());
  const uint64_t positions = backup.blocks.positions.size();
  const uint64_t distinct = backup.blocks.distinct.size();
  // Requires more than ten repeated positions; with few or none, the counts with and without a
  // saver could hardly be told apart.
  ASSERT_LT(distinct + 10, positions);

  // The split into tasks, threads and read sizes must not change the counts. In a task over the
  // whole file the reader also meets repeats of blocks that it fetched itself, and it must not end
  // up waiting for its own write.
  const std::vector<OnceCase> cases = {
      {"one task per block, one thread", 1, 1, 7777, true},
      {"one task for the whole file", positions, 1, 7777, true},
      {"one task, reads of one block", positions, 1, 4096, true},
      {"one task, reads of many blocks", positions, 1, 5 * 4096 + 1, true},
      {"tasks of three blocks on six threads", 3, 6, 7777, true},
      {"tasks of one block on eight threads", 1, 8, 1000, true},
      {"no saver", 1, 1, 7777, false},
  };
  for (const OnceCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The backup is used again for every case, so the count of block opens starts over each time.
    backup.provider->opens[ObjectKind::block] = 0;
    const std::filesystem::path out = backup.dir / "restored.img";
    // Atomic because the saver's open function can run on several worker threads at once.
    std::atomic<int> destination_opens{0};
    restore_in_tasks(backup, out, c.blocks_per_task, c.threads,
                     c.use_saver ? file_saver(out, &destination_opens) : nullptr, c.piece);
    EXPECT_TRUE(testbed::read_file(out) == backup.expected);
    // Were 25 of the 60 positions distinct, a saver would mean 25 opens in storage and 35 of the
    // destination, one for each repeated position. Without a saver all 60 come from storage.
    EXPECT_EQ(backup.provider->block_opens(), c.use_saver ? distinct : positions);
    EXPECT_EQ(static_cast<uint64_t>(destination_opens), c.use_saver ? positions - distinct : 0u);
  }
}

TEST(RestoreFileReader, AFileWithAnOverlayNeverServesFromTheDestination) {
  GeneratedBackup backup;
  testbed::BackupOptions options;
  options.meta_version = 5;
  options.block_size = 4096;
  options.repeat_share = 0.6;
  options.patch_share = 0.2;
  options.patch_size = 64;
  backup.generate(4096 * 40, options, 12);
  ASSERT_FALSE(HasFatalFailure());
  // Makes sure the case is about an overlay at all, since otherwise the count below would mean
  // something else.
  ASSERT_TRUE(backup.overlay.has_value());
  const std::filesystem::path out = backup.dir / "restored.img";
  restore_in_tasks(backup, out, 1, 1, file_saver(out));
  EXPECT_TRUE(testbed::read_file(out) == backup.expected);
  // One fetch per position, repeats included. Patches belong to positions in the file, so the copy
  // of a block in the destination may carry changes that another position of the same block must
  // not get.
  EXPECT_EQ(backup.provider->block_opens(), backup.blocks.positions.size());
}

// Blocks A B A A C (A repeated), block size 8, 37 bytes: the last is 5,
// the destination a string the test writes as the consumer.
class RepeatsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Four full blocks of 8 and a last one of 5.
    list.length = 37;
    // Stores one object under a name that differs in its last byte, and returns the name and MD5
    // that the block list needs for it.
    auto plant = [&](const std::string& data, uint8_t id) {
      testbed::Bytes16 name{};
      name[15] = id;
      provider.set_object(testbed::uuid_text(name), ObjectKind::block,
                          testbed::encode_block_object(data, 0, 3, {}, name));
      return std::make_pair(name, testbed::md5_of(data));
    };
    // Assigned to members, since opens_of_a() needs A's name after SetUp has returned; the names
    // of B and C are used only here.
    std::tie(na, ma) = plant(a, 1);
    const auto [nb, mb] = plant(b, 2);
    const auto [nc, mc] = plant(c, 3);
    list.add(na, ma);
    list.add(nb, mb);
    list.add(na, ma);
    list.add(na, ma);
    list.add(nc, mc);
  }
  // Counts over the whole test, so callers compare it with a value taken beforehand.
  int opens_of_a() { return provider.open_count(testbed::uuid_text(na), ObjectKind::block); }
  std::unique_ptr<RestoreFileReader> reader() {
    auto r = std::make_unique<RestoreFileReader>(provider, list, pool, 0, std::string(), 8, nullptr, nullptr);
    // Takes the saver that is current at this moment; replacing the member later does not reach
    // readers already made.
    r->set_block_saver(saver);
    return r;
  }
  // Reads count bytes from at in reads of piece bytes, each written to the
  // destination and, with mark, marked written.
  std::string consume(RestoreFileReader& r, uint64_t at, uint64_t count, uint64_t piece, bool mark) {
    EXPECT_TRUE(r.seek(static_cast<int64_t>(at), 0).has_value());
    std::string out;
    std::string buffer(piece, '\0');
    while (out.size() < count) {
      ErrorOr<size_t> n =
          r.read(reinterpret_cast<uint8_t*>(buffer.data()), std::min<uint64_t>(piece, count - out.size()));
      if (!n.has_value() || n.value() == 0) break;
      {
        // Held for the copy alone. The saver's open function locks the same mutex and may run
        // within a read on this very thread, so holding it across the loop could deadlock.
        std::lock_guard<std::mutex> lock(destination_mutex);
        // Replaces as many bytes as it removes, so the string stays 37 long and later offsets
        // remain right.
        destination.replace(at + out.size(), n.value(), buffer.data(), n.value());
      }
      out.append(buffer.data(), n.value());
      // out already includes this piece, so at + out.size() is the file offset just behind the
      // bytes now in the destination.
      if (mark) r.mark_written(at + out.size());
    }
    return out;
  }

  testing::MemoryStorageProvider provider;
  const std::string a = std::string(8, 'a'), b = std::string(8, 'b'), c = std::string(5, 'c');
  const std::string expected = a + b + a + a + c;
  testbed::Bytes16 na{};
  testbed::Bytes16 ma{};
  RestoreBlockList list;
  VirelBufferPool pool{9, 0, 1};
  std::mutex destination_mutex;
  // '?' occurs nowhere in the expected text, so reading back a part not yet written shows up as
  // wrong bytes.
  std::string destination = std::string(37, '?');
  // A restore's table: a fresh one for each restore of a test.
  std::shared_ptr<RestoreBlockSaver> fresh_saver() {
    return make_restore_block_saver(
        [this]() -> ErrorOr<std::unique_ptr<SeekableReader>> {
          std::lock_guard<std::mutex> lock(destination_mutex);
          // Hands out a copy of the destination as it is at opening. Later writes do not appear in
          // it, so a block has to be written before the open that is to read it.
          return std::unique_ptr<SeekableReader>(std::make_unique<StringReaderWithData>(destination));
        },
        0);
  }
  std::shared_ptr<RestoreBlockSaver> saver = fresh_saver();
};

struct RepeatCase {
  const char* what;
  uint64_t at, count, piece;
  bool mark;
  int opens_of_a;
};

TEST_F(RepeatsTest, ARepeatIsReadBackOnlyOnceItsWriteIsKnownToHaveReturned) {
  // A stands at positions 0, 2 and 3. When writes are marked, the fetch at 0 serves the other two;
  // when they never are, each position fetches, giving 3. Filled reads of 3 bytes put the marks at
  // 3, 6 and 9, and block 0 ends at 8, so it counts as written only from the third. Offset 19 lies
  // inside block 2 (16 to 23), which is therefore never written whole, and block 3 has to fetch
  // again: 2.
  const std::vector<RepeatCase> cases = {
      {"reads of a block, each marked written", 0, 37, 8, true, 1},
      {"reads straddling block ends, each marked written", 0, 37, 3, true, 1},
      {"one read of everything: it ends short before the repeat", 0, 37, 100, true, 1},
      // A consumer that never says its writes returned gets every position
      // from storage: nothing unwritten is read back.
      {"reads never marked written", 0, 37, 8, false, 3},
      {"from inside block 2: block 2 is no claim, block 3 fetches", 19, 18, 8, true, 2},
  };
  for (const RepeatCase& rc : cases) {
    SCOPED_TRACE(rc.what);
    const int before = opens_of_a();
    // A table kept from the previous case would still list A as written, while the destination is
    // wiped on the next line. Both must be renewed before reader() picks up the saver.
    saver = fresh_saver();
    destination = std::string(37, '?');
    std::unique_ptr<RestoreFileReader> r = reader();
    EXPECT_EQ(consume(*r, rc.at, rc.count, rc.piece, rc.mark), expected.substr(rc.at, rc.count));
    EXPECT_EQ(opens_of_a() - before, rc.opens_of_a);
  }
}

// Reader 1 fetches A and has not said it was written; reader 2 needs A at
// position 2 and waits. Once reader 1's write returns, reader 2 reads A
// back; when reader 1 gives A up instead, reader 2 fetches it itself.
TEST_F(RepeatsTest, AWaitingReaderTakesTheWrittenBlockOrFetchesAGivenUpOne) {
  for (const bool write_returns : {true, false}) {
    SCOPED_TRACE(write_returns ? "written" : "given up");
    const int before = opens_of_a();
    std::unique_ptr<RestoreFileReader> first = reader();
    // With mark false the claim on A stays open after the bytes have been written, which is the
    // state the second reader has to cope with.
    EXPECT_EQ(consume(*first, 0, 8, 8, false), a);
    std::string second_got;
    // The thread may ask for A before or after the step taken below; the expected bytes and counts
    // are the same in either order.
    std::thread second([&] {
      std::unique_ptr<RestoreFileReader> r = reader();
      second_got = consume(*r, 16, 8, 8, true);
    });
    if (write_returns) {
      // 8 is the end of block 0, so this covers A completely.
      first->mark_written(8);
    } else {
      first->restart();
    }
    // second_got is written by the thread and may be read only after the join.
    second.join();
    EXPECT_EQ(second_got, a);
    // Written once, A stays in the table; given up, the second reader
    // fetched it and its write made it readable.
    EXPECT_EQ(opens_of_a() - before, write_returns ? 1 : 2);
    // The next round must start with a table that does not know A. The old bytes may stay in the
    // destination, since nothing in the new table points to them.
    saver = fresh_saver();
  }
}

TEST(RestoreFileReader, EdgeCases) {
  testing::MemoryStorageProvider provider;
  VirelBufferPool pool(9, 0, 1);

  // An empty file: reads give 0, seeks to 0 succeed, nothing is opened.
  RestoreBlockList empty;
  RestoreFileReader none(provider, empty, pool, 0, {}, 8, nullptr, nullptr);
  uint8_t byte = 0;
  EXPECT_EQ(none.read(&byte, 1).value(), 0u);
  EXPECT_EQ(none.seek(0, 0).value(), 0u);

  // Two blocks; read limits, zero-byte reads, seeks to and past the end.
  const std::string a(8, 'a'), b(3, 'b');
  RestoreBlockList list;
  // One full block of 8 and a last one of 3.
  list.length = 11;
  testbed::Bytes16 na{}, nb{};
  na[0] = 1;
  nb[0] = 2;
  provider.set_object(testbed::uuid_text(na), ObjectKind::block, testbed::encode_block_object(a, 0x10, 3, {}, na));
  provider.set_object(testbed::uuid_text(nb), ObjectKind::block, testbed::encode_block_object(b, 0, 3, {}, nb));
  list.add(na, testbed::md5_of(a));
  list.add(nb, testbed::md5_of(b));
  RestoreFileReader reader(provider, list, pool, 0, {}, 8, nullptr, nullptr);
  // A request for nothing must not cause a fetch, as the count of opens on the next line shows.
  EXPECT_EQ(reader.read(&byte, 0).value(), 0u);
  EXPECT_EQ(provider.open_count(testbed::uuid_text(na), ObjectKind::block), 0);

  // The limit counts bytes from the current position, so the read for 100 stops at 5, inside the
  // first block.
  reader.set_read_limit(5);
  EXPECT_EQ(read_bytes(reader, 100).value(), "aaaaa");
  EXPECT_EQ(reader.read(&byte, 1).value(), 0u); // the limit is used up
  // Lifts the limit but keeps the position: reading goes on at 5 with the three remaining bytes of
  // the first block and then the second.
  reader.restart();
  EXPECT_EQ(read_bytes(reader, 100).value(), "aaabbb");

  // Past the end is clamped to the length 11, where reads give 0.
  EXPECT_EQ(reader.seek(100, 0).value(), 11u);
  EXPECT_EQ(reader.read(&byte, 1).value(), 0u);
  // 11 - 3 = 8 is the first byte of the second block, so the reader must come back from the end
  // and serve it from its start.
  EXPECT_EQ(reader.seek(-3, 2).value(), 8u);
  EXPECT_EQ(read_bytes(reader, 100).value(), "bbb");
}

// Corrupt inputs: each case breaks one object of a small clear backup (five
// blocks of 4096 bytes and a last one of 1000, version 4, raw) and expects
// the first failing read to give the code.
struct CorruptCase {
  const char* what;
  // Runs on a finished backup. A function that rewrites the metadata also has to call open()
  // again, or the reader would still be built from the old list; replacing a block object needs no
  // such step.
  std::function<void(GeneratedBackup&)> spoil;
  std::error_code expected;
};

void write_block(GeneratedBackup& backup, size_t position, const std::string& object) {
  testbed::write_file(testbed::block_path(backup.store(), backup.result.entries[position].name), object);
}

TEST(RestoreFileReader, CorruptInputsGiveTheRightCodes) {
  const uint32_t bs = 4096;
  const std::vector<CorruptCase> cases = {
      {"short block",
       [](GeneratedBackup& b) {
         // Sizes are checked for an exact match, so one byte short and one byte over give the same
         // code.
         write_block(b, 1, testbed::encode_block_object(std::string(bs - 1, 'x'), 0, 3, {}, {}));
       },
       make_error_code(VR_BAD_BLOCK_SIZE)},
      {"block one byte long",
       [](GeneratedBackup& b) {
         write_block(b, 1, testbed::encode_block_object(std::string(bs + 1, 'x'), 0, 3, {}, {}));
       },
       make_error_code(VR_BAD_BLOCK_SIZE)},
      {"object far longer than the buffer",
       [](GeneratedBackup& b) {
         write_block(b, 2, testbed::encode_block_object(std::string(3 * bs, 'x'), 0, 3, {}, {}));
       },
       make_error_code(VR_BAD_BLOCK_SIZE)},
      {"last block longer than the remainder",
       [](GeneratedBackup& b) {
         // 1001 bytes would fit a full block, but the last one must match the remaining 1000
         // exactly.
         write_block(b, 5, testbed::encode_block_object(std::string(1001, 'x'), 0, 3, {}, {}));
       },
       make_error_code(VR_BAD_BLOCK_SIZE)},
      {"zstd block one byte short",
       [](GeneratedBackup& b) {
         write_block(b, 0, testbed::encode_block_object(std::string(bs - 1, 'z'), 1, 3, {}, {}));
       },
       make_error_code(VR_BAD_BLOCK_SIZE)},
      {"zstd block decompressing past the buffer",
       [](GeneratedBackup& b) {
         // Unlike an oversized raw object, which is reported as a bad block size, data that
         // decompresses past the buffer is stopped by the decompression itself and carries that
         // code.
         write_block(b, 0, testbed::encode_block_object(std::string(2 * bs, 'z'), 1, 3, {}, {}));
       },
       make_error_code(VR_DECOMPRESSION_FAILURE)},
      {"bad zstd frame", [](GeneratedBackup& b) { write_block(b, 3, std::string("\x01garbage-not-a-frame", 20)); },
       make_error_code(VR_DECOMPRESSION_FAILURE)},
      {"empty block object", [](GeneratedBackup& b) { write_block(b, 3, std::string()); },
       make_error_code(VR_BAD_STORAGE_DATA)},
      {"missing block object",
       [](GeneratedBackup& b) { std::filesystem::remove(testbed::block_path(b.store(), b.result.entries[4].name)); },
       make_error_code(VR_FILE_DOES_NOT_EXIST)},
      {"block list too short for the length",
       [](GeneratedBackup& b) {
         std::vector<testbed::MetaEntry> entries = b.result.entries;
         // The stated size still needs six blocks while the list now names five, so the last
         // position has no entry.
         entries.pop_back();
         testbed::write_file(testbed::meta_path(b.store(), b.result.file_id),
                             testbed::encode_file_meta(4, b.result.size, 0, entries, {}, b.result.file_id));
         b.open();
       },
       make_error_code(VR_BAD_STORAGE_DATA)},
      {"block list too long for the length",
       [](GeneratedBackup& b) {
         std::vector<testbed::MetaEntry> entries = b.result.entries;
         // With a seventh entry the 1000-byte block is no longer the last in the list, and the
         // failure is reported as a wrong block size.
         entries.push_back(entries.front());
         testbed::write_file(testbed::meta_path(b.store(), b.result.file_id),
                             testbed::encode_file_meta(4, b.result.size, 0, entries, {}, b.result.file_id));
         b.open();
       },
       make_error_code(VR_BAD_BLOCK_SIZE)},
  };
  for (const CorruptCase& c : cases) {
    SCOPED_TRACE(c.what);
    GeneratedBackup backup;
    testbed::BackupOptions options;
    options.meta_version = 4;
    options.block_size = bs;
    options.compression = BlockCompression::raw;
    backup.generate(5 * bs + 1000, options, 21);
    ASSERT_FALSE(HasFatalFailure());
    // All six blocks must differ. Were two positions to share an object, spoiling one would damage
    // the other as well, and a different position might fail first.
    ASSERT_EQ(backup.result.distinct_blocks, 6u);
    c.spoil(backup);
    ASSERT_FALSE(HasFatalFailure());

    std::unique_ptr<RestoreFileReader> reader = backup.reader();
    // Asks for one byte beyond the size, so the read goes on to the very end and also meets damage
    // that shows only there.
    ErrorOr<std::string> all = read_bytes(*reader, backup.result.size + 1, 1000);
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error(), c.expected);
    // Whatever failed, the reader can still be moved and asked again; what
    // it answers then is not the point.
    static_cast<void>(reader->seek(0, 0));
    static_cast<void>(read_bytes(*reader, 10));
  }
}

TEST(RestoreFileReader, BadPatchesFailTheBlock) {
  // Version 5 with one patched block; the patch stream is rewritten.
  struct PatchCase {
    const char* what;
    std::vector<testbed::PatchRecord> records;
    // The block that the index lists the patches under; two of the cases make it disagree with the
    // positions in the records.
    uint32_t block;
    // An empty code means that the read must succeed with the patch applied.
    std::error_code expected;
  };
  const uint32_t bs = 4096;
  const uint64_t size = 2 * bs + 1000;
  // The size is 9192, so block 2 starts at 8192 and holds 1000 bytes. A 5-byte patch at 9187 ends
  // exactly at 9192, while one at 9190 runs 3 bytes over. Position 4094 belongs to block 0
  // although the index says 1. Without its top bit the last position would be 4096, the first byte
  // of block 1, so losing that bit would let it pass.
  const std::vector<PatchCase> cases = {
      {"patch within the last block", {{2 * bs + 10, "PATCH"}}, 2, {}},
      {"patch ending at the file's end", {{size - 5, "PATCH"}}, 2, {}},
      {"patch past the file's end inside the last block",
       {{size - 2, "PATCH"}},
       2,
       make_error_code(VR_BAD_STORAGE_DATA)},
      {"patch outside its block", {{bs - 2, "PATCH"}}, 1, make_error_code(VR_INTERNAL_ERROR)},
      {"patch position with the top bit set",
       {{(uint64_t{1} << 63) + bs, "PATCH"}},
       1,
       make_error_code(VR_INTERNAL_ERROR)},
  };
  for (const PatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    GeneratedBackup backup;
    testbed::BackupOptions options;
    options.meta_version = 5;
    options.block_size = bs;
    options.encrypt = true;
    backup.generate(size, options, 22);
    ASSERT_FALSE(HasFatalFailure());

    std::string stream("\x01", 1);
    testbed::put_be32(stream, 5);
    // The index has to point at the first byte of the frame, so the offset is taken after the 1 +
    // 4 bytes in front and before the frame is added: 5.
    const uint64_t offset = stream.size();
    stream += testbed::zstd_frame(testbed::encode_patch_records(c.records), 3);
    // Encrypts the finished stream in place, so nothing may be added afterwards. Counter mode
    // keeps the length, and the offset noted above stays right.
    testbed::aes256_ctr(stream, backup.result.key, testbed::uuid_bytes(backup.result.file_id));
    testbed::write_file(testbed::patch_path(backup.store(), backup.result.file_id), stream);
    testbed::write_file(testbed::index_path(backup.store(), backup.result.file_id),
                        testbed::encode_overlay_index(1, 5, {{c.block, offset}}));
    // The metadata must carry the new patch count, together with the same key and file id that
    // encrypted the stream above.
    testbed::write_file(testbed::meta_path(backup.store(), backup.result.file_id),
                        testbed::encode_file_meta(5, size, c.records.size(), backup.result.entries, backup.result.key,
                                                  backup.result.file_id));
    backup.open();
    ASSERT_FALSE(HasFatalFailure());

    std::unique_ptr<RestoreFileReader> reader = backup.reader();
    ErrorOr<std::string> all = read_bytes(*reader, size);
    if (!c.expected) {
      ASSERT_TRUE(all.has_value()) << all.error().message();
      std::string expected = backup.expected;
      // Lays each record over the unpatched image; the lengths are equal, so nothing behind it
      // shifts.
      for (const auto& r : c.records) expected.replace(r.position, r.data.size(), r.data);
      EXPECT_TRUE(all.value() == expected);
    } else {
      ASSERT_FALSE(all.has_value());
      EXPECT_EQ(all.error(), c.expected);
    }
  }
}

TEST(RestoreFileReader, AWrongKeyFailsZstdBlocks) {
  GeneratedBackup backup;
  testbed::BackupOptions options;
  options.meta_version = 2; // metadata in clear, so only the blocks see the key
  options.block_size = 4096;
  options.encrypt = true;
  options.compression = BlockCompression::zstd;
  // Text that compresses well keeps the stored objects far below 4096 bytes, so garbage taken for
  // a raw block cannot have the right length by chance.
  std::string text;
  while (text.size() < 4096 * 4) text += "every block of this file compresses well. ";
  text.resize(4096 * 4);
  backup.generate_from(text, options);
  ASSERT_FALSE(HasFatalFailure());
  // Swapped after the blocks were written with the real key and before reader() is called. It
  // keeps the 32 bytes of an AES-256 key, so what fails is the content and not the key's size.
  backup.result.key = std::string(32, '\x42');
  std::unique_ptr<RestoreFileReader> reader = backup.reader();
  ErrorOr<std::string> all = read_bytes(*reader, backup.result.size);
  // Garbage either fails zstd or, served raw, has the wrong length.
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(all.error() == make_error_code(VR_DECOMPRESSION_FAILURE) ||
              all.error() == make_error_code(VR_BAD_BLOCK_SIZE))
      << all.error().message();
}

} // namespace
} // namespace virel
