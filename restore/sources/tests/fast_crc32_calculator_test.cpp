// The file CRC-32 checked against Python's zlib.crc32, which shares no code
// with the calculator: whole files, the chunk values, the byte order of the
// result, and the ways a calculation gives up.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/tests/log_capture.h"
#include "platform/testing/disk_image_tools.h"
#include "platform/testing/temp_folder.h"
#include "restore/filters/testing/outside_encoder.h"
#include "restore/sources/fast_crc32_calculator.h"

namespace ImageRestoreLib {
namespace {

namespace fs = std::filesystem;
using filter_testing::random_bytes;
using filter_testing::write_file;
using platform::disk_testing::quoted;
using platform::disk_testing::run;

// zlib.crc32 of a file, or of the byte range [start, start + length).
uint32_t python_crc32(const fs::path& path, uint64_t start = 0, int64_t length = -1) {
  const std::string out = run(fmt::format(
      "python3 -c 'import sys, zlib; f = open(sys.argv[1], \"rb\"); f.seek({}); print(zlib.crc32(f.read({})))' {}",
      start, length, quoted(path)));
  return static_cast<uint32_t>(std::stoul(out));
}

uint32_t byte_swapped(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0xFF00) | ((value << 8) & 0xFF0000) | (value << 24);
}

TEST(FastCrc32Calculator, EqualsTheByteSwappedCrcOfPythonsZlib) {
  virel::testing::TempFolder folder;
  const fs::path empty = folder / "empty.bin";
  write_file(empty, "");
  const fs::path file = folder / "image.bin";
  const uint64_t size = 5 * FastCrc32Calculator::kChunkSize / 2;
  write_file(file, random_bytes(size, 25));

  std::vector<FastCrc32Calculator::ProgressInfo> seen;
  std::vector<uint32_t> chunks;
  const auto result = FastCrc32Calculator::calculate(
      file.string(),
      [&](const FastCrc32Calculator::ProgressInfo& info) {
        seen.push_back(info);
        return true;
      },
      FastCrc32Calculator::kChunkSize, [&](uint32_t chunk) { chunks.push_back(chunk); });
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.crc, byte_swapped(python_crc32(file)));

  // Three chunks, the last one half a chunk, each checksummed on its own.
  const uint64_t mib = FastCrc32Calculator::kChunkSize;
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], python_crc32(file, 0, mib));
  EXPECT_EQ(chunks[1], python_crc32(file, mib, mib));
  EXPECT_EQ(chunks[2], python_crc32(file, 2 * mib, mib / 2));
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0].processed_bytes, mib);
  EXPECT_EQ(seen[1].processed_bytes, 2 * mib);
  EXPECT_EQ(seen.back().processed_bytes, size);
  for (const auto& info : seen) EXPECT_EQ(info.total_bytes, size);

  // The short form, with chunks of 1 MiB, agrees.
  EXPECT_EQ(FastCrc32Calculator::calculate(file.string(), {}).crc, result.crc);

  const auto nothing = FastCrc32Calculator::calculate(empty.string(), {});
  EXPECT_TRUE(nothing.ok);
  EXPECT_EQ(nothing.crc, 0u);
  EXPECT_EQ(python_crc32(empty), 0u);
}

TEST(FastCrc32Calculator, GivesUpWithoutAValueOnCancelMissingFileAndReadFailure) {
  virel::testing::TempFolder folder;
  const fs::path file = folder / "image.bin";
  write_file(file, random_bytes(5 * FastCrc32Calculator::kChunkSize / 2, 7));
  virel::testing::LogCapture log;

  int calls = 0;
  const auto canceled = FastCrc32Calculator::calculate(file.string(), [&](const FastCrc32Calculator::ProgressInfo&) {
    ++calls;
    return false;
  });
  EXPECT_FALSE(canceled.ok);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(log.count("Calculation of CRC32 hash for file " + file.string() + " has been canceled"), 1u);

  const auto missing = FastCrc32Calculator::calculate((folder / "absent.bin").string(), {});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(log.count("failed to calculate crc for " + (folder / "absent.bin").string() + " (unable to open)"), 1u);

  // A folder opens as a file here, but every read of it fails: that is a
  // read error, not an empty file whose CRC-32 is 0.
  const auto unreadable = FastCrc32Calculator::calculate(folder.string(), {});
  EXPECT_FALSE(unreadable.ok);
  EXPECT_EQ(log.count("FastCrc32 exception while reading volume data: "), 1u);
}

} // namespace
} // namespace ImageRestoreLib
