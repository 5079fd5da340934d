// The general stream adapters: concatenation, windows, file readers, fill
// and buffer writers, consume, and the zstd decompressor (checked against
// the zstd tool).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/tests/log_capture.h"
#include "common/tests/test_files.h"
#include "storage/buffer_writer.h"
#include "storage/concatenated_stream.h"
#include "storage/file_reader.h"
#include "storage/fixed_char_reader.h"
#include "storage/restricted_reader.h"
#include "storage/string_reader.h"
#include "storage/writer.h"
#include "storage/zstd_decompressor.h"

namespace virel {
namespace {

using testing::read_file;
using testing::run_tool;
using testing::seeded_bytes;
using testing::TempFolder;
using testing::write_file;

// Asks for piece bytes at a time until a read gives 0 and returns everything joined. A failed read
// marks the test as failed and returns what was collected so far, so the caller's comparison still
// runs.
std::string read_all(Reader& reader, size_t piece) {
  std::string out;
  std::vector<uint8_t> buffer(piece);
  for (;;) {
    ErrorOr<size_t> n = reader.read(buffer.data(), piece);
    // EXPECT, because ASSERT needs a function that returns void. The text after << is evaluated
    // only on failure, so error() is not asked of a good result.
    EXPECT_TRUE(n.has_value()) << n.error().message();
    if (!n.has_value() || n.value() == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), n.value());
  }
}

// Counts calls and can end early (its length claims more than it holds).
class CountingReader : public KnownSizeSeekableReader {
public:
  // claimed is what length() reports, whatever data holds: "cd" with 5 promises three bytes that
  // never come.
  CountingReader(std::string data, uint64_t claimed) : data_(std::move(data)), claimed_(claimed) {}
  ErrorOr<size_t> do_read(uint8_t* buffer, uint64_t count) override {
    ++reads;
    const uint64_t at = static_cast<uint64_t>(position);
    // Gives 0 at the end of the real data even when claimed_ is larger. It also keeps the
    // subtraction below from wrapping when at lies beyond the data.
    if (at >= data_.size()) return size_t{0};
    const uint64_t n = std::min<uint64_t>(count, data_.size() - at);
    std::memcpy(buffer, data_.data() + at, n);
    return static_cast<size_t>(n);
  }
  ErrorOr<uint64_t> do_seek(int64_t target) override { return static_cast<uint64_t>(target); }
  uint64_t length() override { return claimed_; }
  // Goes up on each do_read call, including those that give 0 bytes, so a test can tell whether a
  // read reached this reader at all.
  int reads = 0;

private:
  std::string data_;
  uint64_t claimed_;
};

std::unique_ptr<StringReaderWithData> text_reader(std::string text) {
  return std::make_unique<StringReaderWithData>(std::move(text));
}

TEST(ConcatenatedStreamTest, ReadsPartsBackToBackAndSkipsEmptyOnes) {
  ConcatenatedStream empty;
  uint8_t buffer[16];
  EXPECT_EQ(empty.length(), 0u);
  EXPECT_EQ(empty.read(buffer, 16).value(), 0u);

  ConcatenatedStream stream;
  stream.append(text_reader("abc"));
  stream.append(text_reader(""));
  // The fill is the character '0', not a zero byte, so the padding shows up as "0000" in the
  // expected text.
  FixedCharReader padding('0', 4);
  stream.append_unowned(padding);
  stream.append(text_reader("xy"));
  // 3 + 0 + 4 + 2 bytes; the empty part adds nothing.
  EXPECT_EQ(stream.length(), 9u);
  EXPECT_EQ(stream.size(), std::optional<uint64_t>(9));
  // Pieces of 2 and 4 straddle the seams between parts, 9 takes exactly the whole, and 64 asks for
  // more than there is.
  for (size_t piece : {1, 2, 4, 9, 64}) {
    SCOPED_TRACE(piece);
    // The previous round left the stream at its end, so each piece size needs the rewind.
    ASSERT_TRUE(stream.seek(0, 0).has_value());
    EXPECT_EQ(read_all(stream, piece), "abc0000xy");
  }
}

TEST(ConcatenatedStreamTest, SeeksIntoPartsAndPastTheEnd) {
  ConcatenatedStream stream;
  stream.append(text_reader("abc"));
  stream.append(text_reader(""));
  stream.append(text_reader("defg"));
  struct Case {
    int64_t offset;
    std::string rest;
  };
  // The last part starts at offset 3, directly behind the empty one, so 3 must land on "d" and 5
  // two bytes further on "f". An offset past the end (50) reads as empty, and a negative one (-3)
  // lands at 0.
  const Case cases[] = {{0, "abcdefg"}, {2, "cdefg"}, {3, "defg"}, {5, "fg"}, {7, ""}, {50, ""}, {-3, "abcdefg"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    ASSERT_TRUE(stream.seek(c.offset, 0).has_value());
    EXPECT_EQ(read_all(stream, 2), c.rest);
  }
  // After the end, seeking back to 0 rewinds the first part; later parts
  // are rewound when the read reaches them.
  ASSERT_EQ(stream.seek(0, 2).value(), 7u);
  // Offset 1 lies in the first part, which was read to its end before. What remains is "bc" from
  // it and all of "defg", so both parts must start afresh.
  ASSERT_EQ(stream.seek(1, 0).value(), 1u);
  EXPECT_EQ(read_all(stream, 3), "bcdefg");
}

TEST(ConcatenatedStreamTest, PartEndingBeforeItsLengthFailsTheRead) {
  ConcatenatedStream stream;
  stream.append(text_reader("ab"));
  // Claims five bytes but holds two, so the part runs dry while three are still owed.
  stream.append(std::make_unique<CountingReader>("cd", 5));
  std::vector<uint8_t> buffer(16);
  // One request covers both parts: "ab" and "cd" can be had, then the second part gives 0 too
  // early. The result is an error, not a short count of 4.
  ErrorOr<size_t> result = stream.read(buffer.data(), 16);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), make_error_code(VR_INTERNAL_ERROR));
  // A failed read leaves the position where it was, although some bytes had already been fetched.
  EXPECT_EQ(stream.position, 0);
}

TEST(RestrictedReaderTest, WindowsOfAnInnerReader) {
  const std::string data = "0123456789";
  struct Case {
    uint64_t offset;
    std::optional<uint64_t> size;
    uint64_t length;
    std::string content;
  };
  // Without a size the window runs to the inner end: offset 3 of 10 leaves 7. With one, the
  // smaller of the size and the rest counts: offset 8 with size 5 gives 2. An offset equal to the
  // inner length is allowed and makes an empty window.
  const Case cases[] = {
      {0, std::nullopt, 10, "0123456789"},
      {3, std::nullopt, 7, "3456789"},
      {3, 4, 4, "3456"},
      {8, 5, 2, "89"}, // the window is larger than what the inner reader holds
      {10, std::nullopt, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    // create() takes over the inner reader, so each window gets a reader of its own.
    auto known = KnownSizeRestrictedReader::create(text_reader(data), c.offset, c.size);
    ASSERT_TRUE(known.has_value());
    EXPECT_EQ(known.value()->length(), c.length);
    EXPECT_EQ(read_all(*known.value(), 3), c.content);

    auto plain = RestrictedReader::create(text_reader(data), c.offset, c.size);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain.value()->size(), std::optional<uint64_t>(c.length));
    EXPECT_EQ(read_all(*plain.value(), 4), c.content);
  }
}

TEST(RestrictedReaderTest, ReadAtWindowEndDoesNotCallTheInnerReaderAndSeeksStopAtTheEnd) {
  auto inner = std::make_unique<CountingReader>("0123456789", 10);
  // Taken before the move below, since inner is null afterwards. The counter is read through this
  // pointer while window is alive.
  CountingReader* counting = inner.get();
  auto window = RestrictedReader::create(std::move(inner), 2, 3);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(read_all(*window.value(), 8), "234");
  // Taken after read_all, whose final read already hit the end of the window; the next read must
  // not add to it.
  const int reads = counting->reads;
  uint8_t buffer[4];
  EXPECT_EQ(window.value()->read(buffer, 4).value(), 0u);
  EXPECT_EQ(counting->reads, reads);
  // Offsets count from the window's start and stop at its length: 100 becomes 3. Offset 1 below is
  // therefore byte 3 of the inner data, which leaves "34".
  EXPECT_EQ(window.value()->seek(100, 0).value(), 3u);
  ASSERT_EQ(window.value()->seek(1, 0).value(), 1u);
  EXPECT_EQ(read_all(*window.value(), 8), "34");
}

TEST(RestrictedReaderTest, CreateFailsWhenTheInnerReaderCannotReachTheOffset) {
  // Has to exist before the failing call, as it collects what is logged during its lifetime.
  testing::LogCapture log;
  auto result = KnownSizeRestrictedReader::create(text_reader("abc"), 5, std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), make_error_code(VR_INTERNAL_ERROR));
  // 5 is the offset asked for, 3 is how far the inner reader got.
  EXPECT_NE(log.text().find("attempted to restrict reader to size 5, got 3"), std::string::npos);
}

TEST(FixedCharReaderTest, FillsUpToItsLengthOrForever) {
  FixedCharReader five('z', 5);
  uint8_t buffer[8];
  EXPECT_EQ(five.read(buffer, 8).value(), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "zzzzz");
  EXPECT_EQ(five.read(buffer, 8).value(), 0u);

  // The first 0 is the fill byte, the second the length, and a length of 0 means no end. size()
  // then reports 0 although every read is filled, so 0 must not be taken for an empty reader here.
  FixedCharReader endless(0, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(endless.read(buffer, 8).value(), 8u);
  EXPECT_EQ(endless.size(), std::optional<uint64_t>(0));
}

TEST(BufferWriterTest, RefusesWritesPastItsCapacity) {
  uint8_t memory[10];
  BufferWriter writer(memory, 10);
  // append gives an error code, so false means success. 6 + 4 bytes fill the memory to the last
  // byte, which is still allowed.
  EXPECT_FALSE(writer.append("abcdef", 6));
  EXPECT_FALSE(writer.append("ghij", 4));
  EXPECT_EQ(writer.do_write(reinterpret_cast<const uint8_t*>("k"), 1), make_error_code(VR_WRITE_FAILURE));
  // The refused byte is neither counted nor stored.
  EXPECT_EQ(writer.written(), 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(memory), 10), "abcdefghij");
}

// Records the size of every write it gets.
class SizeRecordingWriter : public StringWriter {
public:
  using StringWriter::StringWriter;
  [[nodiscard]] std::error_code do_write(const uint8_t* data, uint64_t count) override {
    // Recorded before the write is passed on, so writes of 0 bytes show up as well.
    sizes.push_back(count);
    return StringWriter::do_write(data, count);
  }
  std::vector<uint64_t> sizes;
};

TEST(ConsumeTest, CopiesInPiecesUpToTheLimit) {
  const std::string data = seeded_bytes(8192, 1);
  {
    StringReader reader(data.data(), data.size());
    SizeRecordingWriter writer;
    ErrorOr<uint64_t> copied = writer.consume(reader);
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(copied.value(), 8192u);
    // 8192 bytes are two full pieces. The source's end is only noticed by a third read, whose 0
    // bytes are also handed to the writer.
    EXPECT_EQ(writer.sizes, (std::vector<uint64_t>{4096, 4096, 0}));
    EXPECT_EQ(writer.str(), data);
  }
  struct Case {
    uint64_t limit;
    std::vector<uint64_t> writes;
  };
  // The last piece is cut to what the limit leaves: 5000 is 4096 + 904. A limit that is reached
  // ends the copy without the closing empty write, and a limit of 0 writes nothing. With 9000 the
  // source ends first, so the 0 appears again.
  for (const Case& c : {Case{0, {}}, Case{100, {100}}, Case{5000, {4096, 904}}, Case{9000, {4096, 4096, 0}}}) {
    SCOPED_TRACE(c.limit);
    StringReader reader(data.data(), data.size());
    SizeRecordingWriter writer;
    ErrorOr<uint64_t> copied = writer.consume(reader, c.limit);
    ASSERT_TRUE(copied.has_value());
    // The result is the number of bytes copied, not the limit: 9000 still gives 8192.
    EXPECT_EQ(copied.value(), std::min<uint64_t>(c.limit, 8192));
    EXPECT_EQ(writer.sizes, c.writes);
    EXPECT_EQ(writer.str(), data.substr(0, copied.value()));
  }
}

TEST(ConsumeTest, ReportsAFinishedWriter) {
  testing::LogCapture log;
  StringReader reader("abc", 3);
  StringWriter writer;
  // Once complete() has succeeded the writer takes no more data, which is what makes consume fail.
  ASSERT_FALSE(writer.complete());
  ErrorOr<uint64_t> copied = writer.consume(reader);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error(), make_error_code(VR_INTERNAL_ERROR));
  EXPECT_NE(log.text().find("consume failed to write data to writer: VR_INTERNAL_ERROR"), std::string::npos);
}

TEST(FileReaderTest, ReadsSeeksAndReportsTheFile) {
  TempFolder folder;
  const std::string data = seeded_bytes(10000, 7);
  write_file(folder / "object.data", data);
  ::utimensat(AT_FDCWD, (folder / "object.data").c_str(),
              std::array<timespec, 2>{timespec{1600000000, 0}, timespec{1600000123, 0}}.data(), 0);

  ErrorOr<FileReader> reader = FileReader::create(folder / "object.data");
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->length(), 10000u);
  EXPECT_EQ(read_all(reader.value(), 4096), data);
  uint8_t buffer[16];
  EXPECT_EQ(reader->read(buffer, 16).value(), 0u); // the end is 0 bytes, not an error
  // Whence 2 counts from the end: 10000 - 16 = 9984.
  ASSERT_EQ(reader->seek(-16, 2).value(), 9984u);
  // 16 bytes in pieces of 7 are 7, 7 and 2, so the last piece is a short read.
  EXPECT_EQ(read_all(reader.value(), 7), data.substr(9984));

  ErrorOr<TimestampedFileReader> stamped = TimestampedFileReader::create(folder / "object.data");
  ASSERT_TRUE(stamped.has_value());
  // The second time given to utimensat is the modification time; the first, 1600000000, is the
  // access time and must not be reported.
  EXPECT_EQ(stamped->timestamp(), std::optional<int64_t>(1600000123));
  EXPECT_EQ(stamped->size(), std::optional<uint64_t>(10000));
  ASSERT_EQ(stamped->seek(5000, 0).value(), 5000u);
  EXPECT_EQ(read_all(stamped.value(), 999), data.substr(5000));
}

TEST(FileReaderTest, OpenFailures) {
  TempFolder folder;
  ErrorOr<FileReader> missing = FileReader::create(folder / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory); // the size query's error

  if (::geteuid() != 0) { // root reads anything
    write_file(folder / "locked", "secret");
    ::chmod((folder / "locked").c_str(), 0);
    // Mode 0 does not stop the size query, which needs no permission on the file itself. The open
    // is what fails, hence a different error from the missing file.
    ErrorOr<FileReader> locked = FileReader::create(folder / "locked");
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error(), make_error_code(VR_OPEN_FAILURE));
  }
}

// ---- ZStdDecompressor ----

class ZstdFixture : public ::testing::Test {
protected:
  // Compresses each input into its own file with the zstd tool, joins them
  // with cat and returns the joined file and `zstd -dc`'s answer.
  std::pair<std::filesystem::path, std::string> joined_frames(const std::vector<std::string>& inputs,
                                                              const std::vector<std::string>& options) {
    std::string names;
    for (size_t i = 0; i < inputs.size(); ++i) {
      const std::filesystem::path plain = folder_ / ("input" + std::to_string(i));
      write_file(plain, inputs[i]);
      // Options are used in turn and start over when there are fewer than inputs: with two, input
      // 2 gets the first again. -f lets the tool overwrite an existing output.
      run_tool("zstd -q -f " + options[i % options.size()] + " -o " + plain.string() + ".zst " + plain.string());
      names += " " + plain.string() + ".zst";
    }
    const std::filesystem::path joined = folder_ / "joined.zst";
    // Zstd frames may simply follow one another; the joined file decompresses to the inputs joined
    // in the same order.
    run_tool("cat" + names + " > " + joined.string());
    return {joined, run_tool("zstd -dc " + joined.string())};
  }

  std::shared_ptr<Reader> open(const std::filesystem::path& path) {
    ErrorOr<FileReader> reader = FileReader::create(path);
    EXPECT_TRUE(reader.has_value());
    return std::make_shared<FileReader>(std::move(reader).value());
  }

  // The framework builds a new fixture for each test, so file names do not clash between tests.
  // The inputN.zst files stay in it for tests that need a single frame.
  TempFolder folder_;
};

TEST_F(ZstdFixture, SeveralFramesEqualTheToolInAnyPieceSize) {
  const std::vector<std::string> inputs = {
      seeded_bytes(300000, 1, 4), // compresses well
      seeded_bytes(1, 2),         //
      seeded_bytes(1500000, 3),   // incompressible: its frame spans input buffers
      std::string(),              // an empty frame
      seeded_bytes(70000, 4, 16),
  };
  auto [joined, expected] = joined_frames(inputs, {"-3", "-19 --no-check", "-1 -C", "-3", "--long=20 -9"});
  std::string concatenated;
  for (const std::string& input : inputs) concatenated += input;
  // Checks the tool's answer against the inputs first, so a mismatch below points at the
  // decompressor.
  ASSERT_EQ(expected, concatenated);
  for (size_t piece : {size_t{1}, size_t{4104}}) {
    SCOPED_TRACE(piece);
    ZStdDecompressor decompressor(open(joined));
    EXPECT_EQ(read_all(decompressor, piece), expected);
    // The empty frame counts too, although it adds no output.
    EXPECT_EQ(decompressor.frames_completed(), inputs.size());
    EXPECT_TRUE(decompressor.at_frame_end());
    uint8_t more[8];
    EXPECT_EQ(decompressor.read(more, 8).value(), 0u);
  }
}

TEST_F(ZstdFixture, StopAtFrameEndShowsEveryBoundary) {
  const std::vector<std::string> inputs = {seeded_bytes(4104, 5, 8), seeded_bytes(9000, 6), std::string(),
                                           seeded_bytes(20, 7), seeded_bytes(8208, 8, 3)};
  // Two options for five inputs, so frames with and without a checksum alternate.
  auto [joined, expected] = joined_frames(inputs, {"-3", "-3 --no-check"});
  // Where the non-empty frames end, counted in output bytes.
  std::vector<uint64_t> ends;
  uint64_t total = 0;
  for (const std::string& input : inputs) {
    total += input.size();
    // The ends are 4104, 13104, 13124 and 21332. The empty frame also ends at 13104, but no read
    // returns bytes for it, so it gets no entry.
    if (!input.empty()) ends.push_back(total);
  }
  for (size_t piece : {size_t{1}, size_t{20}, size_t{4104}}) {
    SCOPED_TRACE(piece);
    ZStdDecompressor decompressor(open(joined), ZStdDecompressor::FrameMode::stop_at_frame_end);
    std::string out;
    std::vector<uint64_t> seen;
    std::vector<uint8_t> buffer(piece);
    for (;;) {
      ErrorOr<size_t> n = decompressor.read(buffer.data(), piece);
      ASSERT_TRUE(n.has_value());
      // 0 still means the end of the whole stream. The empty frame in the middle must not show up
      // as such a read, or the last two frames would be lost.
      if (n.value() == 0) break;
      out.append(reinterpret_cast<char*>(buffer.data()), n.value());
      // Works only if no read runs across a frame's end. With pieces of 4104 the 9000-byte frame
      // must come as 4104, 4104 and 792, not filled up from the next frame.
      if (decompressor.at_frame_end()) seen.push_back(out.size());
    }
    EXPECT_EQ(out, expected);
    EXPECT_EQ(seen, ends);
    EXPECT_EQ(decompressor.frames_completed(), inputs.size());
  }
}

TEST_F(ZstdFixture, TruncatedFrameIsAFailure) {
  testing::LogCapture log;
  const std::string first = seeded_bytes(50000, 9, 8);
  auto [joined, expected] = joined_frames({first, seeded_bytes(200000, 10)}, {"-3"});
  const std::string whole = read_file(joined);
  // Its size is where the second frame starts in the joined file.
  const std::string first_frame = read_file(folder_ / "input0.zst");
  // Cuts inside the second frame's header, in its middle, and just before
  // its checksum ends; and one that leaves three bytes of a frame header.
  for (size_t cut : {first_frame.size() + 3, first_frame.size() + 2000, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    write_file(folder_ / "cut.zst", whole.substr(0, cut));
    for (size_t piece : {size_t{1}, size_t{4104}}) {
      ZStdDecompressor decompressor(open(folder_ / "cut.zst"));
      std::vector<uint8_t> buffer(piece);
      std::string out;
      // Stays at "no error" if the loop ends with a read of 0, so a truncation taken for a normal
      // end is caught by the check below.
      std::error_code failure;
      for (;;) {
        ErrorOr<size_t> n = decompressor.read(buffer.data(), piece);
        if (!n.has_value()) {
          failure = n.error();
          break;
        }
        if (n.value() == 0) break;
        out.append(reinterpret_cast<char*>(buffer.data()), n.value());
      }
      EXPECT_EQ(failure, make_error_code(VR_DECOMPRESSION_FAILURE)) << "piece " << piece;
      EXPECT_EQ(expected.compare(0, out.size(), out), 0); // what came out is right
      // A failing read reports none of its bytes (a short read would pass
      // for the end); byte by byte, the whole first frame comes out first.
      if (piece == 1) {
        // With pieces of 4104, twelve reads give 49248 bytes, and a failing thirteenth may take
        // the first frame's last 752 with it. That is why the bound is checked for single bytes
        // only.
        EXPECT_GE(out.size(), first.size());
      }
      uint8_t more[4];
      EXPECT_FALSE(decompressor.read(more, 4).has_value()); // and it stays failed
    }
  }
  EXPECT_NE(log.text().find("ZSTD decompression failed: "), std::string::npos);
}

TEST_F(ZstdFixture, EmptyStreamEndsCleanlyAndGarbageFails) {
  write_file(folder_ / "empty", "");
  ZStdDecompressor empty(open(folder_ / "empty"));
  uint8_t buffer[16];
  ErrorOr<size_t> n = empty.read(buffer, 16);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n.value(), 0u);
  // A file without any frame is a valid, empty stream; it is not treated as a truncated one.
  EXPECT_EQ(empty.frames_completed(), 0u);

  testing::LogCapture log;
  write_file(folder_ / "garbage", "this is not a zstd frame at all");
  ZStdDecompressor garbage(open(folder_ / "garbage"));
  ErrorOr<size_t> bad = garbage.read(buffer, 16);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), make_error_code(VR_DECOMPRESSION_FAILURE));
  // The part after the colon is the zstd library's own text for input that does not start like a
  // frame.
  EXPECT_NE(log.text().find("ZSTD decompression failed: Unknown frame descriptor"), std::string::npos);
}

TEST_F(ZstdFixture, InputOfExactlyOneBufferEndsAtTheFrameEnd) {
  auto [joined, expected] = joined_frames({seeded_bytes(100000, 11, 32)}, {"-3"});
  std::string stream = read_file(joined);
  // Pad with a skippable frame so the stream is exactly one input buffer.
  const uint32_t payload = static_cast<uint32_t>(ZStdDecompressor::kInputBufferSize - stream.size() - 8);
  // A skippable frame's head: four marker bytes, then the payload length with its lowest byte
  // first, so 0x0001F3A0 would be stored as A0 F3 01 00. These 8 bytes are already taken off
  // payload above.
  const uint8_t header[8] = {0x50,
                             0x2a,
                             0x4d,
                             0x18,
                             static_cast<uint8_t>(payload),
                             static_cast<uint8_t>(payload >> 8),
                             static_cast<uint8_t>(payload >> 16),
                             static_cast<uint8_t>(payload >> 24)};
  stream.append(reinterpret_cast<const char*>(header), 8);
  // A decoder passes over the payload, so its value does not matter.
  stream.append(payload, '\x55');
  ASSERT_EQ(stream.size(), ZStdDecompressor::kInputBufferSize);
  write_file(folder_ / "exact.zst", stream);
  EXPECT_EQ(run_tool("zstd -dc " + (folder_ / "exact.zst").string()), expected);

  ZStdDecompressor decompressor(open(folder_ / "exact.zst"));
  // The input buffer is used up exactly where the last frame ends. The next input read gives 0
  // bytes, which has to count as the end and not as a cut frame.
  EXPECT_EQ(read_all(decompressor, 65536), expected);
}

TEST_F(ZstdFixture, InnerReaderFailureIsPassedUp) {
  class FailingReader : public Reader {
  public:
    ErrorOr<size_t> read(uint8_t*, uint64_t) override { return VR_READ_FAILURE; }
  };
  ZStdDecompressor decompressor(std::make_shared<FailingReader>());
  uint8_t buffer[4];
  ErrorOr<size_t> n = decompressor.read(buffer, 4);
  ASSERT_FALSE(n.has_value());
  // The inner reader's own code comes through, not VR_DECOMPRESSION_FAILURE.
  EXPECT_EQ(n.error(), make_error_code(VR_READ_FAILURE));
}

} // namespace
} // namespace virel
