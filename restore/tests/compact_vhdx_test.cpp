// The compact VHDX of a storage-format image: its layout for volumes of
// stored, zero and patched blocks, and the wrap stream whose bytes, written
// to a file, are a VHDX that qemu-img checks, whose raw disk holds the
// volume in partition 2 (cmp, sgdisk) and whose partitions 7-Zip lists.

#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/tests/log_capture.h"
#include "platform/testing/disk_image_tools.h"
#include "platform/testing/temp_folder.h"
#include "restore/compact_vhdx.h"
#include "restore/vhdx/vhdx_format.h"
#include "restore/vhdx/vhdx_reader.h"
#include "restore/vhdx_restore_writer.h"
#include "storage/file_reader.h"
#include "storage/md5_context.h"
#include "storage/string_reader.h"
#include "testbed/backup/backup_writer.h"

namespace ImageRestoreLib {
namespace {

namespace fs = std::filesystem;
using platform::disk_testing::quoted;
using platform::disk_testing::run;
using virel::testing::TempFolder;
using vkvhdx::kMiB;

// This file name is itself a GUID, which the layout takes as the disk's identifier; sgdisk is
// expected to print it below.
constexpr char kFileName[] = "6f1e2d3c-4b5a-4978-8a9b-0c1d2e3f4a5b";
constexpr char kReservedGuid[] = "0a0a0a0a-1111-4222-8333-444444444444";
constexpr char kDataGuid[] = "0b0b0b0b-1111-4222-8333-555555555555";

// Hands out the reserved partition's GUID on the first call and the data partition's on later
// ones. The counter is shared by copies of the returned function, so the sequence goes on even if
// the source is copied, while a new fixed_uuids() starts over.
UuidSource fixed_uuids() {
  auto next = std::make_shared<int>(0);
  return [next] { return std::string((*next)++ == 0 ? kReservedGuid : kDataGuid); };
}

std::string run_ok(const std::string& command) {
  int status = -1;
  std::string out = run(command, &status);
  // Does not end the test on a failure, so callers go on to search whatever output there was.
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

// A volume of whole blocks (the last may be short); a block is zeros or
// random data.
struct Volume {
  uint32_t block_size;
  std::string bytes;
  std::vector<virel::BlockRef> blocks;

  // zero needs an entry for each block, counting a short last one, because it is indexed
  // unchecked. A 5 MiB volume of 2 MiB blocks takes three.
  Volume(uint32_t b, uint64_t size, const std::vector<bool>& zero) : block_size(b), bytes(size, '\0') {
    // Seeding with the size gives the same bytes on each run.
    std::mt19937 random(static_cast<uint32_t>(size));
    for (size_t i = 0; i * b < size; ++i) {
      // For that 5 MiB volume the third block has min(2, 5 - 4) = 1 MiB.
      const uint64_t length = std::min<uint64_t>(b, size - i * b);
      if (!zero[i]) {
        for (uint64_t j = 0; j < length; ++j) bytes[i * b + j] = static_cast<char>(random());
      }
      // The layout is computed from the block references and never sees the bytes, so the MD5 has
      // to be that of the real content. A short block is hashed at its own length, without
      // padding.
      virel::StringReader reader(bytes.data() + i * b, length);
      auto md5 = virel::calc_md5_stream(reader);
      EXPECT_TRUE(md5.has_value());
      virel::BlockRef ref;
      // Keeps the block's number, plus one, in the reference so that stored can find its bytes
      // again. One byte holds it, which limits a volume to 255 blocks.
      ref.name[0] = static_cast<uint8_t>(i + 1);
      std::copy(md5.value().begin(), md5.value().end(), ref.md5.begin());
      blocks.push_back(ref);
    }
  }

  // What the restore stream carries: the stored blocks back to back.
  std::string stored(const std::vector<virel::BlockRef>& stored_blocks) const {
    std::string out;
    for (const auto& ref : stored_blocks) {
      const size_t i = ref.name[0] - 1u;
      // substr stops at the end of the volume, so a short last block goes out short and its
      // padding is left to the wrap stream.
      out += bytes.substr(i * block_size, block_size);
    }
    return out;
  }
};

// Writes the wrap stream of the layout over the stored blocks to path.
uint64_t write_wrapped(const CompactVhdxLayout& layout, const Volume& volume, const fs::path& path) {
  // The payload must follow the order of stored_blocks, since the header's BAT entries already
  // point at those places.
  const std::string stored = volume.stored(layout.stored_blocks);
  auto stream =
      make_compact_vhdx_wrap(layout.header, volume.block_size)(std::make_unique<virel::StringReaderWithData>(stored));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint8_t> piece(1 << 20);
  uint64_t total = 0;
  for (;;) {
    auto n = stream->read(piece.data(), piece.size());
    EXPECT_TRUE(n.has_value());
    // An error ends the loop as the end of the stream does. The expectation above has then already
    // recorded it.
    if (!n.has_value() || n.value() == 0) break;
    out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n.value()));
    total += n.value();
  }
  // The length the stream announces must match what it delivers, including header and padding.
  EXPECT_EQ(total, stream->length());
  return total;
}

// The BAT entry of virtual block k in the header bytes.
uint64_t bat_entry(const CompactVhdxLayout& layout, uint32_t block_size, uint64_t k) {
  // A VHDX BAT places a sector bitmap entry after each chunk of payload entries, so the index of
  // block k depends on this ratio. With 512-byte sectors and 2 MiB blocks a chunk is 2048 blocks,
  // far more than these volumes have.
  const uint64_t ratio = vkvhdx::chunk_ratio(512, block_size);
  // The table starts 3 MiB into the header and has 8 bytes per entry. The low three bits are the
  // block's state, and the bits from 20 up give its file offset in MiB.
  return vkvhdx::load_le64(layout.header->data() + 3 * kMiB + 8 * vkvhdx::bat_index(k, ratio));
}

// The finished file as the outside tools see it.
void check_with_outside_tools(const fs::path& vhdx, const Volume& volume, const fs::path& folder) {
  run_ok("qemu-img check -q -f vhdx " + quoted(vhdx));
  const fs::path raw = folder / "disk.raw", volume_file = folder / "volume.img";
  // The conversion yields the virtual disk itself, so the checks below do not rely on the
  // project's own reader.
  run_ok("qemu-img convert -f vhdx -O raw " + quoted(vhdx) + " " + quoted(raw));
  {
    std::ofstream out(volume_file, std::ios::binary | std::ios::trunc);
    out.write(volume.bytes.data(), static_cast<std::streamsize>(volume.bytes.size()));
  }
  // Partition 2 begins at block 1 of the virtual disk and holds the volume.
  run_ok(
      fmt::format("cmp -n {} -i {}:0 {} {}", volume.bytes.size(), volume.block_size, quoted(raw), quoted(volume_file)));
  EXPECT_NE(run_ok("sgdisk -v " + quoted(raw)).find("No problems found."), std::string::npos);
  const std::string second = run_ok("sgdisk -i 2 " + quoted(raw));
  // The blank after the number keeps 4096 from matching 40960.
  EXPECT_NE(second.find(fmt::format("First sector: {} ", volume.block_size / 512)), std::string::npos) << second;
  // The last sector is inclusive. With 2 MiB blocks and a 6 MiB volume it is 8 MiB / 512 - 1 =
  // 16383, and the first is 4096.
  EXPECT_NE(second.find(fmt::format("Last sector: {} ", (volume.block_size + volume.bytes.size()) / 512 - 1)),
            std::string::npos)
      << second;
  // sgdisk prints GUIDs in upper case, so this is kDataGuid in that form.
  EXPECT_NE(second.find("0B0B0B0B-1111-4222-8333-555555555555"), std::string::npos) << second;
  EXPECT_NE(second.find("'Basic data partition'"), std::string::npos) << second;
  EXPECT_NE(run_ok("sgdisk -p " + quoted(raw)).find("6F1E2D3C-4B5A-4978-8A9B-0C1D2E3F4A5B"), std::string::npos);
  const std::string listing = run_ok("7zz l " + quoted(raw));
  EXPECT_NE(listing.find("Basic data partition"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Microsoft reserved partition"), std::string::npos) << listing;
  // The reader opens it too, with the image's identifier.
  auto file = virel::FileReader::create(vhdx);
  // An assertion in a helper leaves the helper alone; the calling test carries on after it.
  ASSERT_TRUE(file.has_value());
  auto reader = vkvhdx::read_vhdx(std::make_unique<virel::FileReader>(std::move(file.value())));
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  // The virtual disk has one block in front of the volume and one behind it for the partition
  // tables.
  EXPECT_EQ(reader.value()->length(), volume.block_size * (volume.blocks.size() + 2));
}

TEST(CompactVhdxTest, AZeroMiddleBlockIsMarkedZeroAndTheOthersStoredInOrder) {
  TempFolder folder("dxq-compact-");
  const uint32_t b = 2 * kMiB;
  const Volume volume(b, 3 * b, {false, true, false});
  auto layout = compute_compact_vhdx(b, volume.blocks, volume.bytes.size(), nullptr, kFileName, fixed_uuids());
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  const uint64_t p = 3 * kMiB + kMiB; // 5 BAT entries fit one MiB
  // The header bytes also hold the first and the last virtual block, so the size is 4 MiB + 2 * 2
  // MiB = 8 MiB.
  ASSERT_EQ(layout.value().header->size(), p + 2 * b);
  // State 6 means fully present. File offsets are whole MiB, so the low bits are free and the
  // state can be joined with an or. The file holds block 0 at 4 MiB, block 4 at 6, block 1 at 8
  // and block 3 at 10.
  EXPECT_EQ(bat_entry(layout.value(), b, 0), p | 6);
  EXPECT_EQ(bat_entry(layout.value(), b, 4), (p + b) | 6);
  EXPECT_EQ(bat_entry(layout.value(), b, 1), (p + 2 * b) | 6);
  EXPECT_EQ(bat_entry(layout.value(), b, 3), (p + 3 * b) | 6);
  // State 2 is a zero block. It has no file offset, and its bytes are not in the stream.
  EXPECT_EQ(bat_entry(layout.value(), b, 2), 2u);
  ASSERT_EQ(layout.value().stored_blocks.size(), 2u);
  // References are numbered from one, so 3 is the volume's last block. It directly follows the
  // first one because the zero block between them is left out.
  EXPECT_EQ(layout.value().stored_blocks[1].name[0], 3);
  EXPECT_TRUE(layout.value().reordering.empty());
  const fs::path vhdx = folder / "image.vhdx";
  // 8 MiB of header and two stored blocks of 2 MiB make 12 MiB.
  EXPECT_EQ(write_wrapped(layout.value(), volume, vhdx), p + 2 * b + 4 * kMiB);
  check_with_outside_tools(vhdx, volume, folder.path());
}

TEST(CompactVhdxTest, AShortLastBlockIsStoredAndPaddedToAWholeBlock) {
  TempFolder folder("dxq-compact-");
  const uint32_t b = 2 * kMiB;
  const Volume volume(b, 5 * kMiB, {false, false, false});
  auto layout = compute_compact_vhdx(b, volume.blocks, volume.bytes.size(), nullptr, kFileName, fixed_uuids());
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  EXPECT_EQ(layout.value().stored_blocks.size(), 3u);
  const uint64_t h = layout.value().header->size();
  const fs::path vhdx = folder / "image.vhdx";
  // The payload ends after 5 MiB, in the middle of the third 2 MiB block. The wrap stream adds 1
  // MiB so that the file ends on a whole block.
  EXPECT_EQ(write_wrapped(layout.value(), volume, vhdx), h + 5 * kMiB + 1 * kMiB);
  const std::string file = platform::disk_testing::run("tail -c 1048576 " + quoted(vhdx));
  EXPECT_EQ(file, std::string(kMiB, '\0'));
  check_with_outside_tools(vhdx, volume, folder.path());
}

TEST(CompactVhdxTest, AnAllZeroVolumeIsTheHeaderAreaAlone) {
  TempFolder folder("dxq-compact-");
  const uint32_t b = kMiB;
  const Volume volume(b, 4 * kMiB, {true, true, true, true});
  auto layout = compute_compact_vhdx(b, volume.blocks, volume.bytes.size(), nullptr, kFileName, fixed_uuids());
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  EXPECT_TRUE(layout.value().stored_blocks.empty());
  // Volume block i is virtual block i + 1, so the four blocks are 1 to 4.
  for (uint64_t k = 1; k <= 4; ++k) EXPECT_EQ(bat_entry(layout.value(), b, k), 2u);
  const fs::path vhdx = folder / "image.vhdx";
  // No payload follows: the stream is over after the header, here 4 MiB + 2 * 1 MiB = 6 MiB.
  EXPECT_EQ(write_wrapped(layout.value(), volume, vhdx), layout.value().header->size());
  check_with_outside_tools(vhdx, volume, folder.path());
}

TEST(CompactVhdxTest, APatchedZeroBlockIsStoredAndReordered) {
  TempFolder folder("dxq-compact-");
  const uint32_t b = kMiB;
  const Volume volume(b, 3 * kMiB, {false, true, true});
  // The overlay names volume block 2 alone. Blocks 1 and 2 are both zero in the image, so the
  // patch is the one difference between them.
  const std::string index_bytes = testbed::encode_overlay_index(1, 4096, {{2, 0}});
  auto index = virel::OverlayIndex::parse(reinterpret_cast<const uint8_t*>(index_bytes.data()), index_bytes.size(), b);
  ASSERT_TRUE(index.has_value()) << index.error().message();
  auto layout = compute_compact_vhdx(b, volume.blocks, volume.bytes.size(), &index.value(), kFileName, fixed_uuids());
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  ASSERT_EQ(layout.value().stored_blocks.size(), 2u);
  // Maps a volume block to its place among the stored blocks: block 2 is stored second, at index
  // 1, because block 1 is left out.
  EXPECT_EQ(layout.value().reordering, (std::unordered_map<uint32_t, uint32_t>{{2, 1}}));
  EXPECT_EQ(bat_entry(layout.value(), b, 2), 2u); // block 1: zero, not patched
  // The mask drops the file offset and keeps the state, which must be present although the block's
  // MD5 is that of zeros.
  EXPECT_EQ(bat_entry(layout.value(), b, 3) & 7, 6u);
  const fs::path vhdx = folder / "image.vhdx";
  // The payload here is the unpatched volume, so block 2 is written as real zero bytes and the
  // disk must still equal the volume.
  write_wrapped(layout.value(), volume, vhdx);
  check_with_outside_tools(vhdx, volume, folder.path());
}

TEST(CompactVhdxTest, AFileNameThatIsNoGuidGivesANilDiskGuid) {
  const uint32_t b = kMiB;
  const Volume volume(b, 2 * kMiB, {false, false});
  auto named = compute_compact_vhdx(b, volume.blocks, volume.bytes.size(), nullptr, kFileName, fixed_uuids());
  auto unnamed = compute_compact_vhdx(b, volume.blocks, volume.bytes.size(), nullptr, "volume.img", fixed_uuids());
  ASSERT_TRUE(named.has_value() && unnamed.has_value());
  const auto& header = *unnamed.value().header;
  // The first virtual block starts here, after 3 MiB of fixed areas and 1 MiB of BAT. The GPT
  // header is in its second sector, with the disk GUID at bytes 56 to 71 of that.
  const uint64_t p = 4 * kMiB;
  // The primary GPT header's disk GUID and the page 83 item.
  EXPECT_EQ(std::vector<uint8_t>(header.begin() + p + 512 + 56, header.begin() + p + 512 + 72),
            std::vector<uint8_t>(16, 0));
  // The metadata region starts at 2 MiB, and 65560 is 64 KiB + 24, the place of the identifier's
  // 16 bytes.
  EXPECT_EQ(std::vector<uint8_t>(header.begin() + 2 * kMiB + 65560, header.begin() + 2 * kMiB + 65576),
            std::vector<uint8_t>(16, 0));
  // The counterpart with a GUID as its name proves that these offsets hit the identifier and not
  // some field that is zero anyway.
  EXPECT_NE(std::vector<uint8_t>(named.value().header->begin() + 2 * kMiB + 65560,
                                 named.value().header->begin() + 2 * kMiB + 65576),
            std::vector<uint8_t>(16, 0));
  // The name affects identifiers alone; sizes and stored blocks stay the same.
  EXPECT_EQ(header.size(), named.value().header->size());
  EXPECT_EQ(unnamed.value().stored_blocks.size(), named.value().stored_blocks.size());
}

TEST(CompactVhdxTest, ABlockSizeThatIsNoVhdxBlockSizeIsRefused) {
  const Volume volume(3 * kMiB, 3 * kMiB, {false});
  // VHDX block sizes are powers of two from 1 to 256 MiB, so 3 MiB is in range but still not
  // allowed. The refusal is a returned error, not an exception.
  auto layout = compute_compact_vhdx(3 * kMiB, volume.blocks, volume.bytes.size(), nullptr, kFileName, fixed_uuids());
  ASSERT_FALSE(layout.has_value());
  EXPECT_EQ(layout.error(), virel::make_error_code(virel::VR_INVALID_PARAMETER));
}

TEST(VhdxRestoreWriterTest, HeadersCarrySequenceOneAndZeroIdentifiers) {
  const Volume volume(kMiB, kMiB, {false});
  auto layout = compute_compact_vhdx(kMiB, volume.blocks, volume.bytes.size(), nullptr, kFileName, fixed_uuids());
  ASSERT_TRUE(layout.has_value());
  // A VHDX keeps two copies of its header, and both are expected to look alike here.
  for (uint64_t at : {vkvhdx::kHeader1Offset, vkvhdx::kHeader2Offset}) {
    const uint8_t* h = layout.value().header->data() + at;
    EXPECT_EQ(vkvhdx::load_le64(h + 8), 1u);
    // Bytes 16 to 47 are the file write and data write GUIDs, which follow the sequence number at
    // byte 8.
    EXPECT_TRUE(std::all_of(h + 16, h + 48, [](uint8_t c) { return c == 0; }));
  }
}

TEST(VhdxRestoreWriterTest, RefusesWritesOutsideItsBuffer) {
  virel::testing::LogCapture log;
  VHDXRestoreWriter writer;
  // prepare returns an error code, which is false on success.
  ASSERT_FALSE(writer.prepare(4 * kMiB, kMiB));
  // The buffer spans the 4 MiB before the blocks and two block slots of 1 MiB.
  ASSERT_EQ(writer.buffer->size(), 6 * kMiB);
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(writer.write(-1, bytes, 8), virel::make_error_code(virel::VR_INTERNAL_ERROR));
  // This write starts inside the buffer but would end 4 bytes past it. Checking the start alone
  // would let it through.
  EXPECT_EQ(writer.write(6 * kMiB - 4, bytes, 8), virel::make_error_code(virel::VR_INTERNAL_ERROR));
  // Ending exactly at the buffer's end is allowed; the next line finds the eighth byte in the last
  // place.
  EXPECT_FALSE(writer.write(6 * kMiB - 8, bytes, 8));
  EXPECT_EQ((*writer.buffer)[6 * kMiB - 1], 8);
  EXPECT_EQ(log.count("error writing vhdx - offset out of bounds: -1"), 1u);
  EXPECT_EQ(log.count(fmt::format("error writing vhdx - offset out of bounds: {}", 6 * kMiB - 4)), 1u);
  // Slots 0 and 1 write into the buffer; later slots are the stream's.
  auto slot1 = writer.block_writer(1, 0);
  ASSERT_TRUE(slot1.has_value() && slot1.value());
  ASSERT_FALSE(slot1.value()->append(bytes, 8));
  // Slot 1 starts at 4 MiB + 1 * 1 MiB = 5 MiB, so the eighth byte appended lies at 5 MiB + 7.
  EXPECT_EQ((*writer.buffer)[5 * kMiB + 7], 8);
  auto slot2 = writer.block_writer(2, 0);
  // A slot beyond the buffer is no error: the result has a value, and that value is a null writer.
  // A caller has to test both.
  ASSERT_TRUE(slot2.has_value());
  EXPECT_EQ(slot2.value(), nullptr);
}

} // namespace
} // namespace ImageRestoreLib
