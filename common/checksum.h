#pragma once
// The CRC-32 of IEEE 802.3 and zlib (reflected, register inverted before and
// after). Start with 0 as the previous value; feeding the result into the
// next call over the following bytes gives the CRC of the concatenation.

#include <cstddef>
#include <cstdint>

namespace virel {

using ChecksumFunction = uint32_t (*)(const uint8_t* data, size_t length, uint32_t previous);

// Never null; safe on any thread.
ChecksumFunction get_checksum_function() noexcept;

} // namespace virel
