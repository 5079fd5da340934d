#pragma once
// MD5 of what a reader yields (the folder store's content MD5, the MD5 of an
// all-zero block). MD5 is fetched with the property query "-fips", so it is
// available while FIPS mode is on. Failures are logged and returned as
// VR_HASH_FAILURE; a reader's failure is returned as the reader gave it.
// Every call keeps its own state; an Md5Context belongs to one thread.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>

#include <openssl/evp.h>

#include "common/error_or.h"
#include "storage/reader.h"

namespace virel {

class Md5Context {
public:
  Md5Context(EVP_MD* md, EVP_MD_CTX* ctx) noexcept : md_(md), ctx_(ctx) {}
  ~Md5Context();
  Md5Context(const Md5Context&) = delete;
  Md5Context& operator=(const Md5Context&) = delete;

  [[nodiscard]] std::error_code update(const void* data, uint64_t length);
  ErrorOr<std::array<uint8_t, 16>> finish();

private:
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

ErrorOr<std::unique_ptr<Md5Context>> calc_md5();

// Reads reader to its end (or limit bytes) in 128 KiB pieces.
ErrorOr<std::array<uint8_t, 16>> calc_md5_stream(Reader& reader, std::optional<uint64_t> limit = std::nullopt);

} // namespace virel
