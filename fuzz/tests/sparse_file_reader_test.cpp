// The VHDX target's sparse form: a file encoded reads back byte for byte,
// and decoding keeps to the file's length whatever the runs say.

#include "fuzz/sparse_file_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace virel::fuzz {
namespace {

// Stops at the end or at an error alike. An error therefore shows as text that is too short when
// the caller compares it.
std::string read_all(SparseFileReader& reader, size_t chunk) {
  std::string out;
  std::vector<uint8_t> buffer(chunk);
  for (;;) {
    auto n = reader.read(buffer.data(), buffer.size());
    if (!n.has_value() || n.value() == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), n.value());
  }
}

std::string le(uint64_t value, int width) {
  std::string out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}

// The count field has two bytes, so bytes must stay under 65536 or the count would wrap.
std::string run(uint64_t offset, const std::string& bytes) { return le(offset, 8) + le(bytes.size(), 2) + bytes; }

TEST(SparseFileReaderTest, AnEncodedFileReadsBackWhole) {
  std::string long_run(70000, 'x');
  // The byte is zero where i is a multiple of 1792, so lone zeros fall inside the data. The first
  // byte is one of them, so the encoder starts at 1 and splits the rest into 65535 and 4464 bytes.
  for (size_t i = 0; i < long_run.size(); i += 7) long_run[i] = static_cast<char>(i);
  const struct {
    const char* what;
    std::string file;
    size_t max_encoded; // the length, the runs' offsets and counts, their bytes
  } cases[] = {
      {"empty", "", 8},
      {"zeros only", std::string(5000, '\0'), 8},
      {"data at both ends", "head" + std::string(3 << 20, '\0') + "tail", 8 + 2 * 14},
      {"short gaps inside a run", "a" + std::string(15, '\0') + "b" + std::string(16, '\0') + "c", 8 + 2 * 10 + 18},
      {"a run longer than one count", long_run, 8 + 2 * 10 + 70000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string encoded = SparseFileReader::encode(c.file);
    // The limit checks how runs are split: 15 zeros stay inside a run, 16 end it, so "short gaps"
    // allows two headers and 17 + 1 bytes.
    EXPECT_LE(encoded.size(), c.max_encoded);
    SparseFileReader reader(encoded);
    EXPECT_EQ(reader.length(), c.file.size());
    for (size_t chunk : {size_t{1000}, size_t{65536}}) {
      // Both chunk sizes use the same reader, which the pass before left at the end.
      ASSERT_TRUE(reader.seek(0, 0).has_value());
      // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes.
      EXPECT_TRUE(read_all(reader, chunk) == c.file) << "chunk " << chunk;
    }
  }
}

TEST(SparseFileReaderTest, RunsAreCutToTheFileAndLaterOnesWin) {
  const struct {
    const char* what;
    std::string input;
    std::string file;
  } cases[] = {
      {"no length", "abc", ""},
      {"a later run over an earlier one", le(8, 8) + run(0, "abcdefgh") + run(2, "XY"), "abXYefgh"},
      {"a later run across two", le(8, 8) + run(0, "ab") + run(4, "ef") + run(1, "XYZWV"),
       std::string("aXYZWV\0\0", 8)},
      {"a run past the end", le(4, 8) + run(2, "abcdef"), std::string("\0\0ab", 4)},
      {"a run beyond the end", le(4, 8) + run(9, "abc"), std::string(4, '\0')},
      {"a truncated last run", le(6, 8) + le(1, 8) + le(100, 2) + "ab", std::string("\0ab\0\0\0", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SparseFileReader reader(c.input);
    // Chunks of 3 make reads start inside runs and cross them: in the first overlay case the read
    // at 3 takes "Y" from the run at 2 and "ef" from the one at 4.
    EXPECT_EQ(read_all(reader, 3), c.file);
  }
}

} // namespace
} // namespace virel::fuzz
