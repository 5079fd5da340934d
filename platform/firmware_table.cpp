#include "platform/firmware_table.h"

#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/win_error.h"

namespace platform {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void put_u32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

int32_t read_whole(const std::string& path, std::vector<uint8_t>& bytes) {
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) return errno == EACCES || errno == EPERM ? kErrorAccessDenied : kErrorFileNotFound;
  bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return file.bad() ? kErrorAccessDenied : kErrorSuccess;
}

} // namespace

bool build_uuid_smbios_table(const std::string& uuid, std::vector<uint8_t>& table) {
  std::string_view text = uuid;
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return false;
  uint8_t bytes[16];
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[n++] = static_cast<uint8_t>(high * 16 + low);
    i += 2;
  }
  // The text shows the first three fields as numbers; firmware keeps them
  // little-endian.
  const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

  std::vector<uint8_t> structures = {
      1, 0x1B, 0x01, 0x00, // type 1, formatted length, handle 1
      0, 0,    0,    0,    // manufacturer, product, version, serial: no strings
  };
  for (uint8_t index : order) structures.push_back(bytes[index]);
  structures.insert(structures.end(), {6, 0, 0}); // wake-up type, SKU, family
  structures.insert(structures.end(), {0, 0});    // an empty string set
  structures.insert(structures.end(), {127, 4, 0x02, 0x00, 0, 0});

  table.assign(8, 0);
  table[1] = 2;
  table[2] = 8;
  put_u32(table, 4, static_cast<uint32_t>(structures.size()));
  table.insert(table.end(), structures.begin(), structures.end());
  return true;
}

int32_t read_dmi_tables(const std::string& folder, std::vector<uint8_t>& table) {
  std::vector<uint8_t> entry;
  if (int32_t error = read_whole(folder + "/smbios_entry_point", entry)) return error;
  std::vector<uint8_t> dmi;
  if (int32_t error = read_whole(folder + "/DMI", dmi)) return error;

  uint8_t major = 0, minor = 0, revision = 0;
  auto starts_with = [&](std::string_view anchor) {
    return entry.size() >= anchor.size() && std::equal(anchor.begin(), anchor.end(), entry.begin());
  };
  if (starts_with("_SM3_") && entry.size() >= 0x18) {
    major = entry[7];
    minor = entry[8];
    revision = entry[9];
  } else if (starts_with("_SM_") && entry.size() >= 0x1F) {
    major = entry[6];
    minor = entry[7];
    revision = entry[0x1E];
  } else {
    return kErrorInvalidData;
  }
  std::vector<uint8_t> out(8, 0);
  out[1] = major;
  out[2] = minor;
  out[3] = revision;
  put_u32(out, 4, static_cast<uint32_t>(dmi.size()));
  out.insert(out.end(), dmi.begin(), dmi.end());
  table = std::move(out);
  return kErrorSuccess;
}

} // namespace platform
