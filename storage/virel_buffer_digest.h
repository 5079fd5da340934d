#pragma once
// The digest of a run of pooled buffers, as an upload part spread over
// several buffers is signed: the buffers stay where they are and are fed to
// the digest in place. Reentrant, no state between calls; safe on any
// thread while no one writes the buffers.

#include <array>
#include <cstdint>
#include <vector>

#include <openssl/evp.h>

#include "common/error_or.h"
#include "storage/virel_buffer.h"

namespace virel {

// The digest (with the caller's algorithm, which stays the caller's) of the
// buffers' contents, from first_offset in the first buffer to last_count
// bytes of the last one (with one buffer: bytes first_offset to first_offset
// + last_count); an empty list digests no data. Offsets and counts outside a
// buffer's content fail with VR_INVALID_PARAMETER, an OpenSSL failure with
// VR_HASH_FAILURE (both logged). Returns the first 32 digest bytes.
ErrorOr<std::array<uint8_t, 32>> calc_digest(const EVP_MD* digest, const std::vector<VirelBufferPtr>& buffers,
                                             uint64_t first_offset, uint64_t last_count);

} // namespace virel
