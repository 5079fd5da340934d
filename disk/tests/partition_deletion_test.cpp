#include "disk/partition_deletion.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/guid.h"
#include "common/testing/fake_clock.h"
#include "disk/tests/logged_lines.h"
#include "platform/testing/disk_image_tools.h"

namespace virel {
namespace {

using platform::disk_testing::parted;
using platform::disk_testing::quoted;
using platform::disk_testing::run;
using platform::disk_testing::sha256;

constexpr uint64_t kMiB = 1024 * 1024;

class PartitionDeletionTest : public platform::disk_testing::MachineFolderTest {
protected:
  void SetUp() override {
    MachineFolderTest::SetUp();
    clock_.set_auto_advance(true);
  }
  void make_disk(const std::string& command) {
    write_state(R"({"disks": [{"number": 0}]})");
    const auto path = make_image(0, 64 * kMiB);
    int status = 0;
    run(command + " " + quoted(path), &status);
    ASSERT_EQ(status, 0) << command;
  }
  // The record discovery would make of entry i, with the GUID the executor
  // puts in (the GPT partition's, or any volume GUID on MBR).
  StoragePartition record(size_t i) {
    const auto entry = layout(0).partition_entry.at(i);
    StoragePartition partition;
    partition.start_offset = static_cast<uint64_t>(entry.starting_offset);
    partition.length = static_cast<uint64_t>(entry.partition_length);
    partition.number = entry.partition_number;
    partition.style = static_cast<int32_t>(entry.partition_style);
    partition.guid = entry.partition_style == platform::kPartitionStyleGpt ? format_guid(entry.gpt.partition_id)
                                                                           : "{6a5f3e2d-1c0b-4a98-8776-655443322110}";
    return partition;
  }
  bool remove(const StoragePartition& partition, std::error_code& error,
              const std::optional<DiskIdentity>& expected = std::nullopt) {
    return delete_partition(0, partition, error, expected, clock_);
  }
  FakeClock clock_;
  const std::string kGpt = "sgdisk -o -n 1:0:+8M -c 1:A -n 2:0:+8M -c 2:B -n 3:0:+8M -c 3:C";
  const std::string kMbr = "printf 'label: dos\\n,8M,7\\n,8M,7\\n,8M,c\\n,8M,7\\n' | sfdisk -q";
};

TEST_F(PartitionDeletionTest, GptLosesTheEntryAndKeepsTheOthersInOrder) {
  make_disk(kGpt);
  std::error_code error;
  ASSERT_TRUE(remove(record(1), error)) << error.message();
  const auto left = layout(0).partition_entry;
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(platform::disk_testing::name_utf8(left[0].gpt), "A");
  EXPECT_EQ(platform::disk_testing::name_utf8(left[1].gpt), "C");
  const auto listed = parted(image(0));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].start, kMiB);
  EXPECT_EQ(listed[1].start, 17 * kMiB);
  EXPECT_NE(run("sgdisk -v " + quoted(image(0))).find("No problems found."), std::string::npos);
}

TEST_F(PartitionDeletionTest, MbrKeepsAnEmptySlotAndFourEntries) {
  make_disk(kMbr);
  const auto before = layout(0).partition_entry;
  std::error_code error;
  ASSERT_TRUE(remove(record(1), error)) << error.message();
  // The table keeps four slots; the three others keep their places on disk.
  const auto left = layout(0).partition_entry;
  ASSERT_EQ(left.size(), 4u);
  std::vector<std::pair<int64_t, uint8_t>> kept;
  for (const auto& entry : left) {
    if (entry.mbr.partition_type != 0) kept.emplace_back(entry.starting_offset, entry.mbr.partition_type);
  }
  const std::vector<std::pair<int64_t, uint8_t>> wanted = {
      {before[0].starting_offset, 7}, {before[2].starting_offset, 0x0c}, {before[3].starting_offset, 7}};
  EXPECT_EQ(kept, wanted);
  const std::string json = run("sfdisk --json " + quoted(image(0)));
  EXPECT_EQ(json.find(fmt::format("\"start\": {},", before[1].starting_offset / 512)), std::string::npos) << json;
  EXPECT_NE(run("sfdisk -V " + quoted(image(0))).find("No errors detected."), std::string::npos);
}

TEST_F(PartitionDeletionTest, RefusalsLeaveTheImageAlone) {
  struct Case {
    const char* name;
    bool gpt;
    std::function<void(StoragePartition&)> change;
    int32_t error;
  };
  const std::vector<Case> cases = {
      {"MBR offset one byte off", false, [](StoragePartition& p) { p.start_offset += 1; }, kErrorNoVolumeId},
      {"MBR length one byte off", false, [](StoragePartition& p) { p.length -= 1; }, kErrorNoVolumeId},
      {"MBR other number", false, [](StoragePartition& p) { p.number = 3; }, kErrorNoVolumeId},
      {"MBR empty guid", false, [](StoragePartition& p) { p.guid.clear(); }, kErrorNoGuidTranslation},
      {"GPT empty guid", true, [](StoragePartition& p) { p.guid.clear(); }, kErrorNoGuidTranslation},
      {"GPT unknown guid", true, [](StoragePartition& p) { p.guid = "{6a5f3e2d-1c0b-4a98-8776-655443322110}"; },
       kErrorNoVolumeId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_disk(c.gpt ? kGpt : kMbr);
    StoragePartition partition = record(1);
    c.change(partition);
    const std::string before = sha256(image(0));
    testing::LogCapture log;
    std::error_code error;
    EXPECT_FALSE(remove(partition, error));
    EXPECT_EQ(error.value(), c.error);
    EXPECT_EQ(sha256(image(0)), before);
    if (c.error == kErrorNoGuidTranslation) {
      // Refused before any search: no "Unable to find" line.
      for (const auto& line : testing::logged(log, 'E')) EXPECT_EQ(line.message, "Unable to parse partition GUID [  ]");
    }
  }
}

TEST_F(PartitionDeletionTest, AnotherDiskUnderTheNumberIsLeftAlone) {
  make_disk(kGpt);
  DiskIdentity identity;
  ASSERT_EQ(read_disk_identity(0, identity), 0);
  identity.size -= 512;
  const std::string before = sha256(image(0));
  std::error_code error;
  EXPECT_FALSE(remove(record(1), error, identity));
  EXPECT_EQ(error.value(), kErrorMediaChanged);
  EXPECT_EQ(sha256(image(0)), before);
  identity.size += 512;
  EXPECT_TRUE(remove(record(1), error = {}, identity));
}

TEST_F(PartitionDeletionTest, AnUnopenableDiskIsTriedFourTimesOverFifteenSeconds) {
  make_disk(kGpt);
  const StoragePartition partition = record(1);
  write_state(R"({"disks": [{"number": 0}], "faults": [{"interface": "disk", "operation": "open", "error": 32}]})");
  testing::LogCapture log;
  std::error_code error;
  EXPECT_FALSE(remove(partition, error));
  EXPECT_EQ(error.value(), 32);
  EXPECT_EQ(clock_.sleeps(), std::vector<Clock::Duration>(3, std::chrono::seconds(5)));
  const auto errors = testing::logged(log, 'E');
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "unable to open drive " + testing::error_text(32));
}

TEST_F(PartitionDeletionTest, ARefusedWriteIsReported) {
  make_disk(kGpt);
  const StoragePartition partition = record(1);
  write_state(R"({"disks": [{"number": 0}],
                  "faults": [{"interface": "disk", "operation": "set_drive_layout", "error": 19}]})");
  std::error_code error;
  EXPECT_FALSE(remove(partition, error));
  EXPECT_EQ(error.value(), 19);
  EXPECT_EQ(layout(0).partition_entry.size(), 3u);
}

} // namespace
} // namespace virel
