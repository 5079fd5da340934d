#pragma once
// AesCtrReader: decrypts AES-256 in counter mode over another seekable
// reader. The counter is a 128-bit big-endian number that starts at the IV
// for the inner reader's current position (offset 0 of a freshly opened
// object) and grows by one for every 16 bytes, so a seek re-initialises the
// cipher at the right counter instead of decrypting from the start.
//
// It knows no length (seeking from the end fails). A wrong key or IV is not
// detected here: it decrypts to garbage that a later check (zstd, MD5) must
// catch. One thread at a time; no allocation per read.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/evp.h>

#include "common/error_or.h"
#include "storage/reader.h"

namespace virel {

class AesCtrReader : public SeekableReader {
public:
  using Iv = std::array<uint8_t, 16>;

  // Takes inner over whatever the outcome. VR_BAD_KEY_LENGTH for a key that
  // is not 32 bytes, VR_ENCRYPTION_FAILURE when the cipher cannot be set up.
  static ErrorOr<AesCtrReader> create(std::unique_ptr<SeekableReader> inner, const std::string& key, const Iv& iv);

  // A moved-to reader starts at position 0 with the moved-from state.
  AesCtrReader(AesCtrReader&& other) noexcept;
  AesCtrReader& operator=(AesCtrReader&&) = delete;
  AesCtrReader(const AesCtrReader&) = delete;
  ~AesCtrReader() override;

  ErrorOr<uint64_t> do_seek(int64_t target) override;
  ErrorOr<size_t> do_read(uint8_t* buffer, uint64_t count) override;

private:
  AesCtrReader(std::unique_ptr<SeekableReader> inner, std::string key, const Iv& iv, EVP_CIPHER_CTX* ctx);

  struct WorkBuffers {
    uint8_t in[4096];
    uint8_t out[4096];
  };

  std::string key_;
  Iv iv_{};
  std::unique_ptr<SeekableReader> inner_;
  uint8_t skip_ = 0; // leading bytes of the next decrypted chunk to drop (0-15)
  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::unique_ptr<WorkBuffers> work_;
};

// out = in + n, both 128-bit big-endian, modulo 2^128 (n sign-extended).
void add_to_iv(uint8_t out[16], const uint8_t in[16], int64_t n) noexcept;

} // namespace virel
