/*
 * Decrypts by reading ciphertext from the inner reader and running it through one cipher context
 * whose counter advances with the data. A seek moves the inner reader to a 16-byte boundary, sets
 * the counter for that block and leaves in skip_ how many decrypted bytes the next read must drop.
 * The inner position, the cipher state and skip_ therefore have to change together.
 */
#include "storage/aes_ctr_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/logging.h"

namespace virel {

// Adds from the last byte to the first, carrying as on paper: a final 0xFF plus 1 gives 256, so
// 0x00 is stored and 1 carried. For n = -1 a final 0x05 becomes 0x05 + 0xFF = 0x104, so 0x04 with
// a carry that cancels the 0xFF added to each higher byte. out may be the same array as in.
void add_to_iv(uint8_t out[16], const uint8_t in[16], int64_t n) noexcept {
  unsigned carry = 0;
  for (int i = 15; i >= 0; --i) {
    const unsigned sum = in[i] + static_cast<unsigned>(static_cast<uint64_t>(n) & 0xFF) + carry;
    out[i] = static_cast<uint8_t>(sum & 0xFF);
    carry = sum >= 256 ? 1 : 0;
    n >>= 8; // arithmetic: a negative addend keeps adding 0xFF bytes
  }
}

AesCtrReader::AesCtrReader(std::unique_ptr<SeekableReader> inner, std::string key, const Iv& iv, EVP_CIPHER_CTX* ctx)
    : key_(std::move(key)), iv_(iv), inner_(std::move(inner)), ctx_(ctx), work_(std::make_unique<WorkBuffers>()) {}

// Leaves the source a null context, so that only one of the two destructors frees it.
AesCtrReader::AesCtrReader(AesCtrReader&& other) noexcept
    : key_(std::move(other.key_)),
      iv_(other.iv_),
      inner_(std::move(other.inner_)),
      skip_(other.skip_),
      ctx_(std::exchange(other.ctx_, nullptr)),
      work_(std::move(other.work_)) {}

AesCtrReader::~AesCtrReader() {
  EVP_CIPHER_CTX_free(ctx_);
  inner_.reset();
  // Wipes the key before the string gives its memory back.
  OPENSSL_cleanse(key_.data(), key_.size());
}

ErrorOr<AesCtrReader> AesCtrReader::create(std::unique_ptr<SeekableReader> inner, const std::string& key,
                                           const Iv& iv) {
  const EVP_CIPHER* cipher = EVP_aes_256_ctr();
  const int key_length = EVP_CIPHER_get_key_length(cipher);
  if (key_length < 0 || static_cast<size_t>(key_length) != key.size()) {
    log_error("AesCtrReader::create() - bad key length ({})", key.size());
    return VR_BAD_KEY_LENGTH;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx ||
      EVP_DecryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv.data()) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    log_error("AesCtrReader::create() - cipher context creation failed");
    return VR_ENCRYPTION_FAILURE;
  }
  return AesCtrReader(std::move(inner), key, iv, ctx);
}

// For target 37 the inner reader goes to 32, the counter becomes IV + 2 and skip_ becomes 5.
ErrorOr<uint64_t> AesCtrReader::do_seek(int64_t target) {
  const int64_t aligned = target - target % 16;
  ErrorOr<uint64_t> reached = inner_->seek(aligned, 0);
  if (!reached.has_value()) return reached.error();
  Iv counter;
  add_to_iv(counter.data(), iv_.data(), target / 16);
  if (EVP_DecryptInit_ex(ctx_, EVP_aes_256_ctr(), nullptr, reinterpret_cast<const unsigned char*>(key_.data()),
                         counter.data()) != 1) {
    log_error("AesCtrReader::do_seek() - EVP_DecryptInit_ex() call failed");
    return VR_DECRYPTION_FAILURE;
  }
  skip_ = static_cast<uint8_t>(target % 16);
  return static_cast<uint64_t>(target);
}

ErrorOr<size_t> AesCtrReader::do_read(uint8_t* dst, uint64_t count) {
  uint64_t produced = 0;
  while (produced < count) {
    const uint64_t remaining = count - produced;
    if (skip_ != 0) {
      // The first group after a seek into its middle: decrypt it whole into
      // the work buffer and drop its leading bytes.
      const uint64_t want = std::min<uint64_t>(sizeof(work_->in), remaining + skip_);
      // Asking for skip_ extra bytes makes up for those dropped, and never yields more than
      // remaining: 100 bytes after a skip of 5 read 105 and keep 100.
      ErrorOr<size_t> got = inner_->read(work_->in, want);
      if (!got.has_value()) return got.error();
      const size_t n = got.value();
      if (n == 0) break;
      int out = 0;
      if (EVP_DecryptUpdate(ctx_, work_->out, &out, work_->in, static_cast<int>(n)) != 1) {
        log_error("decrypt update failed");
        return VR_DECRYPTION_FAILURE;
      }
      if (static_cast<size_t>(out) <= skip_) {
        // The data ended inside the bytes to drop.
        skip_ = static_cast<uint8_t>(skip_ - out);
        break;
      }
      const size_t take = static_cast<size_t>(out) - skip_;
      std::memcpy(dst + produced, work_->out + skip_, take);
      skip_ = 0;
      produced += take;
      continue;
    }
    // Counter mode decrypts in place and its output is as long as its input:
    // read straight into the destination and decrypt there.
    const uint64_t want = std::min<uint64_t>(remaining, uint64_t{1} << 30);
    // The cap of 2^30 keeps n within the int that EVP_DecryptUpdate takes.
    ErrorOr<size_t> got = inner_->read(dst + produced, want);
    if (!got.has_value()) return got.error();
    const size_t n = got.value();
    if (n == 0) break;
    int out = 0;
    if (EVP_DecryptUpdate(ctx_, dst + produced, &out, dst + produced, static_cast<int>(n)) != 1 ||
        static_cast<size_t>(out) != n) {
      log_error("decrypt update failed");
      return VR_DECRYPTION_FAILURE;
    }
    produced += n;
  }
  return static_cast<size_t>(produced);
}

} // namespace virel
