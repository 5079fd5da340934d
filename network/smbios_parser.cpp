/*
 * Reads the raw SMBIOS table, dumps it, cuts it into structures and fills the system, processor,
 * cache and memory records from them. The constructor drives everything: the walk hands each
 * structure to parse_structure, which picks the handling by type. Numbers come through field() and
 * texts through structure_string(), which give zero or an empty text for data that is absent.
 * Processors first hold cache handles, which the last step replaces by sizes, so that step must
 * follow the whole walk.
 */
#include "network/smbios_parser.h"

#include <iconv.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "common/logging.h"
#include "platform/firmware_table.h"
#include "platform/machine.h"

namespace virel {
namespace {

constexpr size_t kRegistryBufferSize = 65535;
constexpr size_t kIdentifierBufferSize = 4096;
constexpr size_t kMaxOemCharacters = 2048;
// Asks for the 64-bit registry view, so that a 32-bit build is not redirected to the 32-bit copy
// of a key.
constexpr uint32_t kRegistryAccess = platform::kKeyQueryValue | platform::kKeyWow64_64Key;

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Type 1 texts are in the OEM code page; an unconvertible byte ends the text
// there rather than failing the whole structure.
std::u16string from_oem(const std::string& text) {
  std::u16string out;
  iconv_t cd = iconv_open("UTF-16LE", "CP437");
  if (cd == reinterpret_cast<iconv_t>(-1)) return out;
  // A CP437 byte becomes one two-byte UTF-16 unit, so four bytes per character cannot run out.
  std::string wide(text.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* o = wide.data();
  size_t out_left = wide.size();
  iconv(cd, &in, &in_left, &o, &out_left);
  iconv_close(cd);
  // The space used gives the length: 5 characters get a 24-byte buffer and leave 14, and (24 - 14)
  // / 2 is 5 units.
  const size_t units = (wide.size() - out_left) / 2;
  for (size_t i = 0; i < units && out.size() < kMaxOemCharacters; ++i) {
    out.push_back(
        static_cast<char16_t>(static_cast<uint8_t>(wide[2 * i]) | static_cast<uint8_t>(wide[2 * i + 1]) << 8));
  }
  return out;
}

bool contains(const std::u16string& text, std::u16string_view word) {
  return text.size() >= 6 && text.find(word) != std::u16string::npos;
}

} // namespace

SmbiosParser::SmbiosParser(std::string dump_folder, const Clock& clock)
    : clock_(clock), dump_folder_(std::move(dump_folder)) {
  read_smbios_table();
  read_system_identifier();
  resolve_cache_sizes();
}

void SmbiosParser::read_smbios_table() {
  const auto machine = platform::current_machine();
  std::vector<uint8_t> table;
  const int32_t error = machine->read_firmware_table(platform::kFirmwareProviderRsmb, 0, table);
  // Only a machine without the call falls through to the registry; any other error ends the read
  // and leaves the fields at their defaults.
  if (error != platform::kErrorProcNotFound) {
    if (error != 0) {
      log_error_code(error, "GetSystemFirmwareTable ERROR");
      return;
    }
    dump_table(table.data(), table.size());
    if (table.size() < 8) return;
    smbios_major_version_ = table[1];
    smbios_minor_version_ = table[2];
    // An 8-byte header precedes the structures: the version in bytes 1 and 2, the structures'
    // length in bytes 4 to 7. The smaller of the stated and the real length counts: 3000 stated in
    // a 2008-byte table walks 2000 bytes.
    walk_structures(table.data() + 8, std::min<size_t>(le32(table.data() + 4), table.size() - 8));
    return;
  }

  std::unique_ptr<platform::RegistryKeyHandle> key;
  if (platform::RegistryKeyHandle::predefined(platform::RegistryRoot::local_machine)
          ->open_sub_key("SYSTEM\\CurrentControlSet\\Services\\mssmbios\\Data", kRegistryAccess, key) != 0) {
    log_error("ERROR reading SMBIOS2 data from registry");
    return;
  }
  log_info("Read SMBIOS2 from registry BufferSize");
  std::vector<uint8_t> buffer(kRegistryBufferSize, 0);
  uint32_t type = 0;
  // Goes in as the buffer's capacity and comes back as the value's length.
  uint32_t size = static_cast<uint32_t>(buffer.size());
  if (key->query_value("SMBiosData", &type, buffer.data(), &size) != 0) return;
  dump_table(buffer.data(), size);
  if (size < 8) return;
  walk_structures(buffer.data() + 8, std::min<size_t>(le32(buffer.data() + 4), size - 8));
}

// Failures here are logged and swallowed, so a dump that cannot be written does not stop the
// caller from parsing the table.
void SmbiosParser::dump_table(const uint8_t* bytes, size_t size) {
  if (size == 0 || size > 65535) {
    log_error("Buffer too large");
    return;
  }
  try {
    const std::string path = dump_folder_ + dump_file_name_;
    std::FILE* file = std::fopen(path.c_str(), "w+b");
    if (file == nullptr) {
      log_error("Cant create/open smbios log file");
      return;
    }
    const size_t written = std::fwrite(bytes, 1, size, file);
    const bool closed = std::fclose(file) == 0;
    if (written != size || !closed) log_error("Error write smbios log file");
  } catch (...) {
    log_error("Error write smbios log file");
  }
}

// Steps from structure to structure, each a formatted area followed by its strings. With a
// formatted length of 27 and the strings "A", "B", the bytes from 27 are A, NUL, B, NUL, NUL: the
// pair is found at 30, strings_size is 5 and the next structure starts at 32. A structure without
// strings still has the two NULs.
void SmbiosParser::walk_structures(const uint8_t* table, size_t length) {
  size_t pos = 0;
  while (pos < length) {
    if (length - pos < 4) return;
    const size_t formatted = table[pos + 1];
    // The type, length and two-byte handle take 4 bytes, so a smaller length cannot be genuine.
    // Past this check, parse_structure may read the type byte directly.
    if (formatted < 4 || formatted > length - pos) return;
    // The string set ends at the first NUL pair after the formatted area.
    size_t end = pos + formatted;
    while (end + 1 < length && !(table[end] == 0 && table[end + 1] == 0)) ++end;
    if (end + 1 >= length) return;
    parse_structure({table + pos, formatted, table + pos + formatted, end + 2 - (pos + formatted)});
    pos = end + 2;
  }
}

namespace {

// Reads a little-endian number of up to 8 bytes: 34 12 gives 0x1234. A field that does not fit
// whole inside the structure gives 0, which callers cannot tell from a stored 0.
uint64_t field(const uint8_t* data, size_t length, size_t offset, size_t size) {
  if (offset + size > length) return 0;
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) value |= static_cast<uint64_t>(data[offset + i]) << (8 * i);
  return value;
}

} // namespace

// The byte at offset is a 1-based string number, 0 meaning no string. In the set "A", "B", number
// 2 skips to position 2 and gives "B"; number 3 lands on the closing NUL and gives "".
std::string SmbiosParser::structure_string(const Structure& s, size_t offset) {
  const uint8_t number = static_cast<uint8_t>(field(s.data, s.length, offset, 1));
  if (number == 0 || s.strings_size == 0 || s.strings[0] == 0) return {};
  size_t pos = 0;
  for (uint8_t skipped = 1; skipped < number; ++skipped) {
    while (pos < s.strings_size && s.strings[pos] != 0) ++pos;
    ++pos;
    if (pos >= s.strings_size || s.strings[pos] == 0) return {};
  }
  size_t end = pos;
  while (end < s.strings_size && s.strings[end] != 0) ++end;
  return std::string(reinterpret_cast<const char*>(s.strings + pos), end - pos);
}

// When a type 0, 1 or 3 structure appears more than once, the later one's texts replace the
// earlier one's, while processors, caches and memory devices accumulate.
void SmbiosParser::parse_structure(const Structure& s) {
  switch (s.data[0]) {
    case 0: parse_bios_information(s); break;
    case 1: parse_system_information(s); break;
    case 3:
      system_.enclosure_serial_number = structure_string(s, 7);
      system_.enclosure_asset_tag = structure_string(s, 8);
      if (s.length >= 9) chassis_type_ = s.data[5];
      break;
    case 4: parse_processor_information(s); break;
    case 7: parse_cache_information(s); break;
    case 17: parse_memory_device(s); break;
    default: break;
  }
}

void SmbiosParser::parse_bios_information(const Structure& s) {
  system_.bios_vendor = structure_string(s, 4);
  system_.bios_version = structure_string(s, 5);
  const std::string date = structure_string(s, 8);
  int month = 0, day = 0, year = 0;
  const std::time_t now = Clock::WallTime::clock::to_time_t(clock_.wall_now());
  std::tm local{};
  localtime_r(&now, &local);
  const int current_year = local.tm_year + 1900;
  // "03/15/2021" becomes "20210315". A two-digit year such as "03/15/99" reads as 99, fails the
  // lower bound and gets the default, as does a year after the clock's local year.
  if (std::sscanf(date.c_str(), "%d/%d/%d", &month, &day, &year) == 3 && year > 1900 && year <= current_year &&
      month >= 1 && month <= 12 && day >= 1 && day <= 31) {
    system_.bios_release_date = fmt::format("{}{:02}{:02}", year, month, day);
  } else {
    system_.bios_release_date = "20010101";
  }
}

void SmbiosParser::parse_system_information(const Structure& s) {
  system_.manufacturer = from_oem(structure_string(s, 4));
  system_.product_name = from_oem(structure_string(s, 5));
  system_.system_serial_number = structure_string(s, 7);
  uint8_t b[16];
  bool all_zero = true;
  for (size_t i = 0; i < 16; ++i) {
    b[i] = static_cast<uint8_t>(field(s.data, s.length, 8 + i, 1));
    all_zero = all_zero && b[i] == 0;
  }
  // A structure too short to hold the UUID reads as zeros and also ends here.
  if (all_zero) return;
  // The byte order of every SMBIOS version: the service knows machines by
  // this text, so it must not change with the firmware's version.
  system_.uuid = fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", le32(b),
                             b[4] | b[5] << 8, b[6] | b[7] << 8, b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// Depends on the type 1 structure having been walked already; until then both texts are empty and
// the answer is false. The match is case-sensitive, and leaving out the first letter lets "irtual"
// find both "Virtual" and "virtual".
bool SmbiosParser::is_virtual_machine() const {
  return contains(system_.manufacturer, u"vmware") || contains(system_.product_name, u"irtual");
}

void SmbiosParser::parse_processor_information(const Structure& s) {
  SmbiosProcessorInfo info;
  info.smbios_major_version = smbios_major_version_;
  info.smbios_minor_version = smbios_minor_version_;
  info.index = processor_count_;
  info.device_id = fmt::format("CPU{}", info.index);
  // The table holds MHz. field() returns 64 bits, so 3600 becomes 3,600,000,000 without overflow.
  info.current_speed_hz = field(s.data, s.length, 0x16, 2) * 1000000;
  info.max_speed_hz = field(s.data, s.length, 0x14, 2) * 1000000;
  info.external_clock_hz = field(s.data, s.length, 0x12, 2) * 1000000;
  info.processor_id = fmt::format("{:016X}", field(s.data, s.length, 8, 8));
  info.description = structure_string(s, 5);
  // The core and thread counts are read from version 2.5 on and are then at least 1; for older
  // versions they stay 0.
  if (smbios_major_version_ > 2 || (smbios_major_version_ == 2 && smbios_minor_version_ >= 5)) {
    const auto cores = static_cast<uint32_t>(field(s.data, s.length, 0x23, 1));
    const auto threads = static_cast<uint32_t>(field(s.data, s.length, 0x25, 1));
    info.core_count = cores > 1 ? cores : 1;
    info.thread_count = threads > 1 ? threads : 1;
  }
  auto handle = [&](size_t offset) -> uint64_t {
    const uint64_t value = field(s.data, s.length, offset, 2);
    // 0xFFFF is the SMBIOS mark for a cache that is not provided.
    return value == 0xFFFF ? 0 : value;
  };
  info.l1_cache = handle(0x1A);
  info.l2_cache = handle(0x1C);
  info.l3_cache = handle(0x1E);

  const auto status = field(s.data, s.length, 0x18, 1);
  // Keeps only enabled processors (low three bits equal 1) in a populated socket (bit 6): 0x41
  // passes, 0x01 and 0x40 do not. Returning before the counter moves keeps the indexes without
  // gaps.
  if ((status & 0x07) != 1 || (status & 0x40) == 0) return;
  if (is_virtual_machine()) {
    // In a virtual machine, processors with the same id are recorded once. Physical machines skip
    // this, since identical processors in two sockets can report the same id and both count.
    for (const auto& [key, known] : processors_) {
      if (known.processor_id == info.processor_id) return;
    }
  }
  // The map sorts by text, so "CPU10" comes before "CPU2".
  processors_.emplace(info.device_id, info);
  ++processor_count_;
}

void SmbiosParser::parse_cache_information(const Structure& s) {
  SmbiosCacheInfo info;
  info.designation = structure_string(s, 4);
  info.installed_size = field(s.data, s.length, 9, 2) * 1024;
  info.handle = static_cast<uint16_t>(field(s.data, s.length, 2, 2));
  // The first cache with a given handle stays; emplace ignores a later duplicate.
  caches_.emplace(info.handle, std::move(info));
}

void SmbiosParser::parse_memory_device(const Structure& s) {
  const auto memory_type = field(s.data, s.length, 0x12, 1);
  // Type 0 also stands for a structure too short to have the field. Devices turned away here are
  // not counted.
  if (memory_type < 1 || memory_type > 30) return;
  SmbiosMemoryDevice device;
  device.size = static_cast<uint16_t>(field(s.data, s.length, 0x0C, 2));
  device.speed = static_cast<uint32_t>(field(s.data, s.length, 0x15, 2));
  device.device_locator = structure_string(s, 0x10);
  device.part_number = structure_string(s, 0x1A);
  device.serial_number = structure_string(s, 0x18);
  device.manufacturer = structure_string(s, 0x17);
  device.tag = fmt::format("Physical Memory {}", memory_device_count_);
  const bool empty =
      device.manufacturer == "[Empty]" || device.serial_number == "[Empty]" || device.part_number == "[Empty]";
  if (!empty) memory_devices_.push_back(std::move(device));
  // Counting the empty slots keeps the tags tied to the slots: with the middle one of three empty,
  // the tags end in 0 and 2, the count is 3 and the list holds two.
  ++memory_device_count_;
}

void SmbiosParser::read_system_identifier() {
  std::unique_ptr<platform::RegistryKeyHandle> key;
  if (platform::RegistryKeyHandle::predefined(platform::RegistryRoot::local_machine)
          ->open_sub_key("HARDWARE\\DESCRIPTION\\System", kRegistryAccess, key) != 0) {
    log_error("ERROR open registry key");
  }
  std::vector<uint8_t> buffer(kIdentifierBufferSize, 0);
  uint32_t type = 0;
  uint32_t size = static_cast<uint32_t>(buffer.size());
  // A key that failed to open arrives here as null, so that case logs both messages.
  if (!key || key->query_value("Identifier", &type, buffer.data(), &size) != 0) {
    log_error("ERROR query registry value");
    return;
  }
  std::u16string text;
  // Joins little-endian byte pairs up to the first NUL; an odd last byte is ignored.
  for (size_t i = 0; i + 1 < std::min<size_t>(size, buffer.size()); i += 2) {
    const char16_t unit = static_cast<char16_t>(buffer[i] | buffer[i + 1] << 8);
    if (unit == 0) break;
    text.push_back(unit);
  }
  system_.system_identifier = std::move(text);
}

// Overwrites the handles in place, so it must run only once: a second run would look up sizes as
// if they were handles.
void SmbiosParser::resolve_cache_sizes() {
  for (auto& [key, processor] : processors_) {
    for (uint64_t* cache : {&processor.l1_cache, &processor.l2_cache, &processor.l3_cache}) {
      if (auto it = caches_.find(*cache); it != caches_.end()) *cache = it->second.installed_size;
    }
  }
}

} // namespace virel
