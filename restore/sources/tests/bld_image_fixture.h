#pragma once
// Block-level images for the source tests: written by the testbed's
// independent writer (testbed/backup/bld_backup_writer.h) into a temporary
// share folder, with the plan as the restorers get it and the newest image
// to compare with; plus the range cases every source is read with, checked
// with cmp.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/iostreams/stream.hpp>
#include <gtest/gtest.h>

#include "plan/restore_plan.h"
#include "platform/testing/disk_image_tools.h"
#include "platform/testing/temp_folder.h"
#include "restore/sources/seekable_restore_plan_device.h"
#include "testbed/backup/backup_writer.h"
#include "testbed/backup/bld_backup_writer.h"

namespace ImageRestoreLib::source_testing {

namespace fs = std::filesystem;

struct BldImage {
  virel::testing::TempFolder folder{"dxq-bld-image-"};
  testbed::BldBackupResult backup;
  std::shared_ptr<RestorePlan> plan;
  fs::path expected;
  std::string image;

  fs::path file_of(const RestorePlanRevision& revision) const {
    for (const testbed::BldRevisionResult& r : backup.revisions)
      if (r.id == revision.id) return r.file;
    throw std::runtime_error("no file for revision " + std::to_string(revision.id));
  }
  uint64_t block_size() const { return backup.block_size; }
  // Where block k's stored bytes start and end in revision r's object.
  std::pair<int64_t, int64_t> stored_range(size_t r, uint64_t first, uint64_t last) const {
    const RestorePlanRevision& revision = plan->revisions.at(r);
    return {static_cast<int64_t>(revision.block_offset(first)), static_cast<int64_t>(revision.block_end_offset(last))};
  }
};

// size: the source image's; the revisions as the writer takes them.
inline std::unique_ptr<BldImage> make_bld_image(uint64_t block_size, uint64_t size,
                                                std::vector<testbed::BldRevisionOptions> revisions, uint64_t seed,
                                                const std::function<void(testbed::BldBackupOptions&)>& tweak = {}) {
  auto image = std::make_unique<BldImage>();
  const fs::path source = image->folder / "source.img";
  testbed::make_image(source, size, seed);
  testbed::BldBackupOptions options;
  options.block_size = block_size;
  options.revisions = std::move(revisions);
  options.seed = seed;
  options.share_root = image->folder / "share";
  if (tweak) tweak(options);
  image->expected = image->folder / "expected.img";
  image->backup = testbed::write_bld_backup(source, options, image->expected);
  image->plan = std::make_shared<RestorePlan>(read_plan_block_entry(image->backup.entry));
  image->image = testbed::read_file(image->expected);
  return image;
}

// Every encryption and compression, each later revision changing a third.
inline std::vector<testbed::BldRevisionOptions> every_kind_of_revision() {
  return {{0, 0, 0, 0, {}},    {1, 1, 0.35, 0, {}}, {2, 3, 0.35, 0, {}},
          {3, 5, 0.35, 0, {}}, {0, 5, 0.35, 0, {}}, {3, 0, 0.35, 0, {}}};
}

using PlanStream = boost::iostreams::stream<SeekableRestorePlanDevice>;

// Reads until count bytes arrived or the stream ended; count < 0: to the end.
inline std::string read_stream(std::istream& in, int64_t count) {
  std::string out;
  char buffer[50000];
  while (count < 0 || static_cast<int64_t>(out.size()) < count) {
    const int64_t want =
        count < 0 ? sizeof buffer : std::min<int64_t>(sizeof buffer, count - static_cast<int64_t>(out.size()));
    in.read(buffer, want);
    if (in.gcount() <= 0) break;
    out.append(buffer, static_cast<size_t>(in.gcount()));
  }
  return out;
}

// cmp of what arrived with the same bytes of the expected image.
inline ::testing::AssertionResult same_as_image_under_cmp(const BldImage& image, int64_t offset,
                                                          const std::string& got) {
  const fs::path file = image.folder / "got.bin";
  testbed::write_file(file, got);
  int status = 0;
  const std::string output = platform::disk_testing::run(
      "cmp -i " + std::to_string(offset) + ":0 -n " + std::to_string(got.size()) + " " +
          platform::disk_testing::quoted(image.expected) + " " + platform::disk_testing::quoted(file) + " 2>&1",
      &status);
  if (status != 0) return ::testing::AssertionFailure() << "cmp: " << output;
  return ::testing::AssertionSuccess();
}

struct RangeCase {
  const char* name;
  double offset_blocks; // the offset, in blocks
  int64_t extra;        // plus these bytes
  int64_t length;       // bytes to read; -1: until the stream ends
  double limit_blocks;  // the device's limit, 0 for none
  bool one_block;
};

inline const std::vector<RangeCase>& range_cases() {
  static const std::vector<RangeCase> cases = {
      {"whole image", 0, 0, -1, 0, false},
      {"inside the first block", 0, 1000, -1, 0, false},
      {"from a block boundary", 3, 0, -1, 0, false},
      {"inside a block, limit 2.5 blocks", 2, 777, -1, 2.5, false},
      {"limit of whole blocks", 4, 0, -1, 3, false},
      {"one block per source", 5, 10, -1, 0, true},
      {"one block per source, limited", 1, 4095, -1, 4.25, true},
      {"the last bytes", 0, -5000, -1, 0, false},
  };
  return cases;
}

// Reads every range case through a fresh device over source and checks it
// with cmp; the length each case must come to follows from the image size
// and the limit.
inline void expect_range_cases(const BldImage& image, const std::shared_ptr<PushDownloadSource>& source) {
  const int64_t size = static_cast<int64_t>(image.image.size());
  const double block = static_cast<double>(image.block_size());
  for (const RangeCase& c : range_cases()) {
    SCOPED_TRACE(c.name);
    int64_t offset = static_cast<int64_t>(c.offset_blocks * block) + c.extra;
    if (offset < 0) offset += size;
    PlanStream stream(SeekableRestorePlanDevice(image.plan, source, image.backup.key));
    stream->limit(static_cast<uint64_t>(c.limit_blocks * block));
    stream->set_one_block_per_source(c.one_block);
    stream.exceptions(std::ios::badbit);
    stream.seekg(offset);
    const std::string got = read_stream(stream, c.length);
    int64_t expected = size - offset;
    if (c.limit_blocks > 0) expected = std::min<int64_t>(expected, static_cast<int64_t>(c.limit_blocks * block));
    EXPECT_EQ(static_cast<int64_t>(got.size()), expected);
    EXPECT_TRUE(same_as_image_under_cmp(image, offset, got));
  }

  // One stream seeking back and forth, each piece read from where it went.
  SCOPED_TRACE("seeks within one stream");
  PlanStream stream(SeekableRestorePlanDevice(image.plan, source, image.backup.key));
  stream.exceptions(std::ios::badbit);
  const int64_t b = static_cast<int64_t>(image.block_size());
  const std::pair<int64_t, int64_t> pieces[] = {
      {5 * b + 3, 2 * b}, {b / 2, b}, {3 * b / 2, 10}, {size - 70000, 70000}, {7 * b, 3 * b + 1}};
  for (const auto& [at, length] : pieces) {
    stream.seekg(at);
    ASSERT_TRUE(stream.good());
    const std::string got = read_stream(stream, length);
    EXPECT_EQ(static_cast<int64_t>(got.size()), length);
    EXPECT_TRUE(same_as_image_under_cmp(image, at, got)) << "at " << at;
  }
}

} // namespace ImageRestoreLib::source_testing
