// Tables made by the outside tools, read back through the simulated disk's
// drive-layout query and compared with what sgdisk and parted report.

#include <gtest/gtest.h>

#include "platform/disk_device.h"
#include "platform/testing/disk_image_tools.h"
#include "platform/win_error.h"

namespace platform {
namespace {

using namespace platform::disk_testing;

// Checks that partition tables made by sgdisk, sfdisk and fdisk come back correctly from the
// simulated disk's layout query. A test makes an image file, lets an outside tool write a table
// into it, and then compares the layout read from the disk with the tool's own listing, with raw
// bytes of the image or with values fixed by the script. The image file is the only link between
// the tool and the disk, so the tool's exit status is asserted before the layout is read. Later
// tests damage a GPT on purpose and probe how many entries fit in the caller's buffer.
constexpr uint64_t kMiB = 1024 * 1024;

class PartitionTableReadTest : public MachineFolderTest {
protected:
  // Disk 1 differs from disk 0 in its 4096-byte sectors, and the offsets in its test are
  // multiplied by 4096 instead of 512.
  void SetUp() override {
    MachineFolderTest::SetUp();
    write_state(R"({"disks": [{"number": 0}, {"number": 1, "sector_size": 4096}]})");
  }
};

TEST_F(PartitionTableReadTest, GptDiskReadsAsSgdiskReportsIt) {
  const auto path = make_image(0, 512 * kMiB);
  int status = 0;
  // A start of 0 lets sgdisk pick the next free place, so the offsets are later taken from its
  // listing and not written down here. Only partition 3 gets an attribute, bit 63.
  run("sgdisk -o -U 0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"
      " -n 1:2048:+100M -t 1:EF00 -c 1:'EFI system partition'"
      " -n 2:0:+16M -t 2:0C01"
      " -n 3:0:+200M -t 3:0700 -c 3:'Basic data' -A 3:set:63"
      " -n 4:0:+50M -t 4:2700 " +
          quoted(path),
      &status);
  ASSERT_EQ(status, 0);

  const auto read = layout(0);
  ASSERT_EQ(read.partition_style, kPartitionStyleGpt);
  EXPECT_EQ(braced(read.gpt.disk_id), "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}");
  EXPECT_EQ(read.gpt.max_partition_count, 128u);
  const std::string listing = run("sgdisk -p " + quoted(path));
  uint64_t first = 0, last = 0;
  // Both numbers must parse, hence the 2. If the listing lacks the phrase, find gives npos and
  // substr throws, which fails the test as well.
  ASSERT_EQ(std::sscanf(listing.substr(listing.find("First usable sector")).c_str(),
                        "First usable sector is %lu, last usable sector is %lu", &first, &last),
            2);
  EXPECT_EQ(read.gpt.starting_usable_offset, static_cast<int64_t>(first * 512));
  // The last usable sector is inclusive, hence the + 1: sectors 34 to 1048542 would be 1048509
  // sectors.
  EXPECT_EQ(read.gpt.usable_length, static_cast<int64_t>((last - first + 1) * 512));

  // The table has 128 slots, but a GPT layout holds only the used ones, unlike an MBR layout with
  // its empty entries.
  ASSERT_EQ(read.partition_entry.size(), 4u);
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    const auto& entry = read.partition_entry[n - 1];
    auto info = sgdisk_info(path, n);
    EXPECT_EQ(entry.partition_style, kPartitionStyleGpt);
    EXPECT_EQ(entry.partition_number, static_cast<uint32_t>(n));
    const uint64_t start = std::stoull(info["First sector"]);
    const uint64_t end = std::stoull(info["Last sector"]);
    EXPECT_EQ(entry.starting_offset, static_cast<int64_t>(start * 512));
    EXPECT_EQ(entry.partition_length, static_cast<int64_t>((end - start + 1) * 512));
    // sgdisk prints a description after the type GUID. The first 36 characters are the GUID
    // itself.
    EXPECT_EQ(braced(entry.gpt.partition_type), braced(info["Partition GUID code"].substr(0, 36)));
    EXPECT_EQ(braced(entry.gpt.partition_id), braced(info["Partition unique GUID"]));
    // sgdisk prints the flags in hexadecimal without a prefix, so base 16 must be given. The
    // unsigned parse is needed because bit 63 does not fit a signed value.
    EXPECT_EQ(entry.gpt.attributes, std::stoull(info["Attribute flags"], nullptr, 16));
    const std::string name = info["Partition name"];
    EXPECT_EQ("'" + name_utf8(entry.gpt) + "'", name);
  }
  // The loop only shows agreement with sgdisk. These two lines tie partition 3 to what the script
  // asked for.
  EXPECT_EQ(read.partition_entry[2].gpt.attributes, uint64_t{1} << 63);
  EXPECT_EQ(name_utf8(read.partition_entry[2].gpt), "Basic data");
}

TEST_F(PartitionTableReadTest, MbrDiskReportsFourEntriesPerTable) {
  const auto path = make_image(0, 64 * kMiB);
  int status = 0;
  // Each line is start, size, type and boot flag. An empty start means the next free place and an
  // empty size the rest, so type 5 takes the remaining disk and the two lines after it become
  // logicals inside it. The doubled backslashes leave \n for printf to expand.
  run("printf 'label: dos\\nlabel-id: 0x1234abcd\\n,8M,7,*\\n,8M,c\\n,8M,83\\n,,5\\n,10M,7\\n,,b\\n' | sfdisk -q " +
          quoted(path),
      &status);
  ASSERT_EQ(status, 0);
  const auto listed = parted(path); // 1, 2, 3 primary, 4 extended, 5 and 6 logical
  ASSERT_EQ(listed.size(), 6u);

  const auto read = layout(0);
  ASSERT_EQ(read.partition_style, kPartitionStyleMbr);
  EXPECT_EQ(read.mbr.signature, 0x1234abcdu);
  ASSERT_EQ(read.partition_entry.size(), 12u); // the MBR's four, then four per EBR

  struct Expected {
    size_t entry;
    int parted_number; // the line of parted's listing
    uint32_t number;
    uint8_t type; // as the sfdisk script set it
    bool boot;
    bool recognized;
  };
  // Entry index, parted number and partition number all differ. The logicals fill the first slot
  // of each EBR, entries 4 and 8. The extended partition has number 0 and uses none up, so the
  // first logical is 4 where parted says 5.
  const Expected cases[] = {
      {0, 1, 1, 0x07, true, true},   {1, 2, 2, 0x0C, false, true}, {2, 3, 3, 0x83, false, false},
      {3, 4, 0, 0x05, false, false}, {4, 5, 4, 0x07, false, true}, {8, 6, 5, 0x0B, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto& entry = read.partition_entry[c.entry];
    const auto& want = listed[c.parted_number - 1];
    EXPECT_EQ(want.number, c.parted_number);
    EXPECT_EQ(entry.partition_style, kPartitionStyleMbr);
    EXPECT_EQ(entry.partition_number, c.number);
    EXPECT_EQ(entry.starting_offset, static_cast<int64_t>(want.start));
    EXPECT_EQ(entry.partition_length, static_cast<int64_t>(want.size));
    EXPECT_EQ(entry.mbr.partition_type, c.type);
    EXPECT_EQ(entry.mbr.boot_indicator, want.flags.find("boot") != std::string::npos);
    EXPECT_EQ(entry.mbr.boot_indicator, c.boot);
    EXPECT_EQ(entry.mbr.recognized_partition, c.recognized);
  }
  // The primaries' type bytes as sector 0 holds them.
  const auto table = read_bytes(path, 446, 64);
  // A table record is 16 bytes with its type at byte 4, so slot 1 is read from index 20 of the 64
  // bytes.
  for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(read.partition_entry[slot].mbr.partition_type, table[slot * 16 + 4]);
  // Hidden sectors: a primary's start, a logical's distance from its EBR.
  EXPECT_EQ(read.partition_entry[0].mbr.hidden_sectors, listed[0].start / 512);
  const uint64_t extended = listed[3].start;
  // The first EBR lies at the very start of the extended partition, so that start serves as its
  // position.
  EXPECT_EQ(read.partition_entry[4].mbr.hidden_sectors, (listed[4].start - extended) / 512);
  // The first EBR's link leads to the second EBR, between the logicals.
  const auto& link = read.partition_entry[5];
  // Like the extended partition, a link is no partition of its own and gets number 0.
  EXPECT_EQ(link.partition_number, 0u);
  EXPECT_EQ(link.mbr.partition_type, 0x05);
  EXPECT_GE(static_cast<uint64_t>(link.starting_offset), listed[4].start + listed[4].size);
  EXPECT_LT(static_cast<uint64_t>(link.starting_offset), listed[5].start);
  // A link counts its hidden sectors from the start of the extended partition, while a logical
  // counts from its own EBR.
  EXPECT_EQ(link.mbr.hidden_sectors, (link.starting_offset - extended) / 512);
  // The link spans the second EBR, the gap after it and the second logical, so both end at the
  // same byte.
  EXPECT_EQ(static_cast<uint64_t>(link.starting_offset + link.partition_length), listed[5].start + listed[5].size);
  EXPECT_EQ(read.partition_entry[8].mbr.hidden_sectors, (listed[5].start - link.starting_offset) / 512);
  // The last EBR has no link; the spare slots are empty.
  for (size_t empty : {6u, 7u, 9u, 10u, 11u}) {
    // Entries 6 and 7 are spare slots of the first EBR, 9 is where the second EBR would hold its
    // link, and 10 and 11 are its spares.
    EXPECT_EQ(read.partition_entry[empty], PartitionInformationEx{}) << empty;
  }
}

TEST_F(PartitionTableReadTest, EmptyMbrAndRawDisks) {
  const auto raw = make_image(0, 8 * kMiB);
  auto read = layout(0);
  EXPECT_EQ(read.partition_style, kPartitionStyleRaw);
  EXPECT_TRUE(read.partition_entry.empty());

  int status = 0;
  run("printf 'label: dos\\nlabel-id: 0x00c0ffee\\n' | sfdisk -q " + quoted(raw), &status);
  ASSERT_EQ(status, 0);
  read = layout(0);
  EXPECT_EQ(read.partition_style, kPartitionStyleMbr);
  EXPECT_EQ(read.mbr.signature, 0x00c0ffeeu);
  // An empty MBR still reports its four slots, whereas the raw disk above reports no entries at
  // all.
  ASSERT_EQ(read.partition_entry.size(), 4u);
  for (const auto& entry : read.partition_entry) EXPECT_EQ(entry, PartitionInformationEx{});
}

TEST_F(PartitionTableReadTest, GptOf4096ByteSectorsFromFdisk) {
  const auto path = make_image(1, 64 * kMiB);
  int status = 0;
  // An image file has no sector size of its own, so fdisk must be told. The blank answers accept
  // its defaults for partition number and first sector.
  run("printf 'g\\nn\\n\\n\\n+16M\\nn\\n\\n\\n+8M\\nw\\n' | fdisk -b 4096 " + quoted(path), &status);
  ASSERT_EQ(status, 0);
  const auto read = layout(1);
  ASSERT_EQ(read.partition_style, kPartitionStyleGpt);
  ASSERT_EQ(read.partition_entry.size(), 2u);
  // fdisk aligns to 1 MiB; the sizes are the script's. The usable range is
  // the header's own (first and last usable LBA at bytes 40 and 48).
  const auto usable = read_bytes(path, 4096 + 40, 16);
  uint64_t first = 0, last = 0;
  // The fields are little-endian, so the loop goes from the highest byte down. Bytes 00 01
  // followed by zeros give 1 at i = 1 and 256 at i = 0.
  for (int i = 7; i >= 0; --i) first = first << 8 | usable[i], last = last << 8 | usable[8 + i];
  EXPECT_EQ(read.gpt.starting_usable_offset, static_cast<int64_t>(first * 4096));
  EXPECT_EQ(read.gpt.usable_length, static_cast<int64_t>((last - first + 1) * 4096));
  EXPECT_EQ(read.partition_entry[0].starting_offset, static_cast<int64_t>(kMiB));
  EXPECT_EQ(read.partition_entry[0].partition_length, static_cast<int64_t>(16 * kMiB));
  EXPECT_EQ(read.partition_entry[1].starting_offset, static_cast<int64_t>(17 * kMiB));
  EXPECT_EQ(read.partition_entry[1].partition_length, static_cast<int64_t>(8 * kMiB));
  // The header sits in the second 4096-byte sector, not at byte 512.
  const auto header = read_bytes(path, 4096, 8);
  EXPECT_EQ(std::string(header.begin(), header.end()), "EFI PART");
}

TEST_F(PartitionTableReadTest, DamagedPrimaryGptReadsFromBackupWithoutRepair) {
  const auto path = make_image(0, 32 * kMiB);
  int status = 0;
  run("sgdisk -o -n 1:2048:+4M -t 1:0700 -c 1:Data -n 2:0:+4M " + quoted(path), &status);
  ASSERT_EQ(status, 0);
  const auto intact = layout(0);
  ASSERT_EQ(intact.partition_entry.size(), 2u);
  // The backup header fills the last 512-byte sector, here at byte 33553920.
  const uint64_t backup_header = 32 * kMiB - 512;

  struct Case {
    const char* what;
    std::vector<uint64_t> offsets; // bytes whose bits are flipped
    bool protective;               // both copies bad: read as MBR
  };
  // Byte 16 of a header belongs to its own checksum. Byte 56 of the entry array is the first
  // letter of partition 1's name, which only the array's checksum protects: a reader that skipped
  // that check would return a changed name.
  const Case cases[] = {
      {"primary header checksum", {512 + 16}, false},
      {"primary entry array", {1024 + 56}, false},
      {"both headers", {512 + 16, backup_header + 16}, true},
  };
  const std::string clean = sha256(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (uint64_t at : c.offsets) write_bytes(path, at, {static_cast<uint8_t>(read_bytes(path, at, 1)[0] ^ 0xFF)});
    const std::string damaged = sha256(path);
    const auto read = layout(0);
    EXPECT_EQ(sha256(path), damaged); // a read never repairs
    if (c.protective) {
      ASSERT_EQ(read.partition_style, kPartitionStyleMbr);
      ASSERT_EQ(read.partition_entry.size(), 4u);
      // 238 is 0xEE, the protective MBR's type, and its entry starts at sector 1.
      EXPECT_EQ(read.partition_entry[0].mbr.partition_type, 238);
      EXPECT_EQ(read.partition_entry[0].starting_offset, 512);
    } else {
      EXPECT_EQ(read, intact);
    }
    // Flipping the same bits twice restores them, so each case starts from the undamaged image, as
    // the hash then confirms.
    for (uint64_t at : c.offsets) write_bytes(path, at, {static_cast<uint8_t>(read_bytes(path, at, 1)[0] ^ 0xFF)});
    ASSERT_EQ(sha256(path), clean);
  }
}

TEST_F(PartitionTableReadTest, LayoutsThatDoNotFitTheCallersRoom) {
  struct Case {
    const char* what;
    std::string script; // for sgdisk (GPT) or sfdisk (MBR)
    bool gpt;
    size_t entries;
    int32_t expected;
  };
  std::string gpt64, gpt65;
  for (int i = 1; i <= 65; ++i) {
    (i <= 64 ? gpt64 : gpt65) += fmt::format(" -n {}:0:+64K", i);
  }
  // Until here gpt65 holds only the 65th argument, because the loop sent the first 64 to gpt64.
  gpt65 = gpt64 + gpt65;
  // Each logical costs a whole EBR of four entries: 15 logicals make 4 + 15 * 4 = 64 entries, and
  // 16 make 68.
  std::string mbr15 = "label: dos\\n,1M,7\\n,,5\\n", mbr16;
  for (int i = 0; i < 15; ++i) mbr15 += ",1M,7\\n";
  mbr16 = mbr15 + ",1M,7\\n";
  const Case cases[] = {
      {"64 GPT entries", gpt64, true, 64, 0},
      {"65 GPT entries", gpt65, true, 0, kErrorInsufficientBuffer},
      {"15 logicals", mbr15, false, 64, 0},
      {"16 logicals", mbr16, false, 0, kErrorInsufficientBuffer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = make_image(0, 64 * kMiB);
    int status = 0;
    if (c.gpt) {
      run("sgdisk -o" + c.script + " " + quoted(path), &status);
    } else {
      run("printf '" + c.script + "' | sfdisk -q " + quoted(path), &status);
    }
    ASSERT_EQ(status, 0);
    auto disk = open(0, kGenericRead);
    DriveLayoutInformationEx read;
    // 0x2430 is 9264 bytes, room for a 48-byte header and 64 entries of 144 bytes, so 64 entries
    // fit exactly.
    EXPECT_EQ(disk->get_drive_layout(0x2430, read), c.expected);
    // A refused query must leave no partial list behind, so zero entries are expected along with
    // the error.
    EXPECT_EQ(read.partition_entry.size(), c.entries);
  }
}

} // namespace
} // namespace platform
