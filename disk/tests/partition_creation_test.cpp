/*
 * Checks how a partition is created on GPT and MBR disk images: what its entry takes from a source
 * partition, where it is placed, what is refused, and which volume name and drive letter come
 * back. A test writes the machine state, partitions an image with sgdisk or sfdisk, reserves an
 * offset and then creates the partition at exactly that offset. The order matters, because a
 * creation at a moved offset is refused. The same outside tools then read the table back, so the
 * code under test does not judge its own work.
 */
#include "disk/partition_creation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/guid.h"
#include "common/testing/fake_clock.h"
#include "disk/partition_placement.h"
#include "disk/tests/logged_lines.h"
#include "platform/machine.h"
#include "platform/testing/disk_image_tools.h"

namespace virel {
namespace {

using platform::disk_testing::quoted;
using platform::disk_testing::run;
using platform::disk_testing::sgdisk_info;
using platform::disk_testing::sha256;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;

// Style 1 marks a GPT source. `type` and `guid` are GUIDs in braces as text, and an empty `guid`
// asks for no particular one.
StoragePartition gpt_source(const std::string& type, const std::string& guid, const std::string& name,
                            uint64_t attributes) {
  StoragePartition p;
  p.style = 1;
  p.type = type;
  p.guid = guid;
  p.name = name;
  p.attributes = attributes;
  return p;
}

// Style 0 marks an MBR source, whose `type` is the partition type as decimal text: "12" is what
// sfdisk shows as hexadecimal c.
StoragePartition mbr_source(const std::string& type, bool boot, const std::string& name = "") {
  StoragePartition p;
  p.style = 0;
  p.type = type;
  p.boot = boot;
  p.name = name;
  return p;
}

class PartitionCreationTest : public platform::disk_testing::MachineFolderTest {
protected:
  void SetUp() override {
    MachineFolderTest::SetUp();
    clock_.set_auto_advance(true);
  }
  // The image path is appended to `command`, so a pipeline must end with the tool that takes the
  // disk. `extra` adds keys to the state behind the disks array and must begin with a comma. A
  // failed ASSERT leaves only this helper; the calling test goes on.
  void make_disk(uint64_t size, const std::string& command, const std::string& extra = "") {
    write_state(R"({"disks": [{"number": 0}])" + extra + "}");
    const auto path = make_image(0, size);
    int status = 0;
    run(command + " " + quoted(path), &status);
    ASSERT_EQ(status, 0) << command;
  }
  // Reserves and creates, as the allocate and create steps do.
  bool create(uint64_t size, const std::optional<StoragePartition>& source, std::string& volume, std::error_code& error,
              const std::string& letter = "") {
    // A refused reservation returns false with `error` untouched, since its own code stays in
    // `reserved`. The offset is kept in `offset_` for the tests that check the placement.
    int64_t offset = 0;
    std::error_code reserved;
    if (!get_next_partition_offset(0, size, offset, reserved, clock_)) return false;
    offset_ = static_cast<uint64_t>(offset);
    return create_partition(0, size, offset_, false, source, volume, error, letter, std::nullopt, clock_);
  }
  std::string verified() { return run("sgdisk -v " + quoted(image(0))); }
  FakeClock clock_;
  uint64_t offset_ = 0;
};

TEST_F(PartitionCreationTest, GptEntriesFromTheirSource) {
  struct Case {
    const char* name;
    std::optional<StoragePartition> source;
    std::string type;       // sgdisk's "Partition GUID code" start
    std::string part_name;  // sgdisk's "Partition name"
    std::string attributes; // sgdisk's "Attribute flags"
    std::string unique;     // the unique GUID wanted, "" for a random one
  };
  const std::string recovery = "{de94bba4-06d1-4d40-a16a-bfd50179d6ac}";
  // Only the recovery source hands over its type, name and attributes, and its GUID where it has
  // one. The MBR and LDM sources become a plain basic data partition: the LDM name and its
  // attribute value 5 are dropped for the default name and 0. Without a source the attributes have
  // bit 63 set. The name of 40 letters is cut to the 36 UTF-16 units a GPT entry can hold.
  const std::vector<Case> cases = {
      {"none", std::nullopt, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "'Basic data partition'", "8000000000000000", ""},
      {"MBR source", mbr_source("7", false), "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "'Basic data partition'",
       "0000000000000000", ""},
      {"LDM data", gpt_source("{af9b60a0-1431-4f62-bc68-3311714a69ad}", "", "LDM", 5),
       "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "'Basic data partition'", "0000000000000000", ""},
      {"recovery, preserved",
       gpt_source(recovery, "{0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0}", "Recovery", 0x8000000000000001),
       "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "'Recovery'", "8000000000000001",
       "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0"},
      {"name cut at 36 units", gpt_source(recovery, "", std::string(40, 'n'), 0),
       "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "'" + std::string(36, 'n') + "'", "0000000000000000", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty table, so the new partition is number 1 when sgdisk is asked
    // about it.
    make_disk(64 * kMiB, "sgdisk -o");
    std::string volume;
    std::error_code error;
    ASSERT_TRUE(create(8 * kMiB, c.source, volume, error, "E:\\")) << error.message();
    auto info = sgdisk_info(image(0), 1);
    // sgdisk prints a description behind the type GUID; the first 36 characters are the GUID
    // itself.
    EXPECT_EQ(info["Partition GUID code"].substr(0, 36), c.type);
    EXPECT_EQ(info["Partition name"], c.part_name);
    EXPECT_EQ(info["Attribute flags"], c.attributes);
    if (!c.unique.empty()) {
      EXPECT_EQ(info["Partition unique GUID"], c.unique);
    }
    std::string unique = info["Partition unique GUID"];
    // sgdisk prints GUIDs in capitals, while the volume name holds the partition's unique GUID in
    // small letters.
    for (auto& ch : unique) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(volume, "\\\\?\\Volume{" + unique + "}");
    EXPECT_NE(verified().find("No problems found."), std::string::npos);
    // A recovery partition is never lettered; the others get theirs.
    std::vector<std::string> drives;
    ASSERT_EQ(platform::current_machine()->get_logical_drive_strings(drives), 0);
    EXPECT_EQ(drives.empty(), c.type.rfind("DE94", 0) == 0);
  }
}

TEST_F(PartitionCreationTest, MbrEntriesFromTheirSource) {
  struct Case {
    const char* name;
    std::optional<StoragePartition> source;
    std::string type; // sfdisk's type text
    bool bootable;
  };
  // sfdisk shows types in hexadecimal, so 12 is expected as "c". Type 66 depends on the name:
  // without one it becomes ef, with one it becomes 7. The last row shows that leading blanks and a
  // plus sign are accepted in the number.
  const std::vector<Case> cases = {
      {"none", std::nullopt, "7", false},
      {"7 with boot", mbr_source("7", true), "7", true},
      {"66 without a name", mbr_source("66", false), "ef", false},
      {"66 with a name", mbr_source("66", false, "Data"), "7", false},
      {"12 with blanks and a sign", mbr_source(" +12", false), "c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 8 GiB: the simulated disk keeps an MBR's first MiB free, as small
    // disks' 64 KiB placement would not.
    make_disk(8 * kGiB, "printf 'label: dos\\n' | sfdisk -q");
    std::string volume;
    std::error_code error;
    ASSERT_TRUE(create(8 * kMiB, c.source, volume, error)) << error.message();
    EXPECT_EQ(volume.rfind("\\\\?\\Volume{", 0), 0u) << volume;
    const std::string json = run("sfdisk --json " + quoted(image(0)));
    EXPECT_NE(json.find("\"type\": \"" + c.type + "\""), std::string::npos) << json;
    // sfdisk writes the bootable key only for an active partition, so its absence stands for
    // false.
    EXPECT_EQ(json.find("\"bootable\": true") != std::string::npos, c.bootable) << json;
    EXPECT_NE(run("sfdisk -V " + quoted(image(0))).find("No errors detected."), std::string::npos);
  }
}

TEST_F(PartitionCreationTest, ThreePrimariesGetAnExtendedPartitionToTheEnd) {
  make_disk(100 * kGiB, "printf 'label: dos\\n,1G,7\\n,1G,7\\n,1G,7\\n' | sfdisk -q");
  testing::LogCapture log;
  std::string volume;
  std::error_code error;
  ASSERT_TRUE(create(kGiB, std::nullopt, volume, error)) << error.message();
  // The three primaries fill 1 MiB to 1 MiB + 3 GiB. The extended partition starts right there,
  // and the logical one 1 MiB further on, which leaves room for the table in front of it.
  EXPECT_EQ(offset_, kMiB + 3 * kGiB + kMiB);
  // Blanks and line breaks are removed so that the searches below don't depend on how sfdisk lays
  // out its JSON.
  const std::string json = run("sfdisk --json " + quoted(image(0)) + " | tr -d ' \\n'");
  // In sectors this is 6293504. The extended partition must reach the end of the disk, 209715200 -
  // 6293504 = 203421696 sectors, and the logical one starts at 6295552.
  const uint64_t extended_start = (kMiB + 3 * kGiB) / 512;
  EXPECT_NE(json.find(fmt::format("disk0.img4\",\"start\":{},\"size\":{},\"type\":\"5\"", extended_start,
                                  100 * kGiB / 512 - extended_start)),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(fmt::format("disk0.img5\",\"start\":{},\"size\":{}", extended_start + 2048, kGiB / 512)),
            std::string::npos)
      << json;
  bool traced_eight = false;
  // Eight, not five: the entries are counted in fours, one four for the MBR and one for the table
  // inside the extended partition. The message's leading blank belongs to it, as the log helper
  // keeps it.
  for (const auto& line : testing::logged(log)) traced_eight |= line.message == " disk style: 0 -> MBR, partitions 8";
  EXPECT_TRUE(traced_eight);
  EXPECT_NE(run("sfdisk -V " + quoted(image(0))).find("No errors detected."), std::string::npos);
}

TEST_F(PartitionCreationTest, OutOfOrderMbrTablesAreSearchedInDiskOrder) {
  // Tables as a delete and a re-create leave them: the first entry lies
  // behind the second on the disk.
  struct Case {
    const char* name;
    const char* table; // sfdisk's script, sizes in sectors of 512 bytes
    uint64_t size;
    uint64_t offset;
  };
  // Sector 4196352 is 1 MiB + 2 GiB and sector 2048 is 1 MiB; each partition has 1 GiB, so the gap
  // between them is 1 GiB from 1 MiB + 1 GiB on. 512 MiB fit there, 2 GiB go behind the last
  // partition at 1 MiB + 3 GiB. The third primary ends at 1 MiB + 5 GiB; with three taken, the
  // gaps are passed over and the logical partition starts 1 MiB behind that end.
  const Case cases[] = {
      {"the gap between the two", "start=4196352,size=2097152,type=7\\nstart=2048,size=2097152,type=7\\n", 512 * kMiB,
       kMiB + kGiB},
      {"past both when the gap is too small", "start=4196352,size=2097152,type=7\\nstart=2048,size=2097152,type=7\\n",
       2 * kGiB, kMiB + 3 * kGiB},
      {"three primaries: a logical behind the last on the disk",
       "start=4196352,size=2097152,type=7\\nstart=2048,size=2097152,type=7\\nstart=8390656,size=2097152,type=7\\n",
       512 * kMiB, 5 * kGiB + 2 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_disk(100 * kGiB, std::string("printf 'label: dos\\n") + c.table + "' | sfdisk -q --no-reread");
    std::string volume;
    std::error_code error;
    ASSERT_TRUE(create(c.size, std::nullopt, volume, error)) << error.message();
    EXPECT_EQ(offset_, c.offset);
    EXPECT_NE(run("sfdisk -V " + quoted(image(0))).find("No errors detected."), std::string::npos);
    // The dump must hold the start and size of the new partition in sectors, so the entry on disk
    // is checked as well as the reserved offset.
    EXPECT_NE(run("sfdisk -d " + quoted(image(0)) + " | tr -d ' '")
                  .find(fmt::format("start={},size={}", c.offset / 512, c.size / 512)),
              std::string::npos);
  }
}

TEST_F(PartitionCreationTest, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    bool gpt;
    std::optional<StoragePartition> source;
    int64_t offset_shift;
    int32_t error;
  };
  // 263 is 256 + 7, so cutting it to one byte would let it pass as type 7; it has to be refused as
  // a whole number. Type 5 is the one an extended partition gets, and no source may ask for it.
  // The last two rows move the reserved offset by one sector, up on GPT and down on MBR.
  const std::vector<Case> cases = {
      {"GPT type no GUID", true, gpt_source("{not-a-guid}", "", "x", 0), 0, 560},
      {"GPT guid no GUID", true, gpt_source("{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}", "zz", "x", 0), 0, 560},
      {"MBR type 263", false, mbr_source("263", false), 0, 87},
      {"MBR type 0", false, mbr_source("0", false), 0, 87},
      {"MBR type 5", false, mbr_source("5", false), 0, 87},
      {"MBR type 238", false, mbr_source("238", false), 0, 87},
      {"MBR type x", false, mbr_source("x", false), 0, 87},
      {"GPT offset moved", true, std::nullopt, 512, 327},
      {"MBR offset moved", false, std::nullopt, -512, 327},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_disk(64 * kMiB, c.gpt ? "sgdisk -o -n 1:0:+8M" : "printf 'label: dos\\n,8M,7\\n' | sfdisk -q");
    int64_t offset = 0;
    std::error_code reserved;
    // The two steps are called here one by one, not through create(), because the offset has to be
    // changed between them.
    ASSERT_TRUE(get_next_partition_offset(0, 8 * kMiB, offset, reserved, clock_));
    // Taken after the reservation, so that the comparison covers the refused creation alone.
    const std::string before = sha256(image(0));
    std::string volume;
    std::error_code error;
    EXPECT_FALSE(create_partition(0, 8 * kMiB, static_cast<uint64_t>(offset + c.offset_shift), false, c.source, volume,
                                  error, "", std::nullopt, clock_));
    EXPECT_EQ(error.value(), c.error);
    EXPECT_EQ(sha256(image(0)), before);
  }
}

// A stick plugged in while the new volume is awaited is never taken: on
// GPT the name comes from the partition GUID, on MBR the creation fails.
TEST_F(PartitionCreationTest, AVolumeAppearingElsewhereIsNeverTaken) {
  for (const bool gpt : {true, false}) {
    SCOPED_TRACE(gpt ? "GPT" : "MBR");
    const auto stick = make_image(1, 64 * kMiB);
    // The stick's image is ready from the start, but the machine state lists only disk 0, so the
    // stick is unknown until the state is rewritten.
    run("sgdisk -o -n 1:0:+8M -t 1:0700 " + quoted(stick));
    // The new volume's mount paths never read, so it never shows in the list.
    const std::string hidden =
        R"(, "faults": [{"interface": "volume", "operation": "path_names", "disk": 0, "error": 21}])";
    make_disk(gpt ? 64 * kMiB : 8 * kGiB, gpt ? "sgdisk -o" : "printf 'label: dos\\n' | sfdisk -q", hidden);
    // The first wait for the new volume plugs the stick in. The state is replaced as a whole, so
    // the fault must be written again or the new volume would show up after all.
    clock_.on_sleep([&](std::size_t) { write_state(R"({"disks": [{"number": 0}, {"number": 1}])" + hidden + "}"); });
    std::string volume;
    std::error_code error;
    const bool created = create(8 * kMiB, std::nullopt, volume, error, "E:\\");
    // The callback refers to `hidden`, which ends with this round, so the clock must not keep it.
    clock_.on_sleep(nullptr);
    EXPECT_EQ(created, gpt);
    if (gpt) {
      std::string unique = sgdisk_info(image(0), 1)["Partition unique GUID"];
      for (auto& ch : unique) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(volume, "\\\\?\\Volume{" + unique + "}");
    } else {
      EXPECT_EQ(error.value(), kErrorUnrecognizedVolume);
    }
    std::vector<std::string> stick_paths;
    uint32_t needed = 0;
    const std::string stick_unique = sgdisk_info(stick, 1)["Partition unique GUID"];
    // The call must succeed, which shows that the stick's volume is known to the machine by now;
    // the empty list of paths then means that it got no letter.
    EXPECT_EQ(platform::current_machine()->get_volume_path_names("\\\\?\\Volume{" + stick_unique + "}\\", 1023,
                                                                 stick_paths, needed),
              0);
    EXPECT_TRUE(stick_paths.empty()) << "the stick was lettered";
  }
}

// The other volume holds both C: and the wanted E:, so D: is the first free letter.
TEST_F(PartitionCreationTest, ATakenLetterFallsBackToTheFirstFreeOne) {
  make_disk(64 * kMiB, "sgdisk -o",
            R"(, "volumes": [{"name": "\\\\?\\Volume{7b6f4e3d-2d1c-4b09-9887-766554433221}\\", "total_bytes": 1,
                              "free_bytes": 1, "mount_paths": ["C:\\", "E:\\"]}])");
  std::string volume;
  std::error_code error;
  ASSERT_TRUE(create(8 * kMiB, std::nullopt, volume, error, "E:\\"));
  std::vector<std::string> paths;
  uint32_t needed = 0;
  // create_partition returns the volume name without the trailing backslash that this lookup is
  // given.
  ASSERT_EQ(platform::current_machine()->get_volume_path_names(volume + "\\", 1023, paths, needed), 0);
  EXPECT_EQ(paths, std::vector<std::string>{"D:\\"});
}

TEST_F(PartitionCreationTest, NoFreeLetterIsLoggedAndTheCreationStands) {
  std::string mounts;
  // Lists C: to Z: as quoted JSON strings with a comma before all but the first. The four
  // backslashes in the literal are two in the JSON and one in the path.
  for (char c = 'C'; c <= 'Z'; ++c) mounts += std::string(mounts.empty() ? "" : ", ") + "\"" + c + ":\\\\\"";
  make_disk(64 * kMiB, "sgdisk -o",
            R"(, "volumes": [{"name": "\\\\?\\Volume{7b6f4e3d-2d1c-4b09-9887-766554433221}\\", "total_bytes": 1,
                              "free_bytes": 1, "mount_paths": [)" +
                mounts + "]}]");
  testing::LogCapture log;
  std::string volume;
  std::error_code error;
  // The letter comes after the partition: with none free the call still succeeds and leaves
  // `error` clear, and the log alone tells of it.
  EXPECT_TRUE(create(8 * kMiB, std::nullopt, volume, error, "E:\\"));
  EXPECT_FALSE(error);
  const auto errors = testing::logged(log, 'E');
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "Failed to set drive letter.");
}

} // namespace
} // namespace virel
