/*
 * Lays a raw volume file out as a complete VHDX. write_bld_vhdx first derives every size and
 * offset from the volume's size and the block size, then has gpt_layout build both GPT copies in
 * memory, and only then opens the output. Output seeks before each write, so stretches that are
 * skipped read back as zeros. The put helpers store integers little-endian into zero-filled
 * buffers, and a checksum is stored last, over a buffer whose checksum field is still zero. Failed
 * checks throw through fail and can leave a partial file behind once writing has begun.
 */
#include "testbed/backup/bld_vhdx_image.h"

#include <zlib.h>

#include <array>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

namespace testbed {
namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kSector = 512;
constexpr uint64_t kGptEntries = 16384; // 128 entries of 128 bytes

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("bld vhdx: " + what); }

// CRC-32C (Castagnoli, reflected 0x82F63B78), as VHDX checksums its headers,
// region tables and log entries.
uint32_t crc32c(const uint8_t* data, size_t n) {
  // Built on the first call and shared by later ones; the initialisation of a function-local
  // static is thread-safe.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// The leading :: selects zlib's function instead of this overload. The length is narrowed to uInt,
// which is enough for the 92 and 16384 bytes passed here.
uint32_t crc32(const uint8_t* data, size_t n) { return static_cast<uint32_t>(::crc32(0, data, static_cast<uInt>(n))); }

void put16(uint8_t* p, uint16_t v) {
  for (int i = 0; i < 2; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// "2DC27766-F623-4200-9D64-115E9BFD4A08" in the Windows layout: the first
// three groups little-endian, the last two as written.
std::array<uint8_t, 16> guid(const char* text) {
  // Needs 32 hex digits besides the dashes; with fewer, substr or stoul throws. The result for
  // "2DC27766-F623-..." starts 66 77 C2 2D 23 F6.
  std::string hex;
  for (const char* c = text; *c; ++c) {
    if (*c != '-') hex += *c;
  }
  std::array<uint8_t, 16> plain{};
  for (int i = 0; i < 16; ++i) plain[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  std::array<uint8_t, 16> out = plain;
  const int order[8] = {3, 2, 1, 0, 5, 4, 7, 6};
  for (int i = 0; i < 8; ++i) out[i] = plain[order[i]];
  return out;
}

void put_guid(uint8_t* p, const std::array<uint8_t, 16>& g) { std::memcpy(p, g.data(), 16); }

// Writes no terminator, so the target must already be zeroed and have room for two bytes per
// character.
void put_utf16(uint8_t* p, const std::string& ascii) {
  for (size_t i = 0; i < ascii.size(); ++i) put16(p + 2 * i, static_cast<uint8_t>(ascii[i]));
}

class Output {
public:
  explicit Output(const std::filesystem::path& path) : out_(path, std::ios::binary | std::ios::trunc) {
    if (!out_) fail("cannot write " + path.string());
  }
  void write(uint64_t offset, const uint8_t* data, size_t n) {
    out_.seekp(static_cast<std::streamoff>(offset));
    out_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
    if (!out_) fail("write failed");
  }
  void write(uint64_t offset, const std::vector<uint8_t>& data) { write(offset, data.data(), data.size()); }
  // Closing flushes the buffered bytes, so a late write error shows up here; the stream's
  // destructor would swallow it.
  void close() {
    out_.close();
    if (!out_) fail("close failed");
  }

private:
  std::ofstream out_;
};

struct Gpt {
  std::vector<uint8_t> primary; // MBR, header, entries: disk offset 0
  std::vector<uint8_t> backup;  // entries, header: ends at the disk's last byte
};

Gpt gpt_layout(const std::array<uint8_t, 16>& disk_guid, uint64_t block_size, uint64_t volume_size, uint64_t disk_size,
               std::mt19937_64& rng) {
  const uint64_t total_lbas = disk_size / kSector;
  // LBA 0 is the MBR, 1 the header and 2 to 33 the entries, so the first usable sector is 34.
  const uint64_t first_usable = 2 + kGptEntries / kSector;
  // The backup entries (32 sectors) and header (1 sector) follow this sector. On a 5 MiB disk of
  // 10240 sectors it is 10206, with the entries from 10207 and the header at 10239.
  const uint64_t last_usable = (disk_size - kSector - kGptEntries) / kSector - 1;

  std::vector<uint8_t> entries(kGptEntries, 0);
  auto entry = [&](int index, const char* type, uint64_t first, uint64_t last, const std::string& name) {
    uint8_t* e = entries.data() + 128 * index;
    put_guid(e, guid(type));
    // Each entry draws two values, so the order of the entry calls decides which partition gets
    // which GUID for a seed.
    for (int i = 0; i < 2; ++i) put64(e + 16 + 8 * i, rng());
    // In the Windows layout the third group is little-endian, so its high byte, which holds the
    // version, is byte 7. Byte 8 holds the variant bits.
    e[16 + 7] = static_cast<uint8_t>((e[16 + 7] & 0x0F) | 0x40); // version 4
    e[16 + 8] = static_cast<uint8_t>((e[16 + 8] & 0x3F) | 0x80);
    put64(e + 32, first);
    put64(e + 40, last);
    put_utf16(e + 56, name);
  };
  // The reserved partition ends right before the second virtual block and the data partition
  // starts on it. With 1 MiB blocks that is 34 to 2047, then 2048 onwards; a volume of 4103
  // sectors ends at 6150.
  entry(0, "E3C9E316-0B5C-4DB8-817D-F92DF00215AE", first_usable, block_size / kSector - 1,
        "Microsoft reserved partition");
  entry(1, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", block_size / kSector,
        block_size / kSector + volume_size / kSector - 1, "Basic data partition");
  // Both headers carry this value, so the entries must not change after this point.
  const uint32_t entries_crc = crc32(entries.data(), entries.size());

  std::vector<uint8_t> mbr(kSector, 0);
  // The protective MBR record: type 0xEE, starting at LBA 1, with the largest length the field can
  // hold whatever the disk's size.
  uint8_t* record = mbr.data() + 446;
  record[1] = 0x00;
  record[2] = 0x02;
  record[3] = 0x00;
  record[4] = 0xEE;
  record[5] = record[6] = record[7] = 0xFF;
  put32(record + 8, 1);
  put32(record + 12, 0xFFFFFFFFu);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;

  // The two headers differ in their own LBA, the other header's LBA and the place of their
  // entries, and hence in their checksums.
  auto header = [&](uint64_t my_lba, uint64_t alternate, uint64_t entries_lba) {
    std::vector<uint8_t> h(kSector, 0);
    std::memcpy(h.data(), "EFI PART", 8);
    put32(h.data() + 8, 0x10000);
    put32(h.data() + 12, 92);
    put64(h.data() + 24, my_lba);
    put64(h.data() + 32, alternate);
    put64(h.data() + 40, first_usable);
    put64(h.data() + 48, last_usable);
    put_guid(h.data() + 56, disk_guid);
    put64(h.data() + 72, entries_lba);
    put32(h.data() + 80, 128);
    put32(h.data() + 84, 128);
    put32(h.data() + 88, entries_crc);
    // Must come last: the CRC covers the 92 header bytes with its own field still zero.
    put32(h.data() + 16, crc32(h.data(), 92));
    return h;
  };
  Gpt gpt;
  gpt.primary = mbr;
  const auto primary = header(1, total_lbas - 1, 2);
  gpt.primary.insert(gpt.primary.end(), primary.begin(), primary.end());
  gpt.primary.insert(gpt.primary.end(), entries.begin(), entries.end());
  gpt.backup = entries;
  const auto backup = header(total_lbas - 1, 1, last_usable + 1);
  gpt.backup.insert(gpt.backup.end(), backup.begin(), backup.end());
  return gpt;
}

std::vector<uint8_t> vhdx_header(uint64_t sequence) {
  std::vector<uint8_t> h(4 * kKiB, 0);
  std::memcpy(h.data(), "head", 4);
  put64(h.data() + 8, sequence);
  put_guid(h.data() + 16, guid("0F0E0D0C-0B0A-0908-0706-050403020101")); // file write
  put_guid(h.data() + 32, guid("A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEB0")); // data write
  put16(h.data() + 66, 1);                                               // version
  put32(h.data() + 68, static_cast<uint32_t>(kMiB));                     // log length
  put64(h.data() + 72, kMiB);                                            // log offset
  // The checksum runs over the full 4 KiB, padding included, while bytes 4 to 7 are still zero.
  put32(h.data() + 4, crc32c(h.data(), h.size()));
  return h;
}

} // namespace

uint64_t bld_vhdx_block_size(uint64_t plan_block_size) { return plan_block_size < kMiB ? kMiB : plan_block_size; }

BldVhdxImage write_bld_vhdx(const std::filesystem::path& volume, const std::filesystem::path& vhdx,
                            uint64_t plan_block_size, const std::string& disk_guid_bytes, uint64_t seed) {
  const uint64_t b = bld_vhdx_block_size(plan_block_size);
  // Accepts powers of two from 1 to 256 MiB. For 3 MiB, 3 & 2 is 2, so it is refused.
  if (b % kMiB != 0 || b > 256 * kMiB || ((b / kMiB) & (b / kMiB - 1)) != 0) {
    fail("no VHDX block size for a plan block size of " + std::to_string(plan_block_size));
  }
  const uint64_t s = std::filesystem::file_size(volume);
  if (s == 0 || s % kSector != 0) fail("the volume's size is no multiple of 512 bytes");
  // Rounds up: a volume of 2 MiB + 3584 bytes in 1 MiB blocks gives n = 3. The two extra virtual
  // blocks hold the GPT copies, making a 5 MiB disk.
  const uint64_t n = (s + b - 1) / b;
  const uint64_t virtual_blocks = n + 2;
  const uint64_t disk_size = b * virtual_blocks;
  // Payload blocks per sector bitmap entry: 2^32 / b, so 4096 for 1 MiB blocks and 16 for 256 MiB.
  const uint64_t chunk_ratio = (uint64_t{1} << 23) * kSector / b;
  // One bitmap entry is counted per started chunk, so 5 virtual blocks take 6 entries, and the
  // region is rounded up to 1 MiB.
  const uint64_t bat_entries = virtual_blocks + (virtual_blocks + chunk_ratio - 1) / chunk_ratio;
  const uint64_t bat_region = (bat_entries * 8 + kMiB - 1) / kMiB * kMiB;

  BldVhdxImage image;
  image.block_size = b;
  image.payload_start = 3 * kMiB + bat_region;
  image.volume_offset = image.payload_start + 2 * b;
  image.volume_size = s;
  image.file_size = image.volume_offset + n * b;
  // payload_start is only sure to be a multiple of 1 MiB, so larger blocks depend on the BAT
  // region's size. With a 1 MiB region, 4 MiB blocks give 4 + 8 = 12 MiB and pass, while 8 MiB
  // blocks give 4 + 16 = 20 MiB and throw.
  if (image.volume_offset % plan_block_size != 0) fail("the volume's offset is no multiple of the block size");

  std::array<uint8_t, 16> disk_guid{};
  // Any length other than 16 leaves the identifier zero, without an error.
  if (disk_guid_bytes.size() == 16) std::memcpy(disk_guid.data(), disk_guid_bytes.data(), 16);
  std::mt19937_64 rng(seed * 0x2545F4914F6CDD1Dull + 3);
  const Gpt gpt = gpt_layout(disk_guid, b, s, disk_size, rng);

  // Opening truncates an existing file, so the size checks come first.
  Output out(vhdx);
  // File type identifier and creator.
  std::vector<uint8_t> identifier(64 * kKiB, 0);
  std::memcpy(identifier.data(), "vhdxfile", 8);
  put_utf16(identifier.data() + 8, "dxq testbed");
  out.write(0, identifier);
  out.write(64 * kKiB, vhdx_header(1));
  // Of two valid headers a VHDX reader uses the one with the higher sequence number, here this
  // one.
  out.write(128 * kKiB, vhdx_header(2));

  std::vector<uint8_t> regions(64 * kKiB, 0);
  std::memcpy(regions.data(), "regi", 4);
  put32(regions.data() + 8, 2);
  put_guid(regions.data() + 16, guid("2DC27766-F623-4200-9D64-115E9BFD4A08"));
  put64(regions.data() + 32, 3 * kMiB);
  put32(regions.data() + 40, static_cast<uint32_t>(bat_region));
  put32(regions.data() + 44, 1);
  put_guid(regions.data() + 48, guid("8B7CA206-4790-4B9A-B8FE-575F050F886E"));
  put64(regions.data() + 64, 2 * kMiB);
  put32(regions.data() + 72, static_cast<uint32_t>(kMiB));
  put32(regions.data() + 76, 1);
  put32(regions.data() + 4, crc32c(regions.data(), regions.size()));
  out.write(192 * kKiB, regions);
  out.write(256 * kKiB, regions);

  // The log region stays zero: declared, with no entries (the headers' log
  // identifier is zero).
  std::vector<uint8_t> metadata(128 * kKiB, 0);
  std::memcpy(metadata.data(), "metadata", 8);
  put16(metadata.data() + 10, 6);
  struct Item {
    const char* id;
    uint32_t offset;
    uint32_t length;
    uint32_t flags; // 1 user, 2 virtual disk, 4 required
  };
  // Offsets count from the start of the metadata region, and the value writes after the loop
  // repeat them as literals, so change both together. The number of items also appears in the
  // table header and the loop bound.
  const Item items[] = {
      {"CAA16737-FA36-4D43-B3B6-33F0AA44E76B", 65536, 8, 4},  {"2FA54224-CD1B-4876-B211-5DBED83BF4B8", 65544, 8, 6},
      {"8141BF1D-A96F-4709-BA47-F233A8FAAB5F", 65552, 4, 6},  {"CDA348C7-445D-4471-9CC9-E9885251C556", 65556, 4, 6},
      {"BECA12AB-B2E6-4523-93EF-C309E000C746", 65560, 16, 6}, {"048E5C8D-F06F-43C8-9CE2-BD9E6C426B2B", 65576, 4096, 1}};
  for (size_t i = 0; i < 6; ++i) {
    uint8_t* e = metadata.data() + 32 + 32 * i;
    put_guid(e, guid(items[i].id));
    put32(e + 16, items[i].offset);
    put32(e + 20, items[i].length);
    put32(e + 24, items[i].flags);
  }
  put32(metadata.data() + 65536, static_cast<uint32_t>(b));
  put64(metadata.data() + 65544, disk_size);
  put32(metadata.data() + 65552, static_cast<uint32_t>(kSector));
  put32(metadata.data() + 65556, static_cast<uint32_t>(kSector));
  std::memcpy(metadata.data() + 65560, disk_guid.data(), 16);
  put32(metadata.data() + 65576, 1);
  put64(metadata.data() + 65576 + 4, image.volume_offset);
  put64(metadata.data() + 65576 + 12, s);
  put64(metadata.data() + 65576 + 20, s);
  out.write(2 * kMiB, metadata);

  // Every virtual block is present: block 0 in slot 0, the last in slot 1,
  // volume block i (virtual block i + 1) in slot i + 2. Sector bitmap
  // entries, one after each chunk, stay 0.
  std::vector<uint8_t> bat(bat_entries * 8, 0);
  auto map = [&](uint64_t virtual_block, uint64_t slot) {
    // Skips the bitmap entry after each full chunk: with a ratio of 4096, block 4095 has index
    // 4095 and block 4096 has index 4097.
    const uint64_t index = virtual_block + virtual_block / chunk_ratio;
    // Slots start on whole MiB, so the low bits are free for the state; 6 means fully present.
    put64(bat.data() + 8 * index, (image.payload_start + slot * b) | 6);
  };
  map(0, 0);
  map(n + 1, 1);
  for (uint64_t i = 0; i < n; ++i) map(i + 1, i + 2);
  out.write(3 * kMiB, bat);

  std::vector<uint8_t> slot(b, 0);
  std::memcpy(slot.data(), gpt.primary.data(), gpt.primary.size());
  out.write(image.payload_start, slot);
  std::fill(slot.begin(), slot.end(), 0);
  // Aligned to the end of the block, so that the backup header lands on the disk's last sector.
  std::memcpy(slot.data() + b - gpt.backup.size(), gpt.backup.data(), gpt.backup.size());
  out.write(image.payload_start + b, slot);

  std::ifstream in(volume, std::ios::binary);
  for (uint64_t i = 0; i < n; ++i) {
    // The buffer is reused; without clearing it, a short last block would be padded with bytes of
    // the block before.
    std::fill(slot.begin(), slot.end(), 0);
    in.read(reinterpret_cast<char*>(slot.data()), static_cast<std::streamsize>(b));
    if (in.gcount() <= 0) fail("the volume ended early");
    in.clear();
    out.write(image.payload_start + (i + 2) * b, slot);
  }
  out.close();
  // Checked after close, when no bytes are left in the stream's buffer.
  if (std::filesystem::file_size(vhdx) != image.file_size) fail("the file came out at another size");
  return image;
}

} // namespace testbed
