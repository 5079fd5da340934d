// AlignedReader: which inner reads a request turns into, and that whatever
// it reads equals pread(2) of the same file.

#include "storage/aligned_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/tests/log_capture.h"
#include "common/tests/test_files.h"
#include "platform/testing/fault_injecting_block_device.h"
#include "storage/device_reader.h"

namespace virel {
namespace {

using testing::seeded_bytes;
using testing::TempFolder;
using testing::write_file;

constexpr uint64_t kChunk = 131072;

// An in-memory device that records every read it is asked. It may report a
// size or none, and may fail its next read.
class RecordingDevice : public SeekableReader {
public:
  struct Read {
    uint64_t at;
    uint64_t count;
    uint64_t done;
  };

  RecordingDevice(std::string data, bool reports_size) : data_(std::move(data)), reports_size_(reports_size) {}

  std::optional<uint64_t> size() override {
    return reports_size_ ? std::optional<uint64_t>(data_.size()) : std::nullopt;
  }
  ErrorOr<uint64_t> do_seek(int64_t target) override { return static_cast<uint64_t>(target); }
  ErrorOr<size_t> do_read(uint8_t* buffer, uint64_t count) override {
    if (fail_next) {
      fail_next = false;
      return std::error_code(5, std::generic_category());
    }
    const auto at = static_cast<uint64_t>(position);
    const uint64_t n = at >= data_.size() ? 0 : std::min<uint64_t>(count, data_.size() - at);
    if (n > 0) std::memcpy(buffer, data_.data() + at, n);
    reads.push_back({at, count, n});
    return static_cast<size_t>(n);
  }

  std::vector<Read> reads;
  bool fail_next = false;

private:
  std::string data_;
  bool reports_size_;
};

class AlignedReaderTest : public ::testing::Test {
protected:
  void make(size_t length, bool reports_size, uint64_t alignment = 512) {
    data_ = seeded_bytes(length, 7);
    auto device = std::make_unique<RecordingDevice>(data_, reports_size);
    device_ = device.get();
    reader_ = std::make_unique<AlignedReader>(std::move(device), alignment);
  }
  // Reads len bytes at offset and checks them against the data.
  size_t read_at(uint64_t offset, size_t len) {
    EXPECT_TRUE(reader_->seek(static_cast<int64_t>(offset), 0).has_value());
    std::vector<uint8_t> buffer(len);
    ErrorOr<size_t> got = reader_->read(buffer.data(), len);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    if (!got.has_value()) return 0;
    EXPECT_EQ(std::memcmp(buffer.data(), data_.data() + offset, got.value()), 0) << "at " << offset;
    return got.value();
  }

  std::string data_;
  RecordingDevice* device_ = nullptr;
  std::unique_ptr<AlignedReader> reader_;
};

TEST_F(AlignedReaderTest, WholeChunksAtAnAlignedPositionGoStraightToTheDevice) {
  make(8 * kChunk, true);
  EXPECT_EQ(read_at(0, 10), 10u); // fills the cache with a chunk from 0
  ASSERT_EQ(device_->reads.size(), 1u);
  EXPECT_EQ(device_->reads[0].at, 0u);
  EXPECT_EQ(device_->reads[0].count, kChunk);

  EXPECT_EQ(read_at(2 * kChunk, 2 * kChunk), 2 * kChunk);
  ASSERT_EQ(device_->reads.size(), 2u);
  EXPECT_EQ(device_->reads[1].at, 2 * kChunk);
  EXPECT_EQ(device_->reads[1].count, 2 * kChunk);

  EXPECT_EQ(read_at(100, 50), 50u); // the cache still holds the first chunk
  EXPECT_EQ(device_->reads.size(), 2u);
}

TEST_F(AlignedReaderTest, BytesInsideASectorReadThatSectorOnce) {
  make(4 * kChunk, true);
  EXPECT_EQ(read_at(700, 4), 4u);
  ASSERT_EQ(device_->reads.size(), 1u);
  EXPECT_EQ(device_->reads[0].at, 512u);
  EXPECT_EQ(device_->reads[0].count, 512u);

  EXPECT_EQ(read_at(800, 8), 8u); // later bytes of the same sector
  EXPECT_EQ(device_->reads.size(), 1u);

  // Past the cached sector the rest comes as a read-ahead chunk.
  EXPECT_EQ(read_at(1020, 8), 8u);
  ASSERT_EQ(device_->reads.size(), 2u);
  EXPECT_EQ(device_->reads[1].at, 1024u);
  EXPECT_EQ(device_->reads[1].count, kChunk);
  EXPECT_EQ(read_at(1028, 5000), 5000u);
  EXPECT_EQ(device_->reads.size(), 2u);
}

TEST_F(AlignedReaderTest, KnownSizeShortensReadsToTheEnd) {
  make(3000, true);
  EXPECT_EQ(read_at(2990, 100), 10u);
  EXPECT_EQ(reader_->position, 3000);
  const size_t reads = device_->reads.size();
  std::vector<uint8_t> buffer(100);
  ErrorOr<size_t> got = reader_->read(buffer.data(), buffer.size());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got.value(), 0u);
  EXPECT_EQ(device_->reads.size(), reads); // nothing asked of the device at the end

  // The read-ahead asks only for what the size leaves, not a whole chunk.
  EXPECT_EQ(read_at(1024, 10), 10u);
  EXPECT_EQ(device_->reads.back().at, 1024u);
  EXPECT_EQ(device_->reads.back().count, 3000u - 1024u);
}

TEST_F(AlignedReaderTest, ADeviceEndingEarlyGivesOnlyWhatItDelivered) {
  make(3000, /*reports_size=*/false);
  EXPECT_EQ(read_at(2900, 500), 100u);
  ASSERT_GE(device_->reads.size(), 1u);
  EXPECT_EQ(device_->reads[0].at, 2560u);
  EXPECT_EQ(device_->reads[0].done, 440u);

  EXPECT_EQ(read_at(2999, 1), 1u);
  EXPECT_EQ(read_at(3000, 10), 0u);
  EXPECT_EQ(read_at(5000, 10), 0u);
  EXPECT_EQ(read_at(2000, 200000), 1000u); // a long read stops where the device does
}

TEST_F(AlignedReaderTest, InnerFailureIsLoggedAndReturned) {
  testing::LogCapture log;
  make(4096, true);
  device_->fail_next = true;
  ASSERT_TRUE(reader_->seek(100, 0).has_value());
  uint8_t buffer[10];
  ErrorOr<size_t> got = reader_->read(buffer, sizeof buffer);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), std::error_code(5, std::generic_category()));
  EXPECT_EQ(reader_->position, 100);
  EXPECT_NE(log.text().find("AlignedReader::internal_read(512) from position 0 failed: "), std::string::npos)
      << log.text();
  EXPECT_EQ(read_at(100, 10), 10u); // the next read works
}

// Random reads of an image file through the device reader stack equal
// pread(2) of the file, for the usual sector sizes and one larger than the
// cache. Every device access is whole sectors from a sector boundary,
// except at the end of the file.
TEST(AlignedReaderRandomReads, EqualPreadOfTheFile) {
  TempFolder folder;
  const std::string path = (folder / "disk.img").string();
  const size_t length = 3 * 1024 * 1024 + 777;
  write_file(path, seeded_bytes(length, 11));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  struct Case {
    uint32_t sector;
    uint64_t offset;
    std::optional<uint64_t> size;
  } cases[] = {
      {512, 0, std::nullopt},
      {4096, 0, std::nullopt},
      {4096, 12345, uint64_t{2 * 1024 * 1024}},
      {262144, 1000, std::nullopt},
  };
  for (const auto& c : cases) {
    auto layer = std::make_shared<platform::FaultInjectingBlockDeviceLayer>();
    layer->set_sector_size(c.sector);
    platform::set_block_device_layer(layer);
    ErrorOr<std::unique_ptr<RestrictedReader>> reader = create_device_reader(path, c.offset, c.size, {});
    platform::set_block_device_layer(nullptr);
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    const uint64_t window = c.size ? *c.size : length - c.offset;

    std::mt19937_64 random(c.sector + c.offset);
    std::vector<uint8_t> got(600 * 1024), want(600 * 1024);
    for (int i = 0; i < 400; ++i) {
      const uint64_t at = random() % (window + 1000); // some reads start past the end
      const uint64_t len = (i % 10 == 0) ? random() % got.size() : random() % 9000;
      ErrorOr<uint64_t> sought = (*reader)->seek(static_cast<int64_t>(at), 0);
      ASSERT_TRUE(sought.has_value());
      ErrorOr<size_t> n = (*reader)->read(got.data(), len);
      ASSERT_TRUE(n.has_value()) << n.error().message();

      const uint64_t from = std::min(at, window);
      const uint64_t expected = std::min<uint64_t>(len, window - from);
      const ssize_t pread_n = ::pread(fd, want.data(), expected, static_cast<off_t>(c.offset + from));
      ASSERT_EQ(static_cast<uint64_t>(pread_n), expected);
      ASSERT_EQ(n.value(), expected) << "sector " << c.sector << " at " << at << " len " << len;
      ASSERT_EQ(std::memcmp(got.data(), want.data(), expected), 0) << "sector " << c.sector << " at " << at;
    }
    // The read-ahead stops at the end of a range given by size, which need
    // not be a sector boundary.
    const uint64_t end = c.size ? c.offset + *c.size : length;
    for (const auto& read : layer->reads()) {
      EXPECT_EQ(read.offset % c.sector, 0u) << "sector " << c.sector;
      if (read.offset + read.count != end && read.offset + read.done < length) {
        EXPECT_EQ(read.count % c.sector, 0u) << "sector " << c.sector;
      }
    }
  }
  ::close(fd);
}

} // namespace
} // namespace virel
