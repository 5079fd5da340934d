#pragma once
// CRC-32C (Castagnoli, reflected), the checksum of VHDX headers, region
// tables and log entries. The running value is inverted on entry and the
// result on exit, so crc32c_update(b, n2, crc32c_update(a, n1, 0)) is the
// CRC of a followed by b. Stateless, any thread.

#include <cstddef>
#include <cstdint>

namespace vkvhdx {

uint32_t crc32c_update(const uint8_t* bytes, size_t length, uint32_t running) noexcept;

// The CRC-32C of length bytes with the four checksum bytes at
// checksum_offset taken as zero (how every VHDX structure is checked).
uint32_t crc32c_with_zero_field(const uint8_t* bytes, size_t length, size_t checksum_offset) noexcept;

} // namespace vkvhdx
