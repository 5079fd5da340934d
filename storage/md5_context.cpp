/*
 * Computes MD5 digests through OpenSSL's EVP interface: calc_md5 sets up a context, update feeds
 * it and finish closes it, and calc_md5_stream runs that sequence over a reader.
 */
#include "storage/md5_context.h"

#include <algorithm>
#include <vector>

#include "common/errors.h"
#include "common/logging.h"

namespace virel {

Md5Context::~Md5Context() {
  EVP_MD_CTX_free(ctx_);
  EVP_MD_free(md_);
}

std::error_code Md5Context::update(const void* data, uint64_t length) {
  if (EVP_DigestUpdate(ctx_, data, length) != 1) {
    log_error("calc_md5() - EVP_DigestUpdate() call failed");
    return VR_HASH_FAILURE;
  }
  return {};
}

ErrorOr<std::array<uint8_t, 16>> Md5Context::finish() {
  std::array<uint8_t, 16> digest{};
  unsigned int size = 0;
  // The size is tested first because EVP_DigestFinal_ex writes the digest into this 16-byte array.
  // A context yields one digest; no update may follow.
  if (EVP_MD_get_size(md_) != static_cast<int>(digest.size()) || EVP_DigestFinal_ex(ctx_, digest.data(), &size) != 1) {
    log_error("calc_md5() - EVP_DigestFinal_ex() call failed");
    return VR_HASH_FAILURE;
  }
  return digest;
}

ErrorOr<std::unique_ptr<Md5Context>> calc_md5() {
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", "-fips");
  if (md == nullptr) {
    log_error("calc_md5() - EVP_MD_fetch() call failed");
    return VR_HASH_FAILURE;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    log_error("calc_md5() - EVP_DigestInit_ex() call failed");
    // ctx may be null here, which EVP_MD_CTX_free accepts.
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    return VR_HASH_FAILURE;
  }
  // From here on the Md5Context owns both handles and frees them in its destructor.
  return std::make_unique<Md5Context>(md, ctx);
}

ErrorOr<std::array<uint8_t, 16>> calc_md5_stream(Reader& reader, std::optional<uint64_t> limit) {
  ErrorOr<std::unique_ptr<Md5Context>> context = calc_md5();
  if (!context.has_value()) return context.error();
  constexpr uint64_t kPiece = 131072;
  std::vector<uint8_t> buffer(kPiece);
  uint64_t copied = 0;
  for (;;) {
    uint64_t to_read = kPiece;
    if (limit) {
      // A limit of 300000 is read as 131072, 131072 and 37856 bytes; a limit of 0 reads nothing
      // and gives the MD5 of empty input.
      if (copied >= *limit) break;
      to_read = std::min(*limit - copied, kPiece);
    }
    ErrorOr<size_t> count = reader.read(buffer.data(), to_read);
    if (!count.has_value()) return count.error();
    if (std::error_code error = context.value()->update(buffer.data(), count.value())) return error;
    copied += count.value();
    // A count below the request is taken as the end of the data.
    if (count.value() < to_read) break;
  }
  return context.value()->finish();
}

} // namespace virel
