#include "restore/vhdx/gpt_layout.h"

#include <cstring>

#include "common/checksum.h"

namespace vkvhdx {

namespace {

constexpr uint32_t kEntryArrayBytes = 16384;
constexpr uint32_t kEntryBytes = 128;
constexpr uint32_t kMaxPartitions = kEntryArrayBytes / kEntryBytes;
constexpr size_t kNameUnits = 36;
constexpr uint32_t kHeaderBytes = 92;

// Assembled from this source (GNU as, .code16, linked at 0x7C00):
//   cli; xor ax,ax; mov ds,ax; mov es,ax; mov ss,ax; mov sp,0x7C00; sti; cld
//   mov si,msg1; call print; mov si,msg2; call print; mov si,msg3; call print
//   halt: hlt; jmp halt
//   print: lodsb; test al,al; jz done; mov ah,0x0E; mov bx,0x0007;
//          int 0x10 (teletype output); jmp print
//   done: ret
//   msg1..msg3: the three texts, each with CR LF and a terminating zero.
const uint8_t kStub[] = {
    0xFA,             // 7C00 cli
    0x31, 0xC0,       // 7C01 xor ax, ax
    0x8E, 0xD8,       // 7C03 mov ds, ax
    0x8E, 0xC0,       // 7C05 mov es, ax
    0x8E, 0xD0,       // 7C07 mov ss, ax
    0xBC, 0x00, 0x7C, // 7C09 mov sp, 0x7C00
    0xFB,             // 7C0C sti
    0xFC,             // 7C0D cld
    0xBE, 0x32, 0x7C, // 7C0E mov si, 0x7C32 (msg1)
    0xE8, 0x0F, 0x00, // 7C11 call 0x7C23 (print)
    0xBE, 0x4C, 0x7C, // 7C14 mov si, 0x7C4C (msg2)
    0xE8, 0x09, 0x00, // 7C17 call 0x7C23
    0xBE, 0x6D, 0x7C, // 7C1A mov si, 0x7C6D (msg3)
    0xE8, 0x03, 0x00, // 7C1D call 0x7C23
    0xF4,             // 7C20 hlt
    0xEB, 0xFD,       // 7C21 jmp 0x7C20
    0xAC,             // 7C23 print: lodsb
    0x84, 0xC0,       // 7C24 test al, al
    0x74, 0x09,       // 7C26 jz 0x7C31
    0xB4, 0x0E,       // 7C28 mov ah, 0x0E
    0xBB, 0x07, 0x00, // 7C2A mov bx, 0x0007
    0xCD, 0x10,       // 7C2D int 0x10
    0xEB, 0xF2,       // 7C2F jmp 0x7C23
    0xC3,             // 7C31 done: ret
};
const char kTexts[] =
    "Invalid partition table\r\n\0"        // 7C32
    "Error loading operating system\r\n\0" // 7C4C
    "Missing operating system\r\n";        // 7C6D, with the literal's own zero

void put_guid(uint8_t* p, const Guid& g) { std::memcpy(p, g.data(), g.size()); }

} // namespace

const std::vector<uint8_t>& protective_mbr_boot_code() {
  static const std::vector<uint8_t> code = [] {
    std::vector<uint8_t> bytes(440, 0);
    std::memcpy(bytes.data(), kStub, sizeof(kStub));
    std::memcpy(bytes.data() + sizeof(kStub), kTexts, sizeof(kTexts));
    return bytes;
  }();
  return code;
}

uint32_t crc32_update_masked(const uint8_t* bytes, size_t count, size_t window_start, size_t window_length) {
  const virel::ChecksumFunction crc32 = virel::get_checksum_function();
  if (window_start >= count) return crc32(bytes, count, 0);
  const size_t window_end = window_start + std::min(window_length, count - window_start);
  uint32_t crc = crc32(bytes, window_start, 0);
  static const uint8_t zeros[64] = {};
  for (size_t at = window_start; at < window_end;) {
    const size_t n = std::min(sizeof(zeros), window_end - at);
    crc = crc32(zeros, n, crc);
    at += n;
  }
  return crc32(bytes + window_end, count - window_end, crc);
}

virel::ErrorOr<GptLayout> build_gpt_layout(const Guid& disk_guid, const std::vector<GptPartitionSpec>& partitions,
                                           uint32_t sector_size, std::optional<uint64_t> total_bytes) {
  if (partitions.size() > kMaxPartitions || (sector_size != 512 && sector_size != 4096)) {
    return virel::make_error_code(virel::VR_INVALID_PARAMETER);
  }
  for (const GptPartitionSpec& p : partitions) {
    if (p.name.size() > kNameUnits) return virel::make_error_code(virel::VR_INVALID_PARAMETER);
  }
  const uint64_t a = sector_size;
  const uint64_t first_usable = 2 + kEntryArrayBytes / a;
  uint64_t total = 3 * a + 2 * kEntryArrayBytes;
  for (const GptPartitionSpec& p : partitions) total += p.size;
  if (total_bytes) total = *total_bytes;

  std::string entries(kEntryArrayBytes, '\0');
  uint64_t lba = first_usable;
  for (size_t i = 0; i < partitions.size(); ++i) {
    const GptPartitionSpec& p = partitions[i];
    auto* e = reinterpret_cast<uint8_t*>(entries.data()) + kEntryBytes * i;
    put_guid(e, p.type);
    put_guid(e + 16, p.unique);
    const uint64_t last = lba + p.size / a - 1;
    store_le64(e + 32, lba);
    store_le64(e + 40, last);
    for (size_t u = 0; u < p.name.size(); ++u) store_le16(e + 56 + 2 * u, static_cast<uint16_t>(p.name[u]));
    lba = last + 1;
  }
  const auto* entry_bytes = reinterpret_cast<const uint8_t*>(entries.data());
  const uint32_t entries_crc = crc32_update_masked(entry_bytes, kEntryArrayBytes, 0, 0);

  std::string mbr(a, '\0');
  {
    auto* m = reinterpret_cast<uint8_t*>(mbr.data());
    const auto& code = protective_mbr_boot_code();
    std::memcpy(m, code.data(), code.size());
    uint8_t* record = m + 446;
    record[0] = 0x00;                                     // not bootable
    record[1] = 0x00, record[2] = 0x02, record[3] = 0x00; // starting CHS 0x000200
    record[4] = 0xEE;                                     // GPT protective
    record[5] = record[6] = record[7] = 0xFF;             // ending CHS 0xFFFFFF
    store_le32(record + 8, 1);
    store_le32(record + 12, 0xFFFFFFFFu);
    m[510] = 0x55;
    m[511] = 0xAA;
  }

  const uint64_t last_usable = (total - a - kEntryArrayBytes) / a - 1;
  const uint64_t backup_lba = total / a - 1;
  std::string header(a, '\0');
  auto* h = reinterpret_cast<uint8_t*>(header.data());
  std::memcpy(h, "EFI PART", 8);
  store_le32(h + 8, 0x00010000);
  store_le32(h + 12, kHeaderBytes);
  store_le64(h + 24, 1);
  store_le64(h + 32, backup_lba);
  store_le64(h + 40, first_usable);
  store_le64(h + 48, last_usable);
  put_guid(h + 56, disk_guid);
  store_le64(h + 72, 2);
  store_le32(h + 80, kMaxPartitions);
  store_le32(h + 84, kEntryBytes);
  store_le32(h + 88, entries_crc);
  store_le32(h + 16, crc32_update_masked(h, kHeaderBytes, 16, 4));

  std::string backup_header = header;
  auto* b = reinterpret_cast<uint8_t*>(backup_header.data());
  store_le64(b + 24, backup_lba);
  store_le64(b + 32, 1);
  store_le64(b + 72, last_usable + 1);
  store_le32(b + 16, 0);
  store_le32(b + 16, crc32_update_masked(b, load_le32(b + 12), 16, 4));

  GptLayout layout;
  layout.primary = mbr + header + entries;
  layout.backup = entries + backup_header;
  return layout;
}

} // namespace vkvhdx
