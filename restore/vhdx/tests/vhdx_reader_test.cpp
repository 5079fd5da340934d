// The VHDX reader against files that qemu-img makes: each reads as the raw
// disk qemu-img reads out of it, and edited or damaged copies open or fail
// as the header, region table, metadata, BAT and log rules say.

#include <algorithm>
#include <functional>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/errors.h"
#include "platform/testing/temp_folder.h"
#include "restore/vhdx/tests/vhdx_test_files.h"
#include "storage/string_reader.h"

namespace vkvhdx {
namespace {

using namespace vkvhdx::testing;
using virel::testing::TempFolder;

// A sparse raw disk of size bytes with patterned data where block
// boundaries of every block size meet (and at its start and end).
void make_raw_disk(const fs::path& path, uint64_t size) {
  { std::ofstream out(path, std::ios::binary | std::ios::trunc); }
  // resize_file needs an existing file, hence the empty one made first. The added length reads as
  // zeros.
  fs::resize_file(path, size);
  // Opening with in as well as out keeps the length just set; out alone would truncate the file to
  // nothing.
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  // Seeded with the size, so a disk of the same size gets the same data in each run.
  std::mt19937 random(static_cast<uint32_t>(size));
  // Most runs straddle a boundary: the one at 1 MiB - 1000 puts 1,000 bytes before 1 MiB and
  // 64,536 after it. On an 8 MiB disk the spots at 32 and 33 MiB are skipped.
  const uint64_t spots[] = {0, kMiB - 1000, 2 * kMiB - 7, 32 * kMiB - 5000, 33 * kMiB, size - 70000};
  for (uint64_t spot : spots) {
    if (spot >= size) continue;
    std::string data(std::min<uint64_t>(65536, size - spot), '\0');
    // Setting the lowest bit makes each byte odd and so never zero: a data block wrongly read as
    // zeros differs at its first patterned byte.
    for (auto& c : data) c = static_cast<char>(random() | 1);
    out.seekp(static_cast<std::streamoff>(spot));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
}

// Reads the whole virtual disk in uneven pieces and compares it with the
// raw file; returns the first differing offset, or the length when equal.
uint64_t compare_with_raw(VHDXReader& reader, const fs::path& raw) {
  std::ifstream expected(raw, std::ios::binary);
  // Not a multiple of any block size, so successive reads start at shifting places within the
  // blocks and cross their boundaries.
  const uint64_t piece = kMiB + 4097;
  std::vector<uint8_t> got(piece);
  std::vector<char> want(piece);
  uint64_t offset = 0;
  if (!reader.seek(0, 0).has_value()) return offset;
  for (;;) {
    auto n = reader.read(got.data(), piece);
    // A failed read yields the start of its piece, which the callers' comparison with the full
    // disk size then reports.
    if (!n.has_value()) return offset;
    expected.read(want.data(), static_cast<std::streamsize>(n.value()));
    // The raw file ended before the reader did.
    if (static_cast<uint64_t>(expected.gcount()) != n.value()) return offset;
    for (size_t i = 0; i < n.value(); ++i) {
      if (got[i] != static_cast<uint8_t>(want[i])) return offset + i;
    }
    offset += n.value();
    if (n.value() == 0) break;
  }
  // Reading exactly up to the end does not set eof; only the attempt to look at one more byte
  // does. If the raw file goes on, the result is one past what the reader gave, so a reader that
  // stops early is not taken for equal.
  expected.peek();
  return expected.eof() ? offset : offset + 1;
}

TEST(VhdxReaderTest, QemuFilesReadAsTheirRawDisks) {
  TempFolder folder("dxq-vhdx-");
  struct Case {
    const char* options;
    uint64_t size;
  };
  // The extra 512 bytes leave the last block with a single sector in use: 70 MiB + 512 takes 71
  // blocks of 1 MiB. The 256 MiB case needs a disk over 256 MiB to have a second block at all.
  const Case cases[] = {
      {"subformat=dynamic,block_size=1M", 70 * kMiB + 512},  {"subformat=dynamic,block_size=2M", 70 * kMiB + 512},
      {"subformat=dynamic,block_size=32M", 70 * kMiB + 512}, {"subformat=dynamic,block_size=256M", 300 * kMiB + 512},
      {"subformat=fixed,block_size=1M", 40 * kMiB},          {"subformat=fixed,block_size=32M", 40 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const fs::path raw = folder / "disk.raw", vhdx = folder / "disk.vhdx", back = folder / "back.raw";
    make_raw_disk(raw, c.size);
    must_run(fmt::format("qemu-img convert -f raw -O vhdx -o {} {} {}", c.options, quoted(raw), quoted(vhdx)));
    // The reference is what qemu-img reads back out of the VHDX file, so the comparison is between
    // two readers of the same file.
    must_run(fmt::format("qemu-img convert -f vhdx -O raw {} {}", quoted(vhdx), quoted(back)));
    auto reader = open_vhdx(vhdx);
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    EXPECT_EQ(reader.value()->length(), c.size);
    EXPECT_EQ(compare_with_raw(*reader.value(), back), c.size);
    EXPECT_EQ(reader.value()->image_info().creator.substr(0, 4), "QEMU");

    // A seek into the middle of a block, then a read across its boundary.
    std::ifstream expected(back, std::ios::binary);
    // Each read asks for 2,000 bytes. The first has 1,000 on either side of 1 MiB, the second 100
    // before 32 MiB and 1,900 after it, and the third stops 1,000 bytes short of the disk's end.
    for (uint64_t at : {kMiB - 1000, 32 * kMiB - 100, c.size - 3000}) {
      ASSERT_TRUE(reader.value()->seek(static_cast<int64_t>(at), 0).has_value());
      std::vector<uint8_t> got(2000);
      auto n = reader.value()->read(got.data(), got.size());
      ASSERT_TRUE(n.has_value());
      std::string want(n.value(), '\0');
      expected.seekg(static_cast<std::streamoff>(at));
      expected.read(want.data(), static_cast<std::streamsize>(want.size()));
      EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n.value()), want.begin(),
                             [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }))
          << at;
    }
    // The names are reused by the next case, and the disks are up to 300 MiB long.
    fs::remove(raw);
    fs::remove(vhdx);
    fs::remove(back);
  }
}

TEST(VhdxReaderTest, EmptyQemuFilesReadAsZeros) {
  TempFolder folder("dxq-vhdx-");
  for (const char* block : {"1M", "2M", "32M", "256M"}) {
    SCOPED_TRACE(block);
    const fs::path vhdx = folder / "empty.vhdx";
    must_run(fmt::format("qemu-img create -q -f vhdx -o block_size={} {} 300M", block, quoted(vhdx)));
    auto reader = open_vhdx(vhdx);
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    EXPECT_EQ(reader.value()->length(), 300 * kMiB);
    EXPECT_EQ(reader.value()->image_info().present_block_count, 0u);
    // Filled with 0xAA so that the zeros found later must have been written by the reader.
    std::vector<uint8_t> got(3 * kMiB, 0xAA);
    ASSERT_TRUE(reader.value()->seek(static_cast<int64_t>(299 * kMiB - 100), 0).has_value());
    auto n = reader.value()->read(got.data(), got.size());
    ASSERT_TRUE(n.has_value());
    // The seek leaves 1 MiB + 100 bytes of the 300 MiB disk, so a request for 3 MiB is cut short
    // without an error.
    EXPECT_EQ(n.value(), kMiB + 100);
    EXPECT_TRUE(std::all_of(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n.value()),
                            [](uint8_t b) { return b == 0; }));
    fs::remove(vhdx);
  }
}

// qemu-img fills this file's 1 MiB BAT to its last entry: a reader that asks
// for one sector-bitmap entry more than the format has refuses it.
TEST(VhdxReaderTest, ABatFilledToItsLastEntryOpensWithTheFullLength) {
  TempFolder folder("dxq-vhdx-");
  const fs::path vhdx = folder / "big.vhdx";
  // With 512-byte sectors and 1 MiB blocks a sector-bitmap entry follows every 4,096 data entries.
  // 131,041 data blocks have 31 such entries between them, which makes 131,072 entries of 8 bytes:
  // exactly 1 MiB.
  must_run(fmt::format("qemu-img create -q -f vhdx -o block_size=1M {} 131041M", quoted(vhdx)));
  auto reader = open_vhdx(vhdx);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  EXPECT_EQ(reader.value()->length(), 131041 * kMiB);
  EXPECT_EQ(reader.value()->image_info().data_block_count, 131041u);
  std::vector<uint8_t> tail(8192, 0xAA);
  // Origin 2 counts from the end of the disk, so 4,096 bytes remain for a buffer of 8,192.
  ASSERT_TRUE(reader.value()->seek(-4096, 2).has_value());
  auto n = reader.value()->read(tail.data(), tail.size());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n.value(), 4096u);
  EXPECT_TRUE(std::all_of(tail.begin(), tail.begin() + 4096, [](uint8_t b) { return b == 0; }));
}

// One edit of a sound file and the outcome of opening it. An edit that touches checksummed bytes
// has to seal them itself, unless the broken checksum is the point of the case.
struct Damage {
  std::string what;
  std::function<void(VhdxBytes&)> edit;
  std::error_code expected; // empty: the file opens
};

std::error_code bad() { return make_error_code(VhdxError::bad_format); }
std::error_code vr(virel::VrError code) { return virel::make_error_code(code); }

// XOR with a nonzero mask always changes the byte, whatever it held, which storing a fixed value
// would not ensure.
void flip(uint8_t* p) { *p ^= 0x40; }

// A log entry with no descriptors whose tail is itself: the shortest valid
// sequence (MS-VHDX 2.3.3).
void write_log_entry(VhdxBytes& file, const Guid& entry_guid, const Guid& header_guid) {
  // Both headers get the identifier, so the outcome does not hang on which of them is current. It
  // lies under the header checksum, hence the sealing. Equal GUIDs make the entry part of the
  // current log; different ones leave it an entry of some other log.
  for (int which : {1, 2}) {
    uint8_t* h = file.at(VhdxBytes::header_offset(which));
    std::memcpy(h + 48, header_guid.data(), 16);
    file.seal_header(which);
  }
  uint8_t* h = file.at(VhdxBytes::header_offset(1));
  // Bytes 72 to 79 of the header hold the log's offset in the file, so the entry goes to the very
  // start of the log.
  uint8_t* e = file.at(load_le64(h + 72));
  std::memset(e, 0, 4096);
  std::memcpy(e, "loge", 4);
  store_le32(e + 8, 4096);
  // Tails count from the start of the log, where this entry stands: 0 names the entry itself.
  store_le32(e + 12, 0);
  store_le64(e + 16, 7);
  std::memcpy(e + 32, entry_guid.data(), 16);
  // The entry records file sizes at offsets 48 and 56. Both are the present size, so the file is
  // not shorter than its log demands; resizing it afterwards would undo that.
  store_le64(e + 48, file.bytes().size());
  store_le64(e + 56, file.bytes().size());
  // Sealed after all fields are set, since the checksum covers the whole 4 KiB.
  store_le32(e + 4, crc32c_with_zero_field(e, 4096, 4));
}

constexpr Guid kSomeGuid = guid_from_text("{11223344-5566-7788-99AA-BBCCDDEEFF00}");
constexpr Guid kOtherGuid = guid_from_text("{01020304-0506-0708-090A-0B0C0D0E0F10}");

TEST(VhdxReaderTest, EditedAndDamagedFilesOpenOrFailWithTheirCodes) {
  // Applies an edit to both region tables and seals each. With one table edited, the result would
  // depend on which table the reader picks; with a stale checksum, the file would be refused
  // before the edited field mattered.
  auto both_tables = [](VhdxBytes& f, const std::function<void(VhdxBytes&, int)>& edit) {
    for (int which : {1, 2}) {
      edit(f, which);
      f.seal_table(which);
    }
  };
  auto set_item_u32 = [](const Guid& id, uint32_t offset, uint32_t value) {
    // Captures by value because the returned edit runs long after the arguments are gone. Nothing
    // is sealed here: the format has no checksum over the metadata.
    return [=](VhdxBytes& f) { store_le32(f.metadata_item(id) + offset, value); };
  };
  const std::vector<Damage> cases = {
      {"qemu-img's file as made", [](VhdxBytes&) {}, {}},
      {"equal sequence numbers: header 1 and region table 1",
       [](VhdxBytes& f) {
         f.set_sequence(1, 5);
         f.set_sequence(2, 5);
         // Byte 40 falls in the first region entry, as entries start at 16, and table 2 is not
         // sealed again. The file can open only if table 2 is not the one relied on.
         flip(f.at(kRegionTable2Offset + 40));
       },
       {}},
      {"newer header 2: region table 2 although table 1 is sound",
       [](VhdxBytes& f) {
         f.set_sequence(1, 1);
         f.set_sequence(2, 2);
         // Same damage as in the case before, but now table 2 belongs to the current header. The
         // failure shows that the reader does not fall back to the sound table 1.
         flip(f.at(kRegionTable2Offset + 40));
       },
       bad()},
      {"newer header 1: region table 1",
       [](VhdxBytes& f) {
         f.set_sequence(1, 3);
         f.set_sequence(2, 2);
         flip(f.at(kRegionTable2Offset + 40));
       },
       {}},
      {"invalid header 1: region table 2 is used",
       [](VhdxBytes& f) {
         f.set_sequence(1, 9);
         // Byte 200 is under the header checksum, which is left stale, so header 1 drops out and
         // header 2 decides, bringing its broken table with it.
         flip(f.at(kHeader1Offset + 200));
         flip(f.at(kRegionTable2Offset + 40));
       },
       bad()},
      {"invalid header 1, broken region table 1: table 2 serves",
       [](VhdxBytes& f) {
         f.set_sequence(1, 9);
         flip(f.at(kHeader1Offset + 200));
         // Counterpart of the case before: the broken table now belongs to the header that has
         // dropped out, so nothing needed is damaged.
         flip(f.at(kRegionTable1Offset + 40));
       },
       {}},
      {"both header checksums wrong",
       [](VhdxBytes& f) {
         // Changes the stored checksum itself and leaves the fields it covers as they were.
         flip(f.at(kHeader1Offset + 4));
         flip(f.at(kHeader2Offset + 4));
       },
       bad()},
      {"no file type identifier", [](VhdxBytes& f) { flip(f.at(0)); }, bad()},
      {"a file under 320 KiB", [](VhdxBytes& f) { f.bytes().resize(300 * kKiB); }, vr(virel::VR_SHORT_READ)},
      {"2,048 region entries",
       [&](VhdxBytes& f) {
         // One more than the 2,047 entries the format allows.
         both_tables(f, [](VhdxBytes& g, int w) { store_le32(g.at(VhdxBytes::table_offset(w)) + 8, 2048); });
       },
       bad()},
      {"a region offset off the 1 MiB grid",
       [&](VhdxBytes& f) {
         // 3 MiB + 4,096 is on the 4 KiB grid but not on the 1 MiB grid that regions need.
         both_tables(f, [](VhdxBytes& g, int w) { store_le64(g.region_entry(w, kBatRegion) + 16, 3 * kMiB + 4096); });
       },
       bad()},
      {"no BAT region",
       [&](VhdxBytes& f) {
         both_tables(f, [](VhdxBytes& g, int w) { std::memcpy(g.region_entry(w, kBatRegion), kSomeGuid.data(), 16); });
       },
       bad()},
      {"a BAT region of length 0",
       [&](VhdxBytes& f) {
         both_tables(f, [](VhdxBytes& g, int w) { store_le32(g.region_entry(w, kBatRegion) + 24, 0); });
       },
       bad()},
      {"an unknown required region",
       [&](VhdxBytes& f) {
         both_tables(f, [](VhdxBytes& g, int w) {
           uint8_t* t = g.at(VhdxBytes::table_offset(w));
           const uint32_t n = load_le32(t + 8);
           // A table has 16 bytes of header and 32 for each entry, so with n = 2 the new entry
           // starts at byte 80.
           uint8_t* e = t + 16 + 32 * n;
           std::memcpy(e, kSomeGuid.data(), 16);
           // Offset and length are whole MiB, so the entry is well formed and is refused for being
           // required and unknown, which has a code of its own.
           store_le64(e + 16, 6 * kMiB);
           store_le32(e + 24, kMiB);
           store_le32(e + 28, 1);
           store_le32(t + 8, n + 1);
         });
       },
       vr(virel::VR_NOT_IMPLEMENTED)},
      {"an unknown region that is not required",
       [&](VhdxBytes& f) {
         both_tables(f, [](VhdxBytes& g, int w) {
           uint8_t* t = g.at(VhdxBytes::table_offset(w));
           const uint32_t n = load_le32(t + 8);
           // Writes only the identifier and leaves the rest of the entry as found; the required
           // flag at byte 28 is not set.
           std::memcpy(t + 16 + 32 * n, kSomeGuid.data(), 16);
           store_le32(t + 8, n + 1);
         });
       },
       {}},
      {"block size 0", set_item_u32(kFileParameters, 0, 0), bad()},
      {"block size 3 MiB", set_item_u32(kFileParameters, 0, 3 * kMiB), bad()},
      {"block size 512 KiB", set_item_u32(kFileParameters, 0, 512 * kKiB), bad()},
      {"block size 512 MiB", set_item_u32(kFileParameters, 0, 512 * kMiB), bad()},
      {"logical sectors of 1,024 bytes", set_item_u32(kLogicalSectorSize, 0, 1024), bad()},
      {"physical sectors of 0 bytes", set_item_u32(kPhysicalSectorSize, 0, 0), bad()},
      {"virtual size 0", [](VhdxBytes& f) { store_le64(f.metadata_item(kVirtualDiskSize), 0); }, bad()},
      {"virtual size off the sector grid",
       [](VhdxBytes& f) { store_le64(f.metadata_item(kVirtualDiskSize), 8 * kMiB + 1); }, bad()},
      {"a disk with a parent", set_item_u32(kFileParameters, 4, 2), vr(virel::VR_NOT_IMPLEMENTED)},
      {"an item beyond the metadata region", [](VhdxBytes& f) { store_le32(f.metadata_entry(kPage83Data) + 16, kMiB); },
       bad()},
      {"an item running past the metadata region",
       [](VhdxBytes& f) { store_le32(f.metadata_entry(kPage83Data) + 16, kMiB - 8); }, bad()},
      {"a file parameters item of 4 bytes", [](VhdxBytes& f) { store_le32(f.metadata_entry(kFileParameters) + 20, 4); },
       bad()},
      {"no file parameters item",
       [](VhdxBytes& f) { std::memcpy(f.metadata_entry(kFileParameters), kSomeGuid.data(), 16); }, bad()},
      {"metadata flags above 7", [](VhdxBytes& f) { store_le32(f.metadata_entry(kPage83Data) + 24, 8); }, bad()},
      {"a system item twice",
       [](VhdxBytes& f) { std::memcpy(f.metadata_entry(kPage83Data), kLogicalSectorSize.data(), 16); }, bad()},
      {"an unknown required item",
       [](VhdxBytes& f) {
         // The known entry is renamed and then put back as an added one. Otherwise the missing
         // page 83 item could be the reason for the failure.
         uint8_t* e = f.metadata_entry(kPage83Data);
         std::memcpy(e, kSomeGuid.data(), 16);
         uint8_t* m = f.at(f.metadata_offset());
         const uint16_t n = load_le16(m + 10);
         uint8_t* added = m + 32 + 32 * n;
         // Copied before the flags of e change, so the added entry keeps the original offset,
         // length and flags, and only its identifier has to be restored.
         std::memcpy(added, e, 32);
         std::memcpy(added, kPage83Data.data(), 16);
         // Bit 2 (value 4) marks an item as required.
         store_le32(e + 24, 4);
         store_le16(m + 10, static_cast<uint16_t>(n + 1));
       },
       vr(virel::VR_NOT_IMPLEMENTED)},
      {"an unknown item that is not required",
       [](VhdxBytes& f) {
         uint8_t* m = f.at(f.metadata_offset());
         const uint16_t n = load_le16(m + 10);
         uint8_t* added = m + 32 + 32 * n;
         // The copy shares its offset and length with the page 83 item, so they are valid, and
         // flags of 0 make the item optional.
         std::memcpy(added, f.metadata_entry(kPage83Data), 32);
         std::memcpy(added, kSomeGuid.data(), 16);
         store_le32(added + 24, 0);
         store_le16(m + 10, static_cast<uint16_t>(n + 1));
       },
       {}},
      {"a metadata signature overwritten", [](VhdxBytes& f) { flip(f.at(f.metadata_offset())); }, bad()},
      {"a log with a valid entry", [](VhdxBytes& f) { write_log_entry(f, kSomeGuid, kSomeGuid); }, bad()},
      {"a log identifier whose log holds no entry of it",
       [](VhdxBytes& f) { write_log_entry(f, kOtherGuid, kSomeGuid); },
       {}},
  };

  TempFolder folder("dxq-vhdx-");
  const fs::path pristine = folder / "pristine.vhdx", vhdx = folder / "damaged.vhdx";
  const fs::path raw = folder / "disk.raw";
  // Eight blocks of 1 MiB, small enough to read in full for each case that opens.
  make_raw_disk(raw, 8 * kMiB);
  must_run(fmt::format("qemu-img convert -f raw -O vhdx -o block_size=1M {} {}", quoted(raw), quoted(pristine)));
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from the undamaged file, so that edits do not add up.
    fs::copy_file(pristine, vhdx, fs::copy_options::overwrite_existing);
    {
      VhdxBytes file(vhdx);
      c.edit(file);
      file.save();
    }
    auto reader = open_vhdx(vhdx);
    // A default-constructed error_code holds 0 and tests as false: the file must open.
    if (!c.expected) {
      ASSERT_TRUE(reader.has_value()) << reader.error().message();
      // Opening is not enough: none of the edits listed as harmless may change the data either.
      EXPECT_EQ(compare_with_raw(*reader.value(), raw), 8 * kMiB);
    } else {
      ASSERT_FALSE(reader.has_value());
      EXPECT_EQ(reader.error(), c.expected) << reader.error().message();
    }
  }
}

// Bytes changed at random in every structure the reader parses, with the
// checksums made good again half of the time so that the damage gets past
// them: each file opens or fails, and what opens reads to its end (under
// AddressSanitizer this shows that nothing is read outside a buffer).
TEST(VhdxReaderTest, RandomDamageOpensOrFailsAndNeverReadsOutsideABuffer) {
  TempFolder folder("dxq-vhdx-");
  const fs::path raw = folder / "disk.raw", vhdx = folder / "pristine.vhdx";
  make_raw_disk(raw, 8 * kMiB);
  must_run(fmt::format("qemu-img convert -f raw -O vhdx -o block_size=1M {} {}", quoted(raw), quoted(vhdx)));
  VhdxBytes pristine(vhdx);
  // Taken from the undamaged file once, before any round can change the tables they are found
  // through.
  const uint64_t metadata = pristine.metadata_offset(), bat = pristine.bat_offset();
  // (start, length) of the parsed bytes: identifier, headers, region tables,
  // the metadata table and items, the BAT's first entries.
  const std::pair<uint64_t, uint64_t> areas[] = {{0, 64},
                                                 {kHeader1Offset, 96},
                                                 {kHeader2Offset, 96},
                                                 {kRegionTable1Offset, 96},
                                                 {kRegionTable2Offset, 96},
                                                 {metadata, 256},
                                                 {metadata + 65536, 64},
                                                 {bat, 128}};
  // A fixed seed makes the 400 rounds the same in each run, so a failing one can be repeated.
  std::mt19937 random(24);
  int opened = 0;
  for (int round = 0; round < 400; ++round) {
    // A copy, so each round has only its own one to four changes.
    VhdxBytes file = pristine;
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int c = 0; c < changes; ++c) {
      const auto& [start, length] = areas[random() % std::size(areas)];
      *file.at(start + random() % length) = static_cast<uint8_t>(random());
    }
    // Even rounds are sealed, so changed header and region table fields reach the parser. Odd
    // rounds keep stale checksums and exercise the refusal.
    if (round % 2 == 0) {
      for (int which : {1, 2}) {
        file.seal_header(which);
        file.seal_table(which);
      }
    }
    // Read from memory, which spares writing 400 files to disk.
    auto reader = read_vhdx(std::make_unique<virel::StringReaderWithData>(file.bytes()));
    if (!reader.has_value()) continue;
    ++opened;
    std::vector<uint8_t> piece(3 * kMiB + 1);
    // A changed size field may claim a huge disk, so the reads are bounded: 64 pieces come to 192
    // MiB and 64 bytes, while the undamaged 8 MiB take three and one more that returns 0.
    for (int reads = 0; reads < 64; ++reads) {
      auto n = reader.value()->read(piece.data(), piece.size());
      if (!n.has_value() || n.value() == 0) break;
    }
  }
  EXPECT_GT(opened, 0); // some damage is harmless: the loop did reach the reads
}

// qemu-img agrees that the crafted log needs a replay (it refuses to open
// the file read-only), and that the other one does not.
TEST(VhdxReaderTest, QemuAgreesWhichCraftedLogNeedsAReplay) {
  TempFolder folder("dxq-vhdx-");
  const fs::path vhdx = folder / "log.vhdx";
  for (bool valid : {true, false}) {
    SCOPED_TRACE(valid);
    must_run(fmt::format("qemu-img create -q -f vhdx -o block_size=1M {} 8M", quoted(vhdx)));
    {
      VhdxBytes file(vhdx);
      // With kOtherGuid the entry is just as sound but does not match the identifier in the
      // headers, so there is nothing to replay.
      write_log_entry(file, valid ? kSomeGuid : kOtherGuid, kSomeGuid);
      file.save();
    }
    int status = -1;
    // Image options allow read-only=on, and a replay has to write, so qemu-img cannot do it
    // quietly. Redirecting stderr puts its message into the failure text.
    const std::string out = run("qemu-img info -U --image-opts driver=vhdx,file.filename=" + vhdx.string() +
                                    ",file.driver=file,read-only=on 2>&1",
                                &status);
    EXPECT_EQ(status != 0, valid) << out;
    auto reader = open_vhdx(vhdx);
    EXPECT_EQ(!reader.has_value(), valid);
  }
}

TEST(VhdxReaderTest, BlockStatesReadAsZerosOrFail) {
  TempFolder folder("dxq-vhdx-");
  const fs::path raw = folder / "disk.raw", vhdx = folder / "disk.vhdx";
  make_raw_disk(raw, 8 * kMiB);
  must_run(fmt::format("qemu-img convert -f raw -O vhdx -o block_size=1M {} {}", quoted(raw), quoted(vhdx)));
  {
    VhdxBytes file(vhdx);
    // Entries take 8 bytes. Blocks 0 to 2 come before the first sector-bitmap entry, so block
    // number and entry index are the same.
    uint8_t* bat = file.at(file.bat_offset());
    // The low three bits hold the state. Starting from present blocks with patterned data, zeros
    // read later can come only from the changed states.
    ASSERT_EQ(load_le64(bat) & 7, kBlockFullyPresent);
    store_le64(bat, kBlockZero);                                                 // block 0: zero
    // Keeps the file offset and clears only the state, so a reader that went by the offset would
    // return the old data.
    store_le64(bat + 8, (load_le64(bat + 8) & ~uint64_t{7}) | kBlockNotPresent); // block 1: not present
    // OR is enough because the partial state has all three bits set: 6 | 7 is 7.
    store_le64(bat + 16, load_le64(bat + 16) | kBlockPartiallyPresent);          // block 2: partial
    file.save();
  }
  auto reader = open_vhdx(vhdx);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  std::vector<uint8_t> two_blocks(2 * kMiB, 0xAA);
  auto n = reader.value()->read(two_blocks.data(), two_blocks.size()); // from 0: selects block 0 itself
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n.value(), 2 * kMiB);
  EXPECT_TRUE(std::all_of(two_blocks.begin(), two_blocks.end(), [](uint8_t b) { return b == 0; }));
  // The read before ended at 2 MiB, so this one starts in block 2.
  auto into_partial = reader.value()->read(two_blocks.data(), 10);
  ASSERT_FALSE(into_partial.has_value());
  EXPECT_EQ(into_partial.error(), bad());
  // The seek itself reports the unusable block, without waiting for a read.
  auto seek_partial = reader.value()->seek(static_cast<int64_t>(2 * kMiB + 5), 0);
  ASSERT_FALSE(seek_partial.has_value());
  EXPECT_EQ(seek_partial.error(), bad());

  // A read that fails in its second block leaves the reader where it began:
  // the next read there yields that place's bytes.
  ASSERT_TRUE(reader.value()->seek(static_cast<int64_t>(kMiB + 5), 0).has_value());
  // Gets 1 MiB - 5 bytes out of block 1 before it meets block 2.
  ASSERT_FALSE(reader.value()->read(two_blocks.data(), two_blocks.size()).has_value());
  EXPECT_EQ(reader.value()->position, static_cast<int64_t>(kMiB + 5));
  // The failed read may have left zeros in the buffer, which would hide a later read that writes
  // nothing.
  std::fill(two_blocks.begin(), two_blocks.end(), 0xAA);
  auto again = reader.value()->read(two_blocks.data(), 100);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again.value(), 100u);
  EXPECT_TRUE(std::all_of(two_blocks.begin(), two_blocks.begin() + 100, [](uint8_t b) { return b == 0; }));
}

TEST(VhdxReaderTest, BatIndexSkipsTheSectorBitmapEntries) {
  // 512-byte sectors and 32 MiB blocks: chunk ratio 128.
  EXPECT_EQ(chunk_ratio(512, 32 * kMiB), 128u);
  EXPECT_EQ(bat_index(127, 128), 127u);
  // The index is the block plus the bitmap entries before it: entry 128 is the first bitmap, so
  // block 128 moves to 128 + 1, and block 256 to 256 + 2.
  EXPECT_EQ(bat_index(128, 128), 129u);
  EXPECT_EQ(bat_index(256, 128), 258u);
}

TEST(VhdxErrorTest, CategoryNamesItsCodes) {
  EXPECT_STREQ(vhdx_category().name(), "vhdx error");
  EXPECT_EQ(make_error_code(VhdxError::bad_format).message(), "bad format");
  EXPECT_EQ(make_error_code(VhdxError::buffer_too_short).message(), "buffer too short");
  EXPECT_EQ(make_error_code(VhdxError::not_found).message(), "not found");
  // A number outside the enumeration must still give a message, with the number in it.
  EXPECT_EQ(std::error_code(99, vhdx_category()).message(), "unknown error code <99>");
}

TEST(Crc32cTest, KnownVectorsAndChaining) {
  const std::string digits = "123456789";
  const auto* p = reinterpret_cast<const uint8_t*>(digits.data());
  EXPECT_EQ(crc32c_update(p, 9, 0), 0xE3069283u); // the check value of CRC-32C
  // The finished CRC of the first four bytes serves as the start value for the other five, so a
  // caller can checksum data in pieces.
  EXPECT_EQ(crc32c_update(p + 4, 5, crc32c_update(p, 4, 0)), 0xE3069283u);
  // Zero bytes show that the register does not start at zero: it would stay zero over them,
  // whatever their number.
  const std::vector<uint8_t> zeros(32, 0);
  EXPECT_EQ(crc32c_update(zeros.data(), 32, 0), 0x8A9136AAu); // RFC 3720 B.4
}

} // namespace
} // namespace vkvhdx
