#include "disk/partition_placement.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/testing/fake_clock.h"
#include "disk/tests/logged_lines.h"
#include "platform/testing/disk_image_tools.h"

namespace virel {
namespace {

using platform::DriveLayoutInformationEx;
using platform::PartitionInformationEx;
using platform::disk_testing::quoted;
using platform::disk_testing::run;
using testing::logged;
using testing::LogLine;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr uint64_t kGiB = 1024 * kMiB;
constexpr uint64_t kTiB = 1024 * kGiB;

class PartitionPlacementTest : public platform::disk_testing::MachineFolderTest {
protected:
  // A sparse image of disk 0 with the table a shell command writes to it.
  void SetUp() override {
    MachineFolderTest::SetUp();
    clock_.set_auto_advance(true); // a search without room pauses before it gives up
  }
  void make_disk(uint64_t size, const std::vector<std::string>& commands) {
    write_state(R"({"disks": [{"number": 0}]})");
    const auto path = make_image(0, size);
    for (const auto& command : commands) {
      int status = 0;
      run(command + " " + quoted(path), &status);
      ASSERT_EQ(status, 0) << command;
    }
  }
  FakeClock clock_;
};

// sfdisk reading a script of the test's own (sizes in sectors of 512 bytes).
std::string sfdisk(const std::string& script) { return "printf '" + script + "' | sfdisk -q --no-reread"; }
// The same for the first logical partition.
std::string sfdisk_logical(const std::string& script) { return "printf '" + script + "' | sfdisk -q --no-reread -N 5"; }

struct PlacementCase {
  const char* name;
  uint64_t disk_size;
  std::vector<std::string> table; // the commands that write the table; none for a blank disk
  uint64_t size;
  int64_t offset; // -1: no room (302)
};

TEST_F(PartitionPlacementTest, PlacesOnRealTables) {
  const std::vector<PlacementCase> cases = {
      {"empty GPT", 10 * kGiB, {"sgdisk -o"}, 1 * kGiB, 1 * static_cast<int64_t>(kMiB)},
      {"GPT gap of 512 KiB takes a partition that fits it",
       60 * kGiB,
       {"sgdisk -o -a 1 -n 1:2048:204799 -n 2:205824:104857599"},
       512 * kKiB,
       100 * static_cast<int64_t>(kMiB)},
      {"GPT gap of 512 KiB is passed by a larger partition",
       60 * kGiB,
       {"sgdisk -o -a 1 -n 1:2048:204799 -n 2:205824:104857599"},
       512 * kKiB + 512,
       50 * static_cast<int64_t>(kGiB)},
      {"GPT first partition at 1.5 MiB leaves nothing in front",
       64 * kMiB,
       {"sgdisk -o -a 1 -n 1:3072:+8M"},
       256 * kKiB,
       static_cast<int64_t>(3 * kMiB / 2 + 8 * kMiB)},
      {"GPT size that fits only over the backup table", 64 * kMiB, {"sgdisk -o"}, 63 * kMiB, -1},
      {"GPT size that ends at the usable range's end",
       64 * kMiB,
       {"sgdisk -o"},
       63 * kMiB - 33 * 512,
       static_cast<int64_t>(kMiB)},
      {"empty MBR of 2 GiB", 2 * kGiB, {sfdisk("label: dos\\n")}, kMiB, 64 * static_cast<int64_t>(kKiB)},
      {"empty MBR of 8 GiB", 8 * kGiB, {sfdisk("label: dos\\n")}, kMiB, static_cast<int64_t>(kMiB)},
      {"blank (RAW) disk of 8 GiB", 8 * kGiB, {}, kMiB, static_cast<int64_t>(kMiB)},
      {"MBR with three primaries: a logical in a new extended partition",
       100 * kGiB,
       {sfdisk("label: dos\\nstart=2048,size=2097152,type=7\\nsize=2097152,type=7\\nsize=2097152,type=7\\n")},
       kGiB,
       static_cast<int64_t>(kMiB + 3 * kGiB + kMiB)},
      {"MBR with four primaries",
       100 * kGiB,
       {sfdisk("label: dos\\nsize=1G,type=7\\nsize=1G,type=7\\nsize=1G,type=7\\nsize=1G,type=7\\n")},
       kMiB,
       -1},
      {"MBR with three primaries and an extended partition: only its inside",
       100 * kGiB,
       {sfdisk("label: dos\\nstart=2048,size=1G,type=7\\nstart=4196352,size=1G,type=7\\n"
               "start=6293504,size=1G,type=7\\nsize=10G,type=5\\n"),
        sfdisk_logical("size=1G,type=7\\n")},
       kMiB,
       static_cast<int64_t>(kMiB + 2 * kGiB + 2 * kGiB + kMiB + kGiB + kMiB)},
      {"MBR logical after a logical starts 1 MiB into the free stretch",
       100 * kGiB,
       {sfdisk("label: dos\\nstart=2048,size=1G,type=7\\nsize=10G,type=5\\n"), sfdisk_logical("size=1G,type=7\\n")},
       kMiB,
       static_cast<int64_t>(kMiB + kGiB + kMiB + kGiB + kMiB)},
      {"MBR of 3 TiB: nothing past 2^32 sectors", 3 * kTiB, {sfdisk("label: dos\\n")}, 2 * kTiB, -1},
      {"MBR of 3 TiB: a partition that ends at 2^32 sectors",
       3 * kTiB,
       {sfdisk("label: dos\\n")},
       2 * kTiB - kMiB,
       static_cast<int64_t>(kMiB)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_disk(c.disk_size, c.table);
    const DriveLayoutInformationEx before = layout(0);
    int64_t offset = 0;
    std::error_code error;
    const bool found = get_next_partition_offset(0, c.size, offset, error, clock_);
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(found, c.offset >= 0);
    EXPECT_EQ(error.value(), c.offset >= 0 ? 0 : kErrorDiskTooFragmented);
    EXPECT_EQ(layout(0), before);
  }
}

TEST_F(PartitionPlacementTest, ThreePrimariesReportTheSlotOfANewExtendedPartition) {
  make_disk(100 * kGiB,
            {sfdisk("label: dos\\nstart=2048,size=2097152,type=7\\nsize=2097152,type=7\\nsize=2097152,type=7\\n")});
  const DriveLayoutInformationEx read = layout(0);
  uint32_t max_number = 0, slot = 0;
  bool extended = true;
  EXPECT_EQ(find_mbr_partition_offset(read, 100 * kGiB, kGiB, max_number, slot, extended),
            static_cast<int64_t>(kMiB + 3 * kGiB + kMiB));
  EXPECT_EQ(max_number, 3u);
  EXPECT_EQ(slot, 3u);
  EXPECT_FALSE(extended);
}

PartitionInformationEx entry(uint32_t style, uint64_t start, uint64_t length, uint32_t number, uint8_t type = 7) {
  PartitionInformationEx e;
  e.partition_style = style;
  e.starting_offset = static_cast<int64_t>(start);
  e.partition_length = static_cast<int64_t>(length);
  e.partition_number = number;
  e.mbr.partition_type = type;
  return e;
}

// A careless table may list entries that overlap; whatever is asked for,
// the answer never lies inside one of them.
TEST(PartitionPlacementSearch, OverlappingEntriesNeverGiveAnOffsetInsideAPartition) {
  const uint32_t gpt = platform::kPartitionStyleGpt;
  const uint32_t mbr = platform::kPartitionStyleMbr;
  const std::vector<std::vector<PartitionInformationEx>> tables = {
      {entry(gpt, 1 * kMiB, 10 * kMiB, 1), entry(gpt, 5 * kMiB, 3 * kMiB, 2), entry(gpt, 20 * kMiB, 10 * kMiB, 3)},
      {entry(gpt, 1 * kMiB, 40 * kMiB, 1), entry(gpt, 2 * kMiB, 1 * kMiB, 2)},
      {entry(gpt, 4 * kMiB, 10 * kMiB, 1), entry(gpt, 4 * kMiB, 2 * kMiB, 2)},
  };
  for (const auto& entries : tables) {
    for (uint64_t size : {kMiB, 2 * kMiB, 9 * kMiB, 30 * kMiB}) {
      for (uint32_t style : {gpt, mbr}) {
        DriveLayoutInformationEx layout;
        layout.partition_style = style;
        layout.partition_entry = entries;
        for (auto& e : layout.partition_entry) e.partition_style = style;
        uint32_t max_number = 0, slot = 0;
        bool extended = false;
        const int64_t offset = style == gpt
                                   ? find_gpt_partition_offset(layout, 100 * kMiB, size, max_number)
                                   : find_mbr_partition_offset(layout, 100 * kMiB, size, max_number, slot, extended);
        SCOPED_TRACE(::testing::Message() << "style " << style << " size " << size << " offset " << offset);
        ASSERT_GE(offset, 0);
        EXPECT_LE(static_cast<uint64_t>(offset) + size, 100 * kMiB);
        for (const auto& e : entries) {
          const bool apart =
              static_cast<uint64_t>(offset) + size <= static_cast<uint64_t>(e.starting_offset) ||
              static_cast<uint64_t>(offset) >= static_cast<uint64_t>(e.starting_offset + e.partition_length);
          EXPECT_TRUE(apart) << "overlaps the entry at " << e.starting_offset;
        }
      }
    }
  }
}

TEST(PartitionPlacementSearch, GptEntriesAreSearchedAndLeftInDiskOrder) {
  DriveLayoutInformationEx layout;
  layout.partition_style = platform::kPartitionStyleGpt;
  layout.partition_entry = {entry(1, 30 * kMiB, 10 * kMiB, 3), entry(1, 1 * kMiB, 10 * kMiB, 1),
                            entry(1, 11 * kMiB, 9 * kMiB, 7)};
  uint32_t max_number = 0;
  EXPECT_EQ(find_gpt_partition_offset(layout, 100 * kMiB, 10 * kMiB, max_number), static_cast<int64_t>(20 * kMiB));
  EXPECT_EQ(max_number, 7u);
  ASSERT_EQ(layout.partition_entry.size(), 3u);
  EXPECT_EQ(layout.partition_entry[0].partition_number, 1u);
  EXPECT_EQ(layout.partition_entry[1].partition_number, 7u);
  EXPECT_EQ(layout.partition_entry[2].partition_number, 3u);
}

TEST_F(PartitionPlacementTest, AnUnreadableLayoutIsTriedFourTimesWithPauses) {
  make_disk(64 * kMiB, {"sgdisk -o"});
  write_state(R"({"disks": [{"number": 0}],
                  "faults": [{"interface": "disk", "operation": "drive_layout", "error": 21}]})");
  testing::LogCapture log;
  int64_t offset = 5;
  std::error_code error;
  EXPECT_FALSE(get_next_partition_offset(0, kMiB, offset, error, clock_));
  EXPECT_EQ(error.value(), 21);
  EXPECT_EQ(clock_.sleeps(), std::vector<Clock::Duration>(4, std::chrono::milliseconds(3000)));
  size_t retries = 0;
  for (const auto& line : logged(log)) retries += line == LogLine{'I', "waiting for retry, 21"};
  EXPECT_EQ(retries, 4u);
}

TEST_F(PartitionPlacementTest, NoRoomEndsAfterOneAttemptAndOnePause) {
  make_disk(64 * kMiB, {"sgdisk -o"});
  int64_t offset = 5;
  std::error_code error;
  EXPECT_FALSE(get_next_partition_offset(0, 64 * kMiB, offset, error, clock_));
  EXPECT_EQ(offset, -1);
  EXPECT_EQ(error.value(), kErrorDiskTooFragmented);
  EXPECT_EQ(clock_.sleeps(), std::vector<Clock::Duration>(1, std::chrono::milliseconds(3000)));
}

TEST_F(PartitionPlacementTest, AnUnreadableLengthThrows) {
  make_disk(64 * kMiB, {"sgdisk -o"});
  write_state(R"({"disks": [{"number": 0}],
                  "faults": [{"interface": "disk", "operation": "length", "error": 21}]})");
  int64_t offset = 0;
  std::error_code error;
  EXPECT_THROW(get_next_partition_offset(0, kMiB, offset, error, clock_), std::runtime_error);
}

} // namespace
} // namespace virel
