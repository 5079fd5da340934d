/*
 * Decrypts one stored block at a time as its bytes pass through a filter chain. Each filter call
 * first hands on staged output, then collects the IV, then feeds ciphertext to OpenSSL, whose
 * output lands in the staging buffer. On flush the cipher is finalised once, and what does not fit
 * the destination goes out over later calls. The flags need_iv_, final_done_ and finished_ carry
 * this state between calls, and close() resets them for the next stream. GCM also passes its input
 * through a ring that holds back the possible tag.
 */
#include "restore/filters/aes_decrypt.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <openssl/err.h>

#include "common/logging.h"

namespace ImageRestoreLib {

namespace {

constexpr uint32_t kGcmIvLength = 12;
constexpr uint32_t kGcmTagLength = 16;
constexpr uint32_t kAesBlock = 16;

// Takes the oldest queued error and drops the rest, so that a later failure does not report stale
// text.
std::string first_openssl_error() {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof(text));
  ERR_clear_error();
  return text;
}

EVP_CIPHER_CTX* new_context(const EVP_CIPHER* cipher, const std::string& key) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr) throw crypto_error("init decrypt failed");
  // OpenSSL takes the key as a bare pointer and reads the cipher's full key length, 32 bytes for
  // AES-256, so the size must be checked before any init call.
  if (key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher))) {
    EVP_CIPHER_CTX_free(context);
    throw crypto_error("bad key length");
  }
  return context;
}

// OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
// away.
void wipe(std::string& key) noexcept {
  if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
}

const unsigned char* as_bytes(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

// GCM holds its last 16 bytes back as the possible tag: a buffer must hold
// more than that.
uint32_t gcm_buffer_size(uint32_t buffer_size) {
  // 17 is the smallest size accepted: with 16 bytes held back, one is left to pass to the cipher.
  if (buffer_size <= kGcmTagLength) throw crypto_error("buffer size must be greater than 16 for gcm decrypt");
  return buffer_size;
}

} // namespace

AesDecryptCore::AesDecryptCore(const EVP_CIPHER* cipher, const std::string& key, uint32_t staging_size)
    : key_(key), staging_(staging_size) {
  // A constructor that throws never runs its own destructor, so the key copy has to be wiped here.
  try {
    context_ = new_context(cipher, key_);
  } catch (...) {
    wipe(key_);
    throw;
  }
}

AesDecryptCore::~AesDecryptCore() {
  EVP_CIPHER_CTX_free(context_);
  wipe(key_);
}

void AesDecryptCore::start(const EVP_CIPHER* cipher, const unsigned char* iv) {
  // Sets key and IV together, which also restarts a context used for an earlier stream. need_iv_
  // is cleared only once this succeeds.
  if (EVP_DecryptInit_ex(context_, cipher, nullptr, as_bytes(key_.data()), iv) != 1) {
    ERR_clear_error();
    throw crypto_error("init decrypt failed");
  }
  need_iv_ = false;
}

void AesDecryptCore::decrypt(const unsigned char* data, uint32_t length) {
  int out = 0;
  // The output count can differ from length: CBC holds back the last full block, as it may be
  // padding, so a first update of 16 bytes yields 0.
  if (EVP_DecryptUpdate(context_, staging_.write_area(), &out, data, static_cast<int>(length)) != 1) {
    ERR_clear_error();
    throw crypto_error("decrypt update failed");
  }
  staging_.commit(static_cast<uint32_t>(out));
}

void AesDecryptCore::finish(char*& destination_begin, char* destination_end, const char* final_failure) {
  int out = 0;
  // Callers reach this with the staging buffer empty, so CBC's last partial block has room. CTR
  // and GCM produce nothing here.
  if (EVP_DecryptFinal_ex(context_, staging_.write_area(), &out) != 1) {
    throw crypto_error(final_failure + (" " + first_openssl_error()));
  }
  staging_.commit(static_cast<uint32_t>(out));
  // Kept apart from finished_ because output may still be staged. Later filter calls see this
  // flag, drain the rest and do not finalise a second time.
  final_done_ = true;
  staging_.drain_into(destination_begin, destination_end);
  if (staging_.held() == 0) finished_ = true;
}

// The context and key stay for the next stream. Collected IV or ring bytes belong to the derived
// filters, whose close() drops them.
void AesDecryptCore::reset() {
  finished_ = false;
  final_done_ = false;
  staging_.reset();
  need_iv_ = true;
  bytes_in_ = 0;
}

// A CBC update can put out more than it takes, by less than one block, so its staging gets 16
// bytes extra: a buffer_size of 4096 gives 4112. CTR has a block size of 1 and needs none.
AesStreamDecryptImpl::AesStreamDecryptImpl(const EVP_CIPHER* cipher, uint32_t iv_length, const std::string& key,
                                           uint32_t buffer_size)
    : AesDecryptCore(cipher, key, buffer_size + (EVP_CIPHER_get_block_size(cipher) > 1 ? kAesBlock : 0)),
      cipher_(cipher),
      iv_length_(iv_length) {}

// Returns true while the filter should be called again and false once the stream has ended and its
// output is handed on.
bool AesStreamDecryptImpl::filter(const char*& source_begin, const char* source_end, char*& destination_begin,
                                  char* destination_end, bool flush) {
  if (finished_) return false;
  const bool source_was_empty = source_begin == source_end;
  // The most one update may take: its output (plus CBC's held-back block)
  // must fit the staging buffer.
  const uint32_t most = staging_.capacity() - (EVP_CIPHER_get_block_size(cipher_) > 1 ? kAesBlock : 0);
  for (;;) {
    // Draining first means every decrypt below starts with an empty staging buffer, which the
    // limit on one update relies on.
    staging_.drain_into(destination_begin, destination_end);
    if (staging_.held() != 0) return true; // the output is full
    if (final_done_) {
      finished_ = true;
      return false;
    }
    // The IV may arrive in pieces: a nonce of 8 bytes can come as 3 and then 5, with iv_held_
    // remembering the 3 between calls.
    if (need_iv_ && source_begin != source_end) {
      const uint32_t n = static_cast<uint32_t>(
          std::min<uint64_t>(iv_length_ - iv_held_, static_cast<uint64_t>(source_end - source_begin)));
      std::memcpy(iv_ + iv_held_, source_begin, n);
      source_begin += n;
      iv_held_ += n;
      if (iv_held_ == iv_length_) {
        // A CBC IV fills all 16 bytes; for CTR, bytes 8 to 15 stay zero.
        uint8_t counter_block[16] = {};
        std::memcpy(counter_block, iv_, iv_length_); // CTR: the nonce, then a zero counter
        start(cipher_, counter_block);
      }
    }
    if (need_iv_ || source_begin == source_end) break;
    const uint32_t n =
        static_cast<uint32_t>(std::min<uint64_t>(most, static_cast<uint64_t>(source_end - source_begin)));
    decrypt(as_bytes(source_begin), n);
    bytes_in_ += n;
    source_begin += n;
  }
  // Everything offered is taken and nothing is staged.
  if (bytes_in_ == 0 && source_was_empty) finished_ = true;
  // bytes_in_ counts ciphertext without the IV. A stream of only an IV therefore skips the final
  // call, which CBC would fail for want of a padding block.
  if (flush && bytes_in_ != 0) finish(destination_begin, destination_end, "decrypt final failed");
  return !finished_;
}

void AesStreamDecryptImpl::close() {
  reset();
  iv_held_ = 0;
}

AesCbcDecryptImpl::AesCbcDecryptImpl(const std::string& key, uint32_t buffer_size)
    : AesStreamDecryptImpl(EVP_aes_256_cbc(), 16, key, buffer_size) {}

AesCtrDecryptImpl::AesCtrDecryptImpl(const std::string& key, uint32_t buffer_size)
    : AesStreamDecryptImpl(EVP_aes_256_ctr(), 8, key, buffer_size) {}

// The buffer size is checked while the base is being built, before any context exists. GCM puts
// out as many bytes as it takes, so staging needs no extra block.
AesGcmDecryptImpl::AesGcmDecryptImpl(const std::string& key, uint32_t buffer_size)
    : AesDecryptCore(EVP_aes_256_gcm(), key, gcm_buffer_size(buffer_size)), input_(buffer_size) {}

bool AesGcmDecryptImpl::filter(const char*& source_begin, const char* source_end, char*& destination_begin,
                               char* destination_end, bool flush) {
  if (finished_) return false;
  const bool source_was_empty = source_begin == source_end;
  for (;;) {
    staging_.drain_into(destination_begin, destination_end);
    if (staging_.held() != 0) return true; // the output is full
    if (final_done_) {
      finished_ = true;
      return false;
    }
    const uint64_t available = static_cast<uint64_t>(source_end - source_begin);
    // The ring first serves to collect the IV. It holds fewer than 12 bytes while need_iv_ is set,
    // so the subtraction below cannot wrap.
    if (need_iv_) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(available, kGcmIvLength - input_.size()));
      input_.append(reinterpret_cast<const uint8_t*>(source_begin), n);
      source_begin += n;
      if (input_.size() < kGcmIvLength) break;
      uint8_t iv[kGcmIvLength];
      // Reading all 12 bytes empties the ring, so from here on it holds only ciphertext and tag.
      input_.read(iv, kGcmIvLength);
      start(EVP_aes_256_gcm(), iv);
      continue;
    }
    // At most 16 bytes are held at this point and the capacity is at least 17, so there is always
    // room to take some input.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(available, input_.free()));
    input_.append(reinterpret_cast<const uint8_t*>(source_begin), n);
    bytes_in_ += n;
    source_begin += n;
    // The last 16 bytes held may be the tag: they wait for more input or
    // for the end of the stream.
    if (input_.size() <= kGcmTagLength) {
      if (source_begin == source_end) break;
      continue;
    }
    // With a 64-byte buffer, 100 bytes of ciphertext and a tag: 64 in gives 48 out, 48 more gives
    // 48, and the last 4 give 4, leaving exactly the 16 tag bytes.
    const uint32_t length = input_.size() - kGcmTagLength;
    decrypt(input_.take(length), length);
  }
  if (bytes_in_ == 0 && source_was_empty) finished_ = true;
  if (flush && bytes_in_ != 0) {
    // The loop leaves no more than 16 bytes behind, so a different size means the stream was too
    // short to hold a tag.
    if (input_.size() != kGcmTagLength) throw std::runtime_error("tag not remaining for gcm");
    uint8_t tag[kGcmTagLength];
    input_.read(tag, kGcmTagLength);
    // The tag must be set before finish(), whose final call compares it. Earlier calls have
    // already handed on plaintext, so a mismatch shows only at the end of the stream.
    if (EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagLength), tag) != 1) {
      // The code is peeked first because first_openssl_error empties the queue.
      const unsigned long code = ERR_peek_error();
      const std::string text = first_openssl_error();
      virel::log_error("unable to set tag for gcm error {}: {}", code, text);
      throw std::runtime_error("unable to set tag for gcm");
    }
    finish(destination_begin, destination_end, "gcm decrypt final failed");
  }
  return !finished_;
}

void AesGcmDecryptImpl::close() {
  reset();
  input_.clear();
}

} // namespace ImageRestoreLib
