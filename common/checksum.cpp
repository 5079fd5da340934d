/*
 * Wraps zlib's crc32_z, whose running value comes first, in the argument order of
 * ChecksumFunction.
 */
#include "common/checksum.h"

#include <zlib.h>

namespace virel {
namespace {

uint32_t crc32_update(const uint8_t* data, size_t length, uint32_t previous) {
  return static_cast<uint32_t>(::crc32_z(previous, data, length));
}

} // namespace

ChecksumFunction get_checksum_function() noexcept { return &crc32_update; }

} // namespace virel
