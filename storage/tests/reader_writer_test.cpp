// The reader and writer bases, the in-memory members of both families and
// the buffer pool.

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/tests/log_capture.h"
#include "storage/string_reader.h"
#include "storage/virel_buffer.h"
#include "storage/writer.h"

namespace virel {
namespace {

// Reads from wherever the reader stands, not from its start, until a read gives 0. With the
// default piece of 3, eight bytes can arrive as 3, 3 and 2 before the closing 0. A failed read
// fails the test but still returns what was gathered, so the loop cannot spin on an error.
std::string read_all(Reader& reader, size_t piece = 3) {
  std::string out;
  std::vector<uint8_t> buffer(piece);
  for (;;) {
    ErrorOr<size_t> n = reader.read(buffer.data(), piece);
    EXPECT_TRUE(n.has_value());
    if (!n.has_value() || n.value() == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), n.value());
  }
}

// A reader without a length whose do_seek can be made to fail and counts
// its calls.
class NoLengthReader : public SeekableReader {
public:
  ErrorOr<size_t> do_read(uint8_t*, uint64_t) override { return size_t{0}; }
  // Counts the call before looking at fail, so refused calls count too. The target comes back
  // unchanged, which means that clamping seen through this reader was done by the base class.
  ErrorOr<uint64_t> do_seek(int64_t target) override {
    ++seeks;
    if (fail) return VR_SEEK_FAILURE;
    return static_cast<uint64_t>(target);
  }
  int seeks = 0;
  bool fail = false;
};

TEST(ErrorOrTest, HoldsValueOrError) {
  ErrorOr<size_t> ok = size_t{5};
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok.value(), 5u);
  EXPECT_FALSE(ok.error());

  ErrorOr<size_t> failed = VR_SHORT_READ; // an enum code is a failure, never a number
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), make_error_code(VR_SHORT_READ));

  // A code that slipped through as a value would read as true in a bool, so this pins that it
  // stays a failure.
  ErrorOr<bool> flag = VR_BAD_FORMAT;
  EXPECT_FALSE(flag.has_value());

  // The value is move-only and is converted to a pointer to the base; it can leave the holder only
  // through value() on an rvalue, as the next lines do.
  ErrorOr<std::unique_ptr<SeekableReader>> owned = std::make_unique<StringReader>("ab", 2);
  ASSERT_TRUE(owned.has_value());
  std::unique_ptr<SeekableReader> taken = std::move(owned).value();
  EXPECT_EQ(taken->size(), std::optional<uint64_t>(2));

  // A default error_code is zero and tests false. The holder must report some nonzero error here,
  // or callers that test error() would take the failure for success.
  ErrorOr<int> empty_failure = std::error_code(); // a caller bug still reads as a failure
  EXPECT_FALSE(empty_failure.has_value());
  EXPECT_TRUE(empty_failure.error());
}

TEST(SeekableReaderTest, SeekTable) {
  struct Case {
    int64_t start;
    int64_t offset;
    // 0 counts from the start, 1 from the current position and 2 from the end; anything else is
    // refused.
    int direction;
    bool has_length;
    int64_t expected; // -1: VR_UNSUPPORTED_SEEK_DIRECTION
  };
  // Targets are clamped, not refused. With length 4, start 3 and offset -10 give -7, which becomes
  // 0, and offset 10 from the start becomes 4. Without a length only the lower bound holds: 50 -
  // 20 is 30 and 100 stays 100, while direction 2 has no end to count from and fails.
  const Case cases[] = {
      {0, -5, 0, true, 0},  {2, 10, 0, true, 4},     {0, 4, 0, true, 4},      {1, 2, 1, true, 3},
      {3, -10, 1, true, 0}, {1, 9, 1, true, 4},      {0, 0, 2, true, 4},      {0, -1, 2, true, 3},
      {0, 3, 2, true, 4},   {0, -9, 2, true, 0},     {0, 0, 2, false, -1},    {0, 0, 3, true, -1},
      {0, 0, -1, true, -1}, {0, 100, 0, false, 100}, {50, -20, 1, false, 30}, {5, -9, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "start " << c.start << " offset " << c.offset << " direction " << c.direction
                                      << (c.has_length ? " length 4" : " no length"));
    std::unique_ptr<SeekableReader> reader;
    if (c.has_length)
      reader = std::make_unique<StringReader>("abcd", 4);
    else
      reader = std::make_unique<NoLengthReader>();
    // This seek is clamped as well, so a row with a length needs a start from 0 to 4; otherwise
    // the later position checks would compare with a place never reached.
    ASSERT_TRUE(reader->seek(c.start, 0).has_value());
    ErrorOr<uint64_t> result = reader->seek(c.offset, c.direction);
    if (c.expected < 0) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), make_error_code(VR_UNSUPPORTED_SEEK_DIRECTION));
      EXPECT_EQ(reader->position, c.start);
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result.value(), static_cast<uint64_t>(c.expected));
      EXPECT_EQ(reader->position, c.expected);
    }
  }
}

TEST(SeekableReaderTest, SeekFailuresAreLoggedAndLeaveThePosition) {
  // Must exist before the seeks below, since it can only hold what is logged during its life.
  testing::LogCapture log;
  NoLengthReader reader;
  EXPECT_FALSE(reader.seek(0, 2).has_value());
  EXPECT_FALSE(reader.seek(0, 3).has_value());
  const std::string text = log.text();
  EXPECT_NE(
      text.find("SeekableReader::seek() - seek direction `end` only supported with readers reporting their length"),
      std::string::npos);
  EXPECT_NE(text.find("SeekableReader::seek() - unsupported seek direction 3"), std::string::npos);

  // A seek to the current position never reaches do_seek, so it succeeds
  // even where do_seek would fail; a failing do_seek leaves the position.
  ASSERT_TRUE(reader.seek(7, 0).has_value());
  // Set only after the move to 7 has succeeded; the counter is cleared with it, so that the counts
  // below cover just the two seeks that follow.
  reader.fail = true;
  reader.seeks = 0;
  ErrorOr<uint64_t> same = reader.seek(0, 1);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same.value(), 7u);
  EXPECT_EQ(reader.seeks, 0);
  // 3 differs from the current 7, so do_seek is called once and fails, and the position must still
  // be 7 afterwards.
  EXPECT_FALSE(reader.seek(3, 0).has_value());
  EXPECT_EQ(reader.seeks, 1);
  EXPECT_EQ(reader.position, 7);
}

TEST(StringReaderTest, ReadsUpToTheEndThenZero) {
  const char data[] = "01234567";
  // The length 8 leaves out the array's terminating zero, which would otherwise be read as a ninth
  // byte.
  StringReader reader(data, 8);
  ASSERT_EQ(reader.seek(6, 0).value(), 6u);
  uint8_t buffer[10];
  // Two bytes remain after position 6, so a request for 10 is answered with a short count and not
  // an error. Callers learn of the end only from the following 0.
  ErrorOr<size_t> n = reader.read(buffer, 10);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n.value(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 2), "67");
  EXPECT_EQ(reader.position, 8);
  EXPECT_EQ(reader.read(buffer, 10).value(), 0u);

  // Reaching the end is not final: a seek back makes the same bytes readable again.
  ASSERT_TRUE(reader.seek(0, 0).has_value());
  EXPECT_EQ(read_all(reader), "01234567");
}

TEST(StringReaderTest, WithDataOwnsItsCopyAndBufferReaderHoldsTheBuffer) {
  std::unique_ptr<StringReaderWithData> owned;
  {
    std::string source = "payload bytes";
    // The source string is gone after the closing brace, so the reads below can succeed only from
    // bytes the reader itself owns.
    owned = std::make_unique<StringReaderWithData>(std::move(source));
  }
  EXPECT_EQ(owned->length(), 13u);
  // "payload " is 8 bytes long, so reading resumes at "bytes".
  ASSERT_TRUE(owned->seek(8, 0).has_value());
  EXPECT_EQ(read_all(*owned), "bytes");
  ASSERT_TRUE(owned->seek(0, 0).has_value());
  EXPECT_EQ(read_all(*owned), "payload bytes");

  // The arguments are the buffer capacity, the most free buffers to keep (0 for no limit) and the
  // head room in front of the payload.
  VirelBufferPool pool(16, 0, 1);
  {
    VirelBufferPtr buffer = pool.acquire();
    std::memcpy(buffer->content_begin(), "xyz", 3);
    buffer->length = 3;
    // The reader takes over the buffer, and the pool gets it back only when the reader is
    // destroyed at the end of this block.
    VirelBufferReader reader(std::move(buffer));
    EXPECT_EQ(pool.pool->free_count(), 0u); // lent out while the reader lives
    EXPECT_EQ(read_all(reader), "xyz");
  }
  EXPECT_EQ(pool.pool->free_count(), 1u);
}

// A writer that records what its base operations call.
class RecordingWriter : public Writer {
public:
  // Counts every call, also one that is told to fail; in that case no bytes are kept.
  [[nodiscard]] std::error_code do_write(const uint8_t* data, uint64_t count) override {
    ++writes;
    if (write_result) return write_result;
    bytes.append(reinterpret_cast<const char*>(data), count);
    return {};
  }
  // Notes the status handed in but leaves it unchanged. While retries_left is above 0 each call
  // uses one up and asks for another round, and finish_result is returned whether or not a retry
  // is asked for.
  [[nodiscard]] std::error_code finish(std::error_code& status, bool& retry) override {
    ++finishes;
    seen_status = status;
    if (retries_left > 0) {
      --retries_left;
      retry = true;
    }
    return finish_result;
  }
  [[nodiscard]] std::error_code close() override {
    ++closes;
    return close_result;
  }

  std::string bytes;
  int writes = 0, finishes = 0, closes = 0, retries_left = 0;
  // Default error codes mean success, so a fresh writer fails nowhere until a test sets one of the
  // results.
  std::error_code write_result, finish_result, close_result, seen_status;
};

TEST(WriterTest, StateMachineTable) {
  const std::error_code none;
  const std::error_code write_failure = make_error_code(VR_WRITE_FAILURE);
  const std::error_code upload_error = make_error_code(VR_UPLOAD_ERROR);
  const std::error_code canceled = make_error_code(VR_CANCELED);
  const std::error_code internal = make_error_code(VR_INTERNAL_ERROR);
  struct Case {
    const char* name;
    std::vector<char> steps; // a: append, c: complete, x: cancel
    std::error_code write_result, finish_result, close_result;
    int retries;
    std::error_code final_error;
    bool finished;
    // Expected numbers of do_write, finish and close calls.
    int writes, finishes, closes;
  };
  // In "first write failure stays" both appends reach do_write, complete still calls finish once,
  // and the upload error from finish does not replace the write failure. In the retry rows the
  // first complete leaves the writer unfinished with its error cleared, so the second calls finish
  // again. Cancel closes the writer without marking it finished, and an append after complete is
  // refused before do_write.
  const Case cases[] = {
      {"append then complete", {'a', 'c'}, none, none, none, 0, none, true, 1, 1, 0},
      {"complete twice calls finish once", {'c', 'c'}, none, none, none, 0, none, true, 0, 1, 0},
      {"append after complete", {'c', 'a'}, none, none, none, 0, internal, true, 0, 1, 0},
      {"failed finish is recorded", {'a', 'c'}, none, upload_error, none, 0, upload_error, true, 1, 1, 0},
      {"first write failure stays",
       {'a', 'a', 'c'},
       write_failure,
       upload_error,
       none,
       0,
       write_failure,
       true,
       2,
       1,
       0},
      {"cancel records canceled", {'a', 'x'}, none, none, none, 0, canceled, false, 1, 0, 1},
      {"cancel keeps close failure", {'x'}, none, none, upload_error, 0, upload_error, false, 0, 0, 1},
      {"cancel keeps first failure", {'a', 'x'}, write_failure, none, none, 0, write_failure, false, 1, 0, 1},
      {"cancel after complete does nothing", {'c', 'x'}, none, none, none, 0, none, true, 0, 1, 0},
      {"retry allows a second complete", {'c', 'c'}, none, none, none, 1, none, true, 0, 2, 0},
      {"retry resets the error", {'c', 'c'}, none, upload_error, none, 1, upload_error, true, 0, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter writer;
    writer.write_result = c.write_result;
    writer.finish_result = c.finish_result;
    writer.close_result = c.close_result;
    writer.retries_left = c.retries;
    // Each step's own result is what the writer records: the table checks
    // the recorded one.
    for (char step : c.steps) {
      if (step == 'a') static_cast<void>(writer.append("data", 4));
      if (step == 'c') static_cast<void>(writer.complete());
      if (step == 'x') writer.cancel();
    }
    EXPECT_EQ(writer.recorded_error(), c.final_error);
    EXPECT_EQ(writer.is_finished(), c.finished);
    EXPECT_EQ(writer.writes, c.writes);
    EXPECT_EQ(writer.finishes, c.finishes);
    EXPECT_EQ(writer.closes, c.closes);
  }
}

TEST(WriterTest, CompleteHandsTheRecordedFailureToFinish) {
  RecordingWriter writer;
  writer.write_result = make_error_code(VR_WRITE_FAILURE);
  EXPECT_EQ(writer.append("x", 1), make_error_code(VR_WRITE_FAILURE));
  // From here do_write would succeed, so the errors returned below can only be the recorded one.
  writer.write_result = {};
  EXPECT_EQ(writer.append("y", 1), make_error_code(VR_WRITE_FAILURE)); // returns the recorded error
  EXPECT_EQ(writer.complete(), make_error_code(VR_WRITE_FAILURE));
  // finish must be told of the earlier failure through its status argument, because it is called
  // even when writes have failed.
  EXPECT_EQ(writer.seen_status, make_error_code(VR_WRITE_FAILURE));

  // A retry request returns the failure of that round and clears it.
  RecordingWriter retrying;
  retrying.retries_left = 1;
  retrying.finish_result = make_error_code(VR_ERROR_RETRY);
  EXPECT_EQ(retrying.complete(), make_error_code(VR_ERROR_RETRY));
  EXPECT_FALSE(retrying.is_finished());
  EXPECT_FALSE(retrying.recorded_error());
  // The one retry is used up, so this round sets no retry flag and its success ends the writer.
  retrying.finish_result = {};
  EXPECT_FALSE(retrying.complete());
  EXPECT_TRUE(retrying.is_finished());
}

TEST(WriterTest, StringWriterAppendsAndWriteTakesBufferContent) {
  std::string target = "head:";
  // Appends to the caller's string, so "head:" stays in front and target must outlive the writer.
  StringWriter writer(target);
  EXPECT_FALSE(writer.append("one", 3));
  VirelBufferPool pool(8, 0, 2);
  VirelBufferPtr buffer = pool.acquire();
  // Steps back into the head room, which is 2 bytes in this pool. The prefix of 1 moves the start
  // of the content to the '-', and length counts prefix and payload together: 1 + 3 = 4.
  std::memcpy(buffer->payload_begin() - 1, "-two", 4); // one byte of prefix
  buffer->prefix = 1;
  buffer->length = 4;
  EXPECT_FALSE(writer.write(buffer));
  EXPECT_FALSE(writer.complete());
  EXPECT_EQ(target, "head:one-two");
}

TEST(VirelBufferPoolTest, CreatesZeroFilledBuffersAndReusesThemFirstInFirstOut) {
  VirelBufferPool pool(32, 0, 4);
  // acquire_unique leaves the return to the caller, so the test can fix the order in which the two
  // buffers go back.
  auto a = pool.pool->acquire_unique();
  auto b = pool.pool->acquire_unique();
  ASSERT_NE(a.get(), b.get());
  for (auto* buffer : {a.get(), b.get()}) {
    EXPECT_EQ(buffer->head_room, 4u);
    EXPECT_EQ(buffer->capacity, 32u);
    EXPECT_EQ(buffer->prefix, 0u);
    EXPECT_EQ(buffer->length, 0u);
    EXPECT_EQ(buffer->fill_size(), 32u);
    // 36 is the head room of 4 plus the capacity of 32; both parts start as zeros.
    for (uint64_t i = 0; i < 36; ++i) EXPECT_EQ(buffer->data[i], 0) << i;
  }
  a->data[10] = 0x5a;
  a->prefix = 2;
  a->length = 9;
  // Addresses are noted before the moves below empty a and b.
  VirelBuffer* first = a.get();
  VirelBuffer* second = b.get();
  pool.pool->release(std::move(a));
  pool.pool->release(std::move(b));
  // Only prefix and length are reset on reuse, so whoever takes a recycled buffer must not expect
  // zeros in it.
  auto again = pool.pool->acquire_unique();
  EXPECT_EQ(again.get(), first); // the earliest given back comes out first
  EXPECT_EQ(again->prefix, 0u);
  EXPECT_EQ(again->length, 0u);
  EXPECT_EQ(again->data[10], 0x5a); // recycling keeps the bytes
  EXPECT_EQ(pool.pool->acquire_unique().get(), second);
}

TEST(VirelBufferPoolTest, KeepsAtMostMaxPooled) {
  // Three buffers are out at once but at most two are kept, so one of those given back is not
  // pooled.
  VirelBufferPool pool(8, 2, 0);
  { VirelBufferPtr one = pool.acquire(), two = pool.acquire(), three = pool.acquire(); }
  EXPECT_EQ(pool.pool->free_count(), 2u);

  VirelBufferPool unlimited(8, 0, 0);
  {
    // Holding all five together forces five separate buffers; taken and dropped in turn, they
    // could be one buffer reused.
    std::vector<VirelBufferPtr> held;
    for (int i = 0; i < 5; ++i) held.push_back(unlimited.acquire());
  }
  EXPECT_EQ(unlimited.pool->free_count(), 5u);
}

TEST(VirelBufferPoolTest, BufferOutlivingItsPoolHolderStillReturnsHome) {
  VirelBufferPtr survivor;
  // Watches the pool without keeping it alive, so it expires exactly when the last owner lets go.
  std::weak_ptr<VirelBufferGenericPool> pool_alive;
  {
    VirelBufferPool pool(8, 0, 0);
    pool_alive = pool.pool;
    survivor = pool.acquire();
  }
  EXPECT_FALSE(pool_alive.expired()); // the lent buffer holds the pool
  survivor.reset();
  EXPECT_TRUE(pool_alive.expired()); // given back, and the pool went with its free list
}

TEST(VirelBufferPoolTest, ManyThreadsShareOnePool) {
  VirelBufferPool pool(64, 0, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&pool] {
      for (int i = 0; i < 1000; ++i) {
        VirelBufferPtr a = pool.acquire();
        VirelBufferPtr b = pool.acquire();
        // Writing to both buffers makes it a data race, visible to a race detector, if two threads
        // were ever handed the same one.
        a->length = b->length = 1;
      }
    });
  }
  // The counts below hold only once all threads have ended and their buffers are back.
  for (auto& t : threads) t.join();
  // Never more buffers than were in use at once.
  EXPECT_LE(pool.pool->free_count(), 16u);
  // Each thread holds two buffers at a time, which gives the lower bound of 2; eight threads with
  // two each give the upper bound of 16.
  EXPECT_GE(pool.pool->free_count(), 2u);
}

} // namespace
} // namespace virel
