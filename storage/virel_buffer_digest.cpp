/*
 * Runs slices of the buffers, in list order, through one OpenSSL context that lives for the call.
 * Each slice is checked just before it is hashed, so a bad last count surfaces only after the
 * earlier buffers were digested. No partial digest is returned: a failure leaves early and the
 * context's owner frees it.
 */
#include "storage/virel_buffer_digest.h"

#include <algorithm>
#include <memory>

#include "common/errors.h"
#include "common/logging.h"

namespace virel {
namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

} // namespace

ErrorOr<std::array<uint8_t, 32>> calc_digest(const EVP_MD* digest, const std::vector<VirelBufferPtr>& buffers,
                                             uint64_t first_offset, uint64_t last_count) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), digest, nullptr) != 1) {
    log_error("calc_digest() - EVP_DigestInit_ex() failure");
    return VR_HASH_FAILURE;
  }
  for (size_t i = 0; i < buffers.size(); ++i) {
    const VirelBuffer& buffer = *buffers[i];
    const uint64_t start = i == 0 ? first_offset : 0;
    if (start > buffer.length) {
      log_error("calc_digest() - offset {} beyond buffer length {}", start, buffer.length);
      return VR_INVALID_PARAMETER;
    }
    const uint64_t count = i + 1 == buffers.size() ? last_count : buffer.length - start;
    // start is at most length here, so the subtraction cannot wrap, while start + count could.
    // Length 100 and start 30 allow up to 70 bytes.
    if (count > buffer.length - start) {
      log_error("calc_digest() - {} bytes from {} beyond buffer length {}", count, start, buffer.length);
      return VR_INVALID_PARAMETER;
    }
    if (EVP_DigestUpdate(ctx.get(), buffer.content_begin() + start, count) != 1) {
      log_error("calc_digest() - EVP_DigestUpdate() failure");
      return VR_HASH_FAILURE;
    }
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &out_size) != 1) {
    log_error("calc_digest() - EVP_DigestFinal_ex() failure");
    return VR_HASH_FAILURE;
  }
  // Zeroed first: a 20-byte SHA-1 digest leaves 12 zero bytes at the end, and a 64-byte SHA-512
  // one is cut to 32.
  std::array<uint8_t, 32> result{};
  std::copy(out, out + std::min<unsigned int>(out_size, 32), result.begin());
  return result;
}

} // namespace virel
