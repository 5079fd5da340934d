// VHDX files and GPT disks that the layout and the GPT builder make, checked
// by qemu-img (check, compare), sgdisk (-v) and the reader.

#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/tests/log_capture.h"
#include "platform/testing/temp_folder.h"
#include "restore/vhdx/gpt_layout.h"
#include "restore/vhdx/tests/file_vhdx_writer.h"
#include "restore/vhdx/tests/vhdx_test_files.h"
#include "restore/vhdx/vhdx_layout.h"
#include "storage/fixed_char_reader.h"

namespace vkvhdx {
namespace {

using namespace vkvhdx::testing;
using virel::testing::TempFolder;

// The standard fixes the output of mt19937, so a seed gives the same bytes on every run; each byte
// is the low 8 bits of one draw.
std::string block_of(uint64_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

// The pointer borrows the string's buffer, so the string has to outlive it and stay unchanged in
// size.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(VhdxLayoutTest, BlockSizesOfVhdxAreAcceptedAndOthersRefused) {
  TempFolder folder("dxq-vhdx-");
  struct Case {
    uint64_t size;
    bool accepted;
  };
  // The accepted sizes include both ends of the range, 1 MiB and 256 MiB. 3 MiB and 1.5 MiB lie
  // inside it and are refused because they are not powers of two.
  const Case cases[] = {{kMiB, true},        {2 * kMiB, true},         {256 * kMiB, true}, {3 * kMiB, false},
                        {512 * kMiB, false}, {kMiB + kMiB / 2, false}, {0, false},         {kMiB / 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    virel::testing::LogCapture log;
    FileVhdxWriter output(folder / "x.vhdx");
    auto layout = VHDXLayout::create(output, c.size, 4, 512);
    EXPECT_EQ(layout.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(layout.error(), virel::make_error_code(virel::VR_INVALID_PARAMETER));
      EXPECT_EQ(log.count(fmt::format("Invalid VHDX block size {}", c.size)), 1u);
      // The size is checked before prepare, so a refusal leaves no output file behind.
      EXPECT_EQ(output.prepared, 0);
    }
  }
}

// With 512-byte sectors a chunk covers 2^23 sectors, 4 GiB, which is 128 blocks of 32 MiB. Block n
// therefore sits at BAT index n + n / 128: block 127 at 127, but block 128 at 129.
TEST(VhdxLayoutTest, BatHoldsASectorBitmapEntryPerChunk) {
  TempFolder folder("dxq-vhdx-");
  FileVhdxWriter output(folder / "x.vhdx");
  auto layout = VHDXLayout::create(output, 32 * kMiB, 130, 512);
  ASSERT_TRUE(layout.has_value());
  // 130 payload entries plus 2 bitmap entries: the second chunk holds only 2 blocks and still gets
  // its own.
  EXPECT_EQ(layout.value().bat().size(), 132u);
  EXPECT_EQ(layout.value().bat_size(), kMiB);
  // Slot 0 starts where the prepared file ends; payload space is added only when a slot is
  // written.
  EXPECT_EQ(layout.value().slot_offset(0), 4 * kMiB);
  EXPECT_EQ(fs::file_size(folder / "x.vhdx"), 4 * kMiB); // prepare's initial size
  // An empty std::error_code converts to false, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(layout.value().map_block(128, 3));
  // Slot 3 starts at 4 MiB + 96 MiB = 100 MiB. Slot offsets are whole MiB, which leaves the low
  // bits free for the state, 6 for a fully present block.
  EXPECT_EQ(layout.value().bat()[129], (4 * kMiB + 3 * 32 * kMiB) | 6);
  EXPECT_EQ(layout.value().bat()[128], 0u); // the sector bitmap entry stays 0
  // An entry changes once.
  EXPECT_EQ(layout.value().map_block(128, 4), virel::make_error_code(virel::VR_INTERNAL_ERROR));
  EXPECT_EQ(layout.value().mark_zero_block(128), virel::make_error_code(virel::VR_INTERNAL_ERROR));
  ASSERT_FALSE(layout.value().mark_zero_block(0));
  // State 2 marks a zero block; the offset part stays 0 because no slot backs it.
  EXPECT_EQ(layout.value().bat()[0], 2u);
  // Blocks run from 0 to 129, so 130 is the first one out of range.
  EXPECT_EQ(layout.value().map_block(130, 5), virel::make_error_code(virel::VR_INTERNAL_ERROR));
}

// A disk of present, zero, absent and short blocks: qemu-img finds the file
// sound and equal to the raw disk it stands for, and the reader agrees.
TEST(VhdxLayoutTest, FilesPassQemuCheckAndCompareWithTheirRawDisk) {
  TempFolder folder("dxq-vhdx-");
  // The second pass adds the optional metadata item, which may change the metadata but not the
  // disk's contents.
  for (bool with_item : {false, true}) {
    SCOPED_TRACE(with_item);
    const fs::path vhdx = folder / "layout.vhdx", raw = folder / "expected.raw";
    const uint64_t block = kMiB, blocks = 6;
    // Starting from zeros covers zero block 1, absent blocks 2 and 4, and the tail of short block
    // 5.
    std::string expected(block * blocks, '\0');
    FileVhdxWriter output(vhdx);
    auto layout = VHDXLayout::create(output, block, blocks, 512);
    ASSERT_TRUE(layout.has_value());
    VHDXLayout& l = layout.value();
    // Block 3 first, then block 0, then a short block 5; block 1 zero, the
    // others absent.
    const std::string b3 = block_of(block, 3), b0 = block_of(block, 0), b5 = block_of(block / 2 + 17, 5);
    // Slots are numbered in the order of writing, not by block: block 3 gets slot 0, block 0 slot
    // 1 and block 5 slot 2. Only the map_block calls below tie a slot to its block.
    auto s3 = l.write_block_data(bytes(b3), b3.size());
    auto s0 = l.write_block_data(bytes(b0), b0.size());
    auto s5 = l.write_block_data(bytes(b5), b5.size());
    ASSERT_TRUE(s3.has_value() && s0.has_value() && s5.has_value());
    EXPECT_EQ(s3.value(), 0u);
    EXPECT_EQ(s5.value(), 2u);
    ASSERT_FALSE(l.map_block(3, s3.value()));
    ASSERT_FALSE(l.map_block(0, s0.value()));
    ASSERT_FALSE(l.map_block(5, s5.value()));
    ASSERT_FALSE(l.mark_zero_block(1));
    expected.replace(3 * block, block, b3);
    expected.replace(0, block, b0);
    expected.replace(5 * block, b5.size(), b5);
    const std::optional<DataPartitionItem> item =
        with_item ? std::optional<DataPartitionItem>(DataPartitionItem{7, 0x1122334455667788ull, 5 * kMiB, 9})
                  : std::nullopt;
    const Guid disk_id = guid_from_text("{12345678-9ABC-DEF0-1122-334455667788}");
    auto info = l.finish(block * blocks, disk_id, item);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(output.flushed, 1);
    // Zero block 1 takes no slot and is not counted as present.
    EXPECT_EQ(info.value().present_block_count, 3u);
    EXPECT_EQ(info.value().physical_sector_size, 4096u);
    write_all(raw, expected);

    // output still holds the file open here, so qemu-img depends on finish having flushed the
    // buffered bytes.
    must_run("qemu-img check -q -f vhdx " + quoted(vhdx));
    must_run("qemu-img compare -q -f vhdx -F raw " + quoted(vhdx) + " " + quoted(raw));

    auto reader = open_vhdx(vhdx);
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    const VhdxImageInfo& read = reader.value()->image_info();
    EXPECT_EQ(read.creator, kCreator);
    EXPECT_EQ(read.page83_data, disk_id);
    EXPECT_EQ(read.metadata_entries.size(), with_item ? 6u : 5u);
    EXPECT_EQ(read.present_block_count, 3u);
    EXPECT_EQ(read.first_payload_offset, l.slot_offset(0));
    ASSERT_EQ(read.data_partition_item.has_value(), with_item);
    if (with_item) {
      EXPECT_EQ(read.data_partition_item->value4, 0x1122334455667788ull);
      EXPECT_EQ(read.data_partition_item->value12, 5 * kMiB);
      const MetadataEntry& last = read.metadata_entries.back();
      // An item not marked as required lets a reader that does not know it open the file all the
      // same.
      EXPECT_TRUE(last.is_user && !last.is_virtual_disk && !last.is_required);
    }
    // Same identifiers, their own sequence numbers and checksums.
    EXPECT_EQ(load_le64(read.header1.data() + 8), 1u);
    EXPECT_EQ(load_le64(read.header2.data() + 8), 2u);
    // Bytes 16 to 47 are the file-write and data-write GUIDs.
    EXPECT_TRUE(std::equal(read.header1.begin() + 16, read.header1.begin() + 48, read.header2.begin() + 16));
    const std::string raw_text = read_all(vhdx);
    for (uint64_t at : {kHeader1Offset, kHeader2Offset}) {
      const auto* h = bytes(raw_text) + at;
      // The checksum lies inside the bytes it covers, at offset 4, so it has to be taken as zero
      // here as it was when written.
      EXPECT_EQ(load_le32(h + 4), crc32c_with_zero_field(h, kHeaderLength, 4));
    }
    fs::remove(vhdx);
  }
}

TEST(VhdxLayoutTest, ALongBlockIsRefusedBeforeItReachesTheNextSlot) {
  TempFolder folder("dxq-vhdx-");
  FileVhdxWriter output(folder / "x.vhdx");
  auto layout = VHDXLayout::create(output, kMiB, 4, 512);
  ASSERT_TRUE(layout.has_value());
  virel::FixedCharReader too_long(1, kMiB + 1);
  auto refused = layout.value().write_block(too_long);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), virel::make_error_code(virel::VR_INTERNAL_ERROR));
  // The file ends exactly where slot 1 would begin: slot 0 was extended to a whole block and the
  // extra byte was not written past it.
  EXPECT_EQ(fs::file_size(folder / "x.vhdx"), layout.value().slot_offset(1));
  // The slot is used up all the same.
  virel::FixedCharReader exact(2, kMiB);
  auto next = layout.value().write_block(exact);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next.value(), 1u);
}

GptPartitionSpec spec(uint64_t size, const char* type, const char* unique, const std::u16string& name) {
  GptPartitionSpec p;
  p.size = size;
  // fmt turns each doubled brace into a literal one, so the text ends up inside a single pair.
  p.type = guid_from_text(fmt::format("{{{}}}", type));
  p.unique = guid_from_text(fmt::format("{{{}}}", unique));
  p.name = name;
  return p;
}

TEST(GptLayoutTest, TwoPartitionsLandWhereSgdiskFindsThem) {
  TempFolder folder("dxq-gpt-");
  const Guid disk = guid_from_text("{D15C0000-1111-2222-3333-444455556666}");
  // The MBR, the header and 32 sectors of entries take LBA 0 to 33. The first partition has
  // 1,031,168 bytes, or 2,014 sectors, and so covers LBA 34 to 2047, which puts the second at
  // 2048, the 1 MiB mark.
  const std::vector<GptPartitionSpec> partitions = {
      spec(kMiB - 17 * kKiB, "E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "0A0A0A0A-1111-4222-8333-444444444444",
           u"Microsoft reserved partition"),
      spec(8 * kMiB, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "0B0B0B0B-1111-4222-8333-555555555555",
           u"Basic data partition"),
  };
  auto layout = build_gpt_layout(disk, partitions, 512);
  ASSERT_TRUE(layout.has_value());
  const std::string& primary = layout.value().primary;
  const std::string& backup = layout.value().backup;
  ASSERT_EQ(primary.size(), 512 + 512 + 16384u);
  ASSERT_EQ(backup.size(), 16384 + 512u);
  const auto* header = bytes(primary) + 512;
  // The disk has 34 + 2,014 + 16,384 + 33 = 18,465 sectors. The backup header takes the last, LBA
  // 18,464, and the backup entries the 32 before it, from 18,432.
  EXPECT_EQ(load_le64(header + 48), 18431u); // last usable
  EXPECT_EQ(load_le64(header + 32), 18464u); // the backup header's LBA
  // Each entry is 128 bytes, with its first LBA at offset 32 and its last, inclusive, at 40.
  const auto* entries = bytes(primary) + 1024;
  EXPECT_EQ(load_le64(entries + 32), 34u);
  EXPECT_EQ(load_le64(entries + 40), 2047u);
  EXPECT_EQ(load_le64(entries + 128 + 32), 2048u);
  EXPECT_EQ(load_le64(entries + 128 + 40), 18431u);
  // The protective MBR: boot code of our own, one 0xEE record of all-ones size.
  const auto* mbr = bytes(primary);
  EXPECT_EQ(std::string(primary.data(), 440).find("Missing operating system") != std::string::npos, true);
  // The first partition record starts at 446, so its type is at 450, its starting LBA at 454 and
  // its sector count at 458.
  EXPECT_EQ(mbr[450], 0xEE);
  EXPECT_EQ(load_le32(mbr + 454), 1u);
  EXPECT_EQ(load_le32(mbr + 458), 0xFFFFFFFFu);
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(mbr[511], 0xAA);

  // The disk: primary at 0, backup ending at its last byte.
  const uint64_t total = 18465 * 512;
  std::string disk_bytes(total, '\0');
  disk_bytes.replace(0, primary.size(), primary);
  disk_bytes.replace(total - backup.size(), backup.size(), backup);
  const fs::path image = folder / "disk.img";
  write_all(image, disk_bytes);
  EXPECT_NE(must_run("sgdisk -v " + quoted(image)).find("No problems found."), std::string::npos);
  const std::string first = must_run("sgdisk -i 1 " + quoted(image));
  // The trailing space stops a longer number, such as 340, from matching.
  EXPECT_NE(first.find("First sector: 34 "), std::string::npos) << first;
  EXPECT_NE(first.find("Last sector: 2047 "), std::string::npos) << first;
  EXPECT_NE(first.find("Partition name: 'Microsoft reserved partition'"), std::string::npos) << first;
  EXPECT_NE(first.find("0A0A0A0A-1111-4222-8333-444444444444"), std::string::npos) << first;
  const std::string second = must_run("sgdisk -i 2 " + quoted(image));
  EXPECT_NE(second.find("First sector: 2048 "), std::string::npos) << second;
  EXPECT_NE(second.find("Last sector: 18431 "), std::string::npos) << second;
  EXPECT_NE(second.find("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"), std::string::npos) << second;
  EXPECT_NE(must_run("sgdisk -p " + quoted(image)).find("D15C0000-1111-2222-3333-444455556666"), std::string::npos);
}

TEST(GptLayoutTest, RefusesMorePartitionsOrLongerNamesThanAnEntryHolds) {
  const Guid disk{};
  // Both limits are met exactly: a name of 36 units takes 72 bytes from offset 56 and ends at byte
  // 128 of its entry, and 128 entries fill the 16,384-byte array.
  std::vector<GptPartitionSpec> many(128, spec(kMiB, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7",
                                               "0B0B0B0B-1111-4222-8333-555555555555", std::u16string(36, u'n')));
  EXPECT_TRUE(build_gpt_layout(disk, many, 512).has_value());
  EXPECT_TRUE(build_gpt_layout(disk, many, 4096).has_value());
  many.push_back(many.front());
  EXPECT_EQ(build_gpt_layout(disk, many, 512).error(), virel::make_error_code(virel::VR_INVALID_PARAMETER));
  std::vector<GptPartitionSpec> long_name = {spec(kMiB, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7",
                                                  "0B0B0B0B-1111-4222-8333-555555555555", std::u16string(37, u'n'))};
  EXPECT_EQ(build_gpt_layout(disk, long_name, 512).error(), virel::make_error_code(virel::VR_INVALID_PARAMETER));
  // The sector size is checked even when there are no partitions.
  EXPECT_EQ(build_gpt_layout(disk, {}, 520).error(), virel::make_error_code(virel::VR_INVALID_PARAMETER));
}

TEST(GptLayoutTest, FourKibSectorsStartAtLba6) {
  auto layout = build_gpt_layout(
      Guid{}, {spec(4 * kMiB, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "0B0B0B0B-1111-4222-8333-555555555555", u"x")},
      4096);
  ASSERT_TRUE(layout.has_value());
  ASSERT_EQ(layout.value().primary.size(), 4096 + 4096 + 16384u);
  const auto* entries = bytes(layout.value().primary) + 8192;
  // The entry array takes 16,384 / 4,096 = 4 sectors after the MBR and the header, so the first
  // usable LBA is 2 + 4 = 6.
  EXPECT_EQ(load_le64(entries + 32), 6u);
  EXPECT_EQ(load_le64(bytes(layout.value().primary) + 4096 + 40), 6u);
}

TEST(GptLayoutTest, MaskedCrcTakesTheWindowAsZero) {
  const std::string digits = "123456789";
  // A window that starts at count masks nothing, which gives the plain CRC.
  EXPECT_EQ(crc32_update_masked(bytes(digits), 9, 9, 0), 0xCBF43926u); // the check value of CRC-32
  std::string masked = digits;
  // Offsets 2 to 4 hold the digits 3, 4 and 5.
  masked.replace(2, 3, std::string(3, '\0'));
  EXPECT_EQ(crc32_update_masked(bytes(digits), 9, 2, 3), crc32_update_masked(bytes(masked), 9, 9, 0));
}

TEST(GptLayoutTest, BootCodeShowsTheThreeTextsInItsFirst440Bytes) {
  const auto& code = protective_mbr_boot_code();
  ASSERT_EQ(code.size(), 440u);
  const std::string text(code.begin(), code.end());
  for (const char* message :
       {"Invalid partition table", "Error loading operating system", "Missing operating system"}) {
    EXPECT_NE(text.find(message), std::string::npos) << message;
  }
  // Each text's address as the code loads it (mov si, imm16 at 0x7C00 + offset).
  for (size_t at : {size_t{0x0F}, size_t{0x15}, size_t{0x1B}}) {
    const size_t target = load_le16(code.data() + at) - 0x7C00;
    // An address below 0x7C00 wraps to a huge offset and fails here, before compare could throw
    // for a position past the end.
    ASSERT_LT(target, code.size());
    EXPECT_TRUE(text.compare(target, 7, "Invalid") == 0 || text.compare(target, 5, "Error") == 0 ||
                text.compare(target, 7, "Missing") == 0)
        << at;
  }
}

} // namespace
} // namespace vkvhdx
