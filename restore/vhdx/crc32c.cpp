/*
 * Computes CRC-32C one byte at a time from a 256-entry table built at compile time; the zero-field
 * variant chains three runs of the same update.
 */
#include "restore/vhdx/crc32c.h"

#include <array>

namespace vkvhdx {

namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

} // namespace

uint32_t crc32c_update(const uint8_t* bytes, size_t length, uint32_t running) noexcept {
  uint32_t c = ~running;
  for (size_t i = 0; i < length; ++i) c = kTable[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

uint32_t crc32c_with_zero_field(const uint8_t* bytes, size_t length, size_t checksum_offset) noexcept {
  static const uint8_t zeros[4] = {};
  uint32_t crc = crc32c_update(bytes, checksum_offset, 0);
  crc = crc32c_update(zeros, 4, crc);
  // length has to be at least checksum_offset + 4, or the unsigned subtraction wraps to a huge
  // count.
  return crc32c_update(bytes + checksum_offset + 4, length - checksum_offset - 4, crc);
}

} // namespace vkvhdx
