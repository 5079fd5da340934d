#pragma once
// Test support: SMBIOS tables made from structures, written in dmidecode's
// dump form (an entry point, then the table at offset 0x20, as
// `dmidecode --dump-bin` writes them) and turned from that form into the raw
// form the firmware-table call hands out, so that dmidecode reading the same
// dump is an independent answer to the parser's.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/tests/test_files.h"

namespace virel::testing {

using Bytes = std::vector<uint8_t>;

// One structure: type, handle, the formatted area after the 4-byte header,
// and its strings (an empty list gives the empty string set, two NULs).
inline Bytes smbios_structure(uint8_t type, uint16_t handle, const Bytes& body,
                              const std::vector<std::string>& strings = {}) {
  Bytes out = {type, static_cast<uint8_t>(4 + body.size()), static_cast<uint8_t>(handle),
               static_cast<uint8_t>(handle >> 8)};
  out.insert(out.end(), body.begin(), body.end());
  for (const auto& text : strings) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
  }
  if (strings.empty()) out.push_back(0);
  out.push_back(0);
  return out;
}

inline Bytes smbios_end_structure(uint16_t handle) { return smbios_structure(127, handle, {}); }

inline Bytes join(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline void put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
  put16(b, at, v);
  put16(b, at + 2, v >> 16);
}

inline uint8_t checksum_complement(const Bytes& b, size_t from, size_t length) {
  uint8_t sum = 0;
  for (size_t i = from; i < from + length; ++i) sum = static_cast<uint8_t>(sum + b[i]);
  return static_cast<uint8_t>(0x100 - sum);
}

// dmidecode's dump of a table of this version: a 3.x entry point ("_SM3_")
// from version 3 on, else a 2.1 one ("_SM_" with its "_DMI_" part, which
// counts the structures).
inline Bytes dmidecode_dump(uint8_t major, uint8_t minor, const Bytes& table, uint16_t structures) {
  Bytes dump(0x20, 0);
  if (major >= 3) {
    const std::string anchor = "_SM3_";
    std::copy(anchor.begin(), anchor.end(), dump.begin());
    dump[6] = 0x18;
    dump[7] = major;
    dump[8] = minor;
    dump[9] = 0;
    dump[10] = 1;
    put32(dump, 0x0C, static_cast<uint32_t>(table.size()));
    put32(dump, 0x10, 0x20);
    dump[5] = checksum_complement(dump, 0, 0x18);
  } else {
    const std::string anchor = "_SM_";
    std::copy(anchor.begin(), anchor.end(), dump.begin());
    dump[5] = 0x1F;
    dump[6] = major;
    dump[7] = minor;
    put16(dump, 8, 0x100);
    const std::string dmi = "_DMI_";
    std::copy(dmi.begin(), dmi.end(), dump.begin() + 0x10);
    put16(dump, 0x16, static_cast<uint32_t>(table.size()));
    put32(dump, 0x18, 0x20);
    put16(dump, 0x1C, structures);
    dump[0x1E] = static_cast<uint8_t>((major << 4) | (minor & 0x0F));
    dump[0x15] = checksum_complement(dump, 0x10, 0x0F);
    dump[4] = checksum_complement(dump, 0, 0x1F);
  }
  dump.insert(dump.end(), table.begin(), table.end());
  return dump;
}

// The raw form (calling method, versions, DMI revision, length, table) of a
// dump, from its entry point, as Windows builds it from the same one.
inline Bytes raw_from_dmidecode_dump(const Bytes& dump) {
  const bool v3 = dump[3] == '3';
  const uint8_t major = v3 ? dump[7] : dump[6];
  const uint8_t minor = v3 ? dump[8] : dump[7];
  const uint32_t length =
      v3 ? (dump[0x0C] | dump[0x0D] << 8 | dump[0x0E] << 16 | static_cast<uint32_t>(dump[0x0F]) << 24)
         : static_cast<uint32_t>(dump[0x16] | dump[0x17] << 8);
  Bytes raw(8, 0);
  raw[1] = major;
  raw[2] = minor;
  put32(raw, 4, length);
  raw.insert(raw.end(), dump.begin() + 0x20, dump.begin() + 0x20 + length);
  return raw;
}

inline void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  write_file(path, std::string(bytes.begin(), bytes.end()));
}

// `dmidecode --from-dump <dump> -s <keyword>` without its line break.
inline std::string dmidecode_string(const std::filesystem::path& dump, const std::string& keyword) {
  std::string out = run_tool("dmidecode --from-dump '" + dump.string() + "' -s " + keyword + " 2>/dev/null");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

} // namespace virel::testing
