// GPT reading, checked against what sgdisk, sfdisk and fdisk made and report.

#include "storage/gpt_partition_table.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/tests/log_capture.h"
#include "common/tests/test_files.h"
#include "common/text.h"
#include "platform/testing/fault_injecting_block_device.h"
#include "storage/device_reader.h"
#include "storage/file_reader.h"
#include "storage/istream_reader.h"
#include "storage/string_reader.h"

namespace virel {
namespace {

using testing::read_file;
using testing::run_tool;
using testing::seeded_bytes;
using testing::TempFolder;

// "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" from the mixed-endian bytes on disk.
std::string guid_text(const std::array<uint8_t, 16>& b) {
  // 32 hex digits, four dashes and the closing NUL.
  char text[37];
  // The first three groups are stored little-endian, so their bytes are taken in reverse; the last
  // two are printed in stored order. Bytes 28 73 2A C1 on disk thus begin the text as C12A7328.
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// Returns the first capture group. With no match it returns a marker naming the pattern, so a text
// comparison fails and shows what was sought; std::stoull throws on the marker, as it does not
// start with a digit.
std::string field(const std::string& text, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(pattern))) return "<missing " + pattern + ">";
  return match[1];
}

// The tool's view, in sectors; last is the final sector that still belongs to the partition. The
// order of the members matters, because fdisk_4096_partitions() fills them by position.
struct ToolPartition {
  std::string type_guid, unique_guid, name;
  uint64_t first = 0, last = 0;
};

// What `sgdisk -i` says of every partition `sgdisk -p` lists, by number.
std::map<int, ToolPartition> sgdisk_partitions(const std::string& image) {
  std::map<int, ToolPartition> out;
  std::istringstream listing(run_tool("sgdisk -p " + image));
  std::string line;
  bool table = false;
  while (std::getline(listing, line)) {
    if (line.find("Number  Start") != std::string::npos) {
      table = true;
      continue;
    }
    // Rows count only after the column heading. std::stoi below skips leading spaces and stops
    // after the entry number, so the rest of the row is ignored.
    if (!table || line.empty()) continue;
    const int number = std::stoi(line);
    const std::string info = run_tool("sgdisk -i " + std::to_string(number) + " " + image);
    ToolPartition p;
    p.type_guid = field(info, "Partition GUID code: ([0-9A-F-]+)");
    p.unique_guid = field(info, "Partition unique GUID: ([0-9A-F-]+)");
    p.first = std::stoull(field(info, "First sector: (\\d+)"));
    p.last = std::stoull(field(info, "Last sector: (\\d+)"));
    p.name = field(info, "Partition name: '(.*)'");
    out[number] = p;
  }
  return out;
}

// What `fdisk -b 4096 -l` says, in table order.
std::vector<ToolPartition> fdisk_4096_partitions(const std::string& image) {
  std::vector<ToolPartition> out;
  std::istringstream listing(run_tool("fdisk -b 4096 -l -o Device,Start,End,Type-UUID,UUID,Name " + image));
  std::string line;
  // Heading and summary lines do not fit this pattern and drop out. The optional space before the
  // last group lets a partition with an empty name match.
  const std::regex row("^\\S+\\s+(\\d+)\\s+(\\d+)\\s+([0-9A-F-]{36})\\s+([0-9A-F-]{36}) ?(.*)$");
  while (std::getline(listing, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    out.push_back({m[3], m[4], m[5], std::stoull(m[1]), std::stoull(m[2])});
  }
  return out;
}

ErrorOr<GptPartitionTable> read_image(const std::string& path) {
  ErrorOr<FileReader> reader = FileReader::create(path);
  if (!reader.has_value()) return reader.error();
  return read_gpt_partition_table(reader.value());
}

// The table holds bytes with an exclusive end, the tools print sectors with an inclusive one,
// hence the + 1. With 512-byte sectors, first 2048 and last 18431 give bytes 1048576 to 9437184,
// which is 8 MiB.
void expect_matches(const GptPartitionEntry& got, const ToolPartition& tool, uint64_t sector) {
  EXPECT_EQ(guid_text(got.type_guid), tool.type_guid);
  EXPECT_EQ(guid_text(got.unique_guid), tool.unique_guid);
  EXPECT_EQ(got.first_byte, tool.first * sector);
  EXPECT_EQ(got.end_byte, (tool.last + 1) * sector);
  EXPECT_EQ(to_utf8(got.name), tool.name);
}

// The disk's first sector, header and last sector as read by the table.
void expect_images(const GptPartitionTable& table, const std::string& path) {
  const std::string disk = read_file(path);
  const uint64_t ss = table.sector_size;
  EXPECT_EQ(std::memcmp(table.protective_mbr.data(), disk.data(), 512), 0);
  EXPECT_EQ(std::memcmp(table.primary_header.data(), disk.data() + ss, 512), 0);
  EXPECT_EQ(std::memcmp(table.backup_header.data(), disk.data() + disk.size() - ss, 512), 0); // alternate LBA
  // The comparison before this would also hold if both sides were zeros; the signature shows that
  // a real backup header was read.
  EXPECT_EQ(std::memcmp(table.backup_header.data(), "EFI PART", 8), 0);
}

// The static images are shared by the whole suite and only read once made; a case that needs
// damage works on a copy in memory. folder_ belongs to one test, since GoogleTest makes a new
// fixture object for each.
class GptTest : public ::testing::Test {
protected:
  // Two small disks the damage cases start from, made once: 512-byte
  // sectors by sfdisk, 4096-byte sectors by fdisk; three partitions each.
  static void SetUpTestSuite() {
    shared_ = new TempFolder;
    small_ = (*shared_ / "small.img").string();
    run_tool("truncate -s 4M " + small_);
    run_tool("printf 'label: gpt\\nsize=1MiB\\nsize=1MiB\\nsize=+\\n' | sfdisk -q " + small_);
    large_ = (*shared_ / "large.img").string();
    run_tool("truncate -s 16M " + large_);
    // The script answers fdisk's prompts: g starts a GPT, each n adds a partition, and empty lines
    // accept the defaults, the last of them giving the third partition the rest of the disk. w
    // writes the table to the image.
    run_tool("printf 'g\\nn\\n\\n\\n+4M\\nn\\n\\n\\n+4M\\nn\\n\\n\\n\\nw\\n' | fdisk -b 4096 " + large_ +
             " >/dev/null");
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  std::string image(const std::string& name, const std::string& size) {
    const std::string path = (folder_ / name).string();
    // truncate fills a new file with zeros but leaves the content of an existing one in place, so
    // a name that is used again must be removed first, or the next tool finds the old table.
    run_tool("truncate -s " + size + " " + path);
    return path;
  }

  static TempFolder* shared_;
  static std::string small_;
  static std::string large_;
  TempFolder folder_;
};

TempFolder* GptTest::shared_ = nullptr;
std::string GptTest::small_;
std::string GptTest::large_;

TEST_F(GptTest, SgdiskAndSfdiskDisksParseAsSgdiskReports) {
  struct Layout {
    const char* what;
    const char* size;
    std::string make; // the tool's command line before the image path
  } layouts[] = {
      {"sgdisk with a gap in the entries", "64M",
       "sgdisk -n 1:2048:+8M -t 1:ef00 -c 1:'EFI system' -n 2:0:+20M -t 2:8300 -c 2:'Linux root' "
       "-n 5:0:0 -t 5:0700 -c 5:ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"}, // a name of all 36 units
      {"sgdisk with the last entry used", "16M",
       "sgdisk -n 128:2048:+1M -c 128:'Donn\xc3\xa9"
       "es \xc3\xa9t\xc3\xa9' -t 128:8200 -n 1:0:+1M -t 1:0c01 "
       "-n 2:0:+1M -t 2:8e00 -n 3:0:+512K -t 3:0700"},
      {"sfdisk", "40M",
       "printf 'label: gpt\\nsize=10MiB, type=L, name=\"first one\"\\n"
       "size=5MiB, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name=esp\\n"
       "type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\\n' | sfdisk -q"},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.what);
    const std::string path = image("disk.img", layout.size);
    run_tool(layout.make + " " + path + " >/dev/null");
    // Something of each partition's own at its start, to check the cut.
    {
      // This first parse only tells where the marks go. Each mark is seeded by its partition's
      // first byte, so a reader cut at another partition's start would give different bytes.
      ErrorOr<GptPartitionTable> before = read_image(path);
      ASSERT_TRUE(before.has_value()) << before.error().message();
      std::FILE* file = std::fopen(path.c_str(), "r+b");
      ASSERT_NE(file, nullptr);
      for (const auto& p : before->partitions) {
        const std::string mark = seeded_bytes(64, static_cast<uint32_t>(p.first_byte));
        std::fseek(file, static_cast<long>(p.first_byte), SEEK_SET);
        std::fwrite(mark.data(), 1, mark.size(), file);
      }
      std::fclose(file);
    }

    ErrorOr<GptPartitionTable> table = read_image(path);
    ASSERT_TRUE(table.has_value()) << table.error().message();
    EXPECT_EQ(table->sector_size, 512u);
    const std::map<int, ToolPartition> tool = sgdisk_partitions(path);
    ASSERT_EQ(table->partitions.size(), tool.size());
    // The parsed list has no holes for unused entries: in the first layout, entries 1, 2 and 5 are
    // at positions 0, 1 and 2. The position is therefore counted apart from the entry number.
    size_t index = 0;
    for (const auto& [number, expected] : tool) { // table order is entry number order
      SCOPED_TRACE(number);
      const GptPartitionEntry& got = table->partitions[index++];
      expect_matches(got, expected, 512);

      ErrorOr<FileReader> disk = FileReader::create(path);
      ASSERT_TRUE(disk.has_value());
      // restrict() takes the reader over, so each partition needs a newly opened one.
      std::unique_ptr<KnownSizeSeekableReader> part =
          got.restrict(std::make_unique<FileReader>(std::move(disk).value()));
      EXPECT_EQ(part->length(), got.end_byte - got.first_byte);
      uint8_t mark[64];
      // No seek comes first: the restricted reader must already stand at the partition's first
      // byte.
      ASSERT_EQ(part->read(mark, sizeof mark).value(), sizeof mark);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(mark), sizeof mark),
                seeded_bytes(64, static_cast<uint32_t>(got.first_byte)));
    }
    expect_images(table.value(), path);
    std::filesystem::remove(path);
  }
}

// fdisk writes 4096-byte-sector tables into image files; the device layer
// reports 4096-byte sectors for them, as a disk of such sectors would.
TEST_F(GptTest, FourKibSectorDisksParseAsFdiskReports) {
  const std::string path = image("disk4k.img", "64M");
  // The script makes three partitions, the third taking the rest of the disk. In between, t gives
  // partition 2 the type fdisk lists as number 1, whose GUID is checked at the end. x enters the
  // expert menu, where n names partition 1, and r returns to the main menu so that w can write.
  run_tool(
      "printf 'g\\nn\\n1\\n\\n+8M\\nn\\n2\\n\\n+16M\\nt\\n2\\n1\\nn\\n3\\n\\n\\nx\\nn\\n1\\nboot part\\nr\\nw\\n' | "
      "fdisk -b 4096 " +
      path + " >/dev/null");
  const std::vector<ToolPartition> tool = fdisk_4096_partitions(path);
  ASSERT_EQ(tool.size(), 3u);

  auto layer = std::make_shared<platform::FaultInjectingBlockDeviceLayer>();
  layer->set_sector_size(4096);
  platform::set_block_device_layer(layer);
  ErrorOr<std::unique_ptr<RestrictedReader>> device = create_device_reader(path, 0, std::nullopt, {0, 0, true, true});
  // Cleared before the first ASSERT, which on failure returns from the test and would leave this
  // global layer set for later tests.
  platform::set_block_device_layer(nullptr);
  ASSERT_TRUE(device.has_value()) << device.error().message();

  ErrorOr<uint64_t> sector = detect_sector_size(*device.value());
  ASSERT_TRUE(sector.has_value());
  EXPECT_EQ(sector.value(), 4096u);
  ErrorOr<GptPartitionTable> table = read_gpt_partition_table(*device.value());
  ASSERT_TRUE(table.has_value()) << table.error().message();
  EXPECT_EQ(table->sector_size, 4096u);
  ASSERT_EQ(table->partitions.size(), tool.size());
  for (size_t i = 0; i < tool.size(); ++i) {
    SCOPED_TRACE(i);
    expect_matches(table->partitions[i], tool[i], 4096);
  }
  EXPECT_EQ(guid_text(table->partitions[1].type_guid), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  expect_images(table.value(), path);
  // Requests smaller than a sector, such as the 8-byte signature probe, must still reach the
  // device at a sector boundary.
  for (const auto& read : layer->reads()) EXPECT_EQ(read.offset % 4096, 0u);
}

// A reader that records how much each read asks for.
class RecordingReader : public KnownSizeSeekableReader {
public:
  explicit RecordingReader(std::string data) : data_(std::move(data)), inner_(data_.data(), data_.size()) {}
  // Notes the size asked for, not the size returned, and does so before the read, so a failing
  // read is recorded too.
  ErrorOr<size_t> do_read(uint8_t* buffer, uint64_t count) override {
    asked.push_back(count);
    return inner_.read(buffer, count);
  }
  ErrorOr<uint64_t> do_seek(int64_t target) override { return inner_.seek(target, 0); }
  uint64_t length() override { return inner_.length(); }

  std::vector<uint64_t> asked;

private:
  // Must stay before inner_: members are initialised in declaration order, and inner_ is built
  // from this string's data pointer.
  std::string data_;
  StringReader inner_;
};

// A disk image in memory whose GPT fields a case changes, with the CRCs
// made right again when the case wants only one field wrong.
struct Disk {
  std::string bytes;
  uint64_t ss;

  uint8_t* at(uint64_t offset) { return reinterpret_cast<uint8_t*>(bytes.data()) + offset; }
  uint8_t* header() { return at(ss); }
  // The entry array starts at LBA 2 with 128 bytes an entry, so entry(1) is at byte 1152 with
  // 512-byte sectors and at byte 8320 with 4096-byte ones.
  uint8_t* entry(int index) { return at(2 * ss + 128 * static_cast<uint64_t>(index)); }
  static void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
  static void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
  void fix_header_crc() {
    // The CRC covers the first 92 bytes, its own field at offset 16 included, and is computed with
    // that field as zero.
    put32(header() + 16, 0);
    put32(header() + 16, static_cast<uint32_t>(::crc32(0, header(), 92)));
  }
  void fix_crcs() {
    // The array's CRC at offset 88 lies inside the 92 bytes that the header CRC covers, so it must
    // be written first. It spans all 128 entries, used or not: 16384 bytes.
    put32(header() + 88, static_cast<uint32_t>(::crc32(0, entry(0), 128 * 128)));
    fix_header_crc();
  }
};

// Each case damages a fresh copy of both images. Where a case repairs the CRCs after its change, a
// refusal must come from the check on the changed field and not from a checksum.
TEST_F(GptTest, HeaderAndEntryDamageTable) {
  const std::error_code kOk{};
  const std::error_code kBad = make_error_code(VR_BAD_FORMAT);
  // Without a signature at either sector size no header is found at all, which is reported apart
  // from a header that is found but wrong.
  const std::error_code kNoSignature = make_error_code(VR_INTERNAL_ERROR);
  struct Case {
    const char* what;
    std::function<void(Disk&)> damage;
    std::error_code error;
    int partitions; // when it parses
  } cases[] = {
      {"untouched", [](Disk&) {}, kOk, 3},
      {"signature",
       [](Disk& d) {
         d.header()[0] = 'X';
         d.fix_header_crc();
       },
       kNoSignature, 0},
      {"revision",
       [](Disk& d) {
         Disk::put32(d.header() + 8, 0x00010001);
         d.fix_header_crc();
       },
       kBad, 0},
      {"header size 96",
       [](Disk& d) {
         Disk::put32(d.header() + 12, 96);
         d.fix_header_crc();
       },
       kBad, 0},
      {"my LBA",
       [](Disk& d) {
         Disk::put64(d.header() + 24, 2);
         d.fix_header_crc();
       },
       kBad, 0},
      {"entries LBA",
       [](Disk& d) {
         Disk::put64(d.header() + 72, 3);
         d.fix_header_crc();
       },
       kBad, 0},
      {"64 entries",
       [](Disk& d) {
         Disk::put32(d.header() + 80, 64);
         d.fix_header_crc();
       },
       kBad, 0},
      {"256 entries",
       [](Disk& d) {
         Disk::put32(d.header() + 80, 256);
         d.fix_header_crc();
       },
       kBad, 0},
      {"256-byte entries",
       [](Disk& d) {
         Disk::put32(d.header() + 84, 256);
         d.fix_header_crc();
       },
       kBad, 0},
      {"header CRC", [](Disk& d) { d.header()[16] ^= 1; }, kBad, 0},
      {"header field under its CRC", [](Disk& d) { d.header()[40] ^= 1; }, kBad, 0}, // first usable LBA
      {"header byte past 92 is not covered", [](Disk& d) { d.header()[100] ^= 1; }, kOk, 3},
      {"entry array CRC",
       [](Disk& d) {
         // Only the stored array CRC changes. With the header CRC right again, the array check
         // itself has to fail.
         d.header()[88] ^= 1;
         d.fix_header_crc();
       },
       kBad, 0},
      {"entry under the array CRC", [](Disk& d) { d.entry(0)[56] ^= 1; }, kBad, 0},
      {"unused entry under the array CRC", [](Disk& d) { d.entry(127)[0] = 1; }, kBad, 0},
      {"first LBA past last + 1",
       [](Disk& d) {
         // last + 1 is 0x10000, so a first of 0x10001 would give a negative length. The empty case
         // below, with first 0x10000, is the nearest value that is allowed.
         Disk::put64(d.entry(1) + 32, 0x10001);
         Disk::put64(d.entry(1) + 40, 0xffff);
         d.fix_crcs();
       },
       kBad, 0},
      {"last LBA at the end of numbers",
       [](Disk& d) {
         // Here last + 1 wraps to 0, so a check that adds before it compares has to allow for
         // that.
         Disk::put64(d.entry(1) + 40, ~uint64_t{0});
         d.fix_crcs();
       },
       kBad, 0},
      {"first LBA is last + 1: empty",
       [](Disk& d) {
         Disk::put64(d.entry(1) + 32, 0x10000);
         Disk::put64(d.entry(1) + 40, 0xffff);
         d.fix_crcs();
       },
       kOk, 2},
      {"zero unique GUID: unused",
       [](Disk& d) {
         // Bytes 16 to 31 are the unique GUID, and zeros there drop the entry from the list. The
         // next case shows that a zero type GUID, in bytes 0 to 15, does not.
         std::memset(d.entry(0) + 16, 0, 16);
         d.fix_crcs();
       },
       kOk, 2},
      {"zero type GUID: used",
       [](Disk& d) {
         std::memset(d.entry(0), 0, 16);
         d.fix_crcs();
       },
       kOk, 3},
      {"alternate LBA past any disk",
       [](Disk& d) {
         // 2^60 sectors of 512 bytes are 2^69 bytes, more than a 64-bit offset can hold, so this
         // is a bad format and not merely a missing backup.
         Disk::put64(d.header() + 32, uint64_t{1} << 60);
         d.fix_header_crc();
       },
       kBad, 0},
      {"alternate LBA past this disk: zeros",
       [](Disk& d) {
         // 2^30 sectors are 512 GiB or 4 TiB: a valid offset, only past the image's end. The
         // backup header then comes back as zeros and the table still parses.
         Disk::put64(d.header() + 32, 1u << 30);
         d.fix_header_crc();
       },
       kOk, 3},
      {"image cut before the backup header", [](Disk& d) { d.bytes.resize(d.bytes.size() - d.ss); }, kOk, 3},
      {"backup header damaged", [](Disk& d) { d.at(d.bytes.size() - d.ss)[0] = 'X'; }, kOk, 3},
  };

  for (const auto& [path, ss] : {std::pair{small_, uint64_t{512}}, std::pair{large_, uint64_t{4096}}}) {
    const std::string original = read_file(path);
    testing::LogCapture log;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", sector " + std::to_string(ss));
      Disk disk{original, ss};
      c.damage(disk);
      RecordingReader reader(std::move(disk.bytes));
      ErrorOr<GptPartitionTable> table = read_gpt_partition_table(reader);
      // On success error() equals the empty code, so this one line covers both outcomes.
      EXPECT_EQ(table.error(), c.error);
      if (!table.has_value()) continue;
      EXPECT_EQ(table->sector_size, ss);
      EXPECT_EQ(table->partitions.size(), static_cast<size_t>(c.partitions));
      // The backup header is what the disk holds there, or zeros where the
      // disk ends before it.
      const bool backup_present = std::memcmp(table->backup_header.data(), "EFI PART", 8) == 0;
      const bool backup_zero =
          std::all_of(table->backup_header.begin(), table->backup_header.end(), [](uint8_t b) { return b == 0; });
      EXPECT_TRUE(backup_present || backup_zero || std::string(c.what) == "backup header damaged");
    }
    EXPECT_NE(log.text().find("unable to determine sector size"), std::string::npos);
  }
}

TEST_F(GptTest, ReadSizesFollowTheSectorSize) {
  // The 8-byte signature probe comes first, tried for 512 and, if that fails, for 4096. One read
  // then takes everything from byte 0 through the entry array: 2 * 512 + 16384 = 17408, or 2 *
  // 4096 + 16384 = 24576. The last read is the backup header's sector.
  for (const auto& [path, reads] : {std::pair{small_, std::vector<uint64_t>{8, 17408, 512}},
                                    std::pair{large_, std::vector<uint64_t>{8, 8, 24576, 4096}}}) {
    RecordingReader reader(read_file(path));
    ASSERT_TRUE(read_gpt_partition_table(reader).has_value());
    EXPECT_EQ(reader.asked, reads) << path;
  }
}

TEST_F(GptTest, ReadsFromAStream) {
  std::ifstream stream(small_, std::ios::binary);
  // A stream reader knows no size, so this shows that parsing, the jump to the backup header
  // included, does not need one.
  std::unique_ptr<SeekableReader> reader = istream_to_seekable_reader(stream);
  ErrorOr<GptPartitionTable> table = read_gpt_partition_table(*reader);
  ASSERT_TRUE(table.has_value()) << table.error().message();
  ErrorOr<GptPartitionTable> direct = read_image(small_);
  ASSERT_TRUE(direct.has_value());
  ASSERT_EQ(table->partitions.size(), direct->partitions.size());
  for (size_t i = 0; i < direct->partitions.size(); ++i) {
    EXPECT_EQ(table->partitions[i].unique_guid, direct->partitions[i].unique_guid);
    EXPECT_EQ(table->partitions[i].first_byte, direct->partitions[i].first_byte);
  }
  EXPECT_EQ(table->backup_header, direct->backup_header);
}

TEST_F(GptTest, RestrictRaisesWhenTheDiskIsTooShort) {
  ErrorOr<GptPartitionTable> table = read_image(small_);
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ(table->partitions.size(), 3u);
  // The first partition starts after the entry array, which alone ends at byte 17408, so a disk of
  // 4096 bytes cannot hold it.
  auto short_disk = std::make_unique<StringReaderWithData>(std::string(4096, '\0'));
  try {
    table->partitions[0].restrict(std::move(short_disk));
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), make_error_code(VR_INTERNAL_ERROR));
  }
}

} // namespace
} // namespace virel
