#pragma once
// The AES-256 decryption filters of a stored block's chain: Boost.Iostreams
// symmetric filters, one per cipher mode. Every stored block begins with its
// own IV and is decrypted by filters of its own:
//   AesCbcDecrypt: IV (16) | ciphertext, PKCS#7 padding checked and removed;
//   AesCtrDecrypt: nonce (8) | ciphertext, counter block = nonce | 8 zero bytes;
//   AesGcmDecrypt: IV (12) | ciphertext | tag (16), the tag checked at the end.
// The key is 32 bytes; buffer_size is both the filter's input buffer and the
// most that one call decrypts, so no call allocates.
//
// Failures are thrown out of the chain's reads: crypto_error for the cipher
// (bad key length at construction, "init decrypt failed", "decrypt update
// failed", "decrypt final failed <OpenSSL text>" for a bad padding, "gcm
// decrypt final failed <OpenSSL text>" for a tag that does not match), and
// std::runtime_error "tag not remaining for gcm" when a GCM stream ends with
// fewer than 16 bytes after its IV. An empty stream, or one holding nothing
// but its IV, decrypts to nothing without looking at a padding or a tag.
//
// Unlike a plain rendering of the symmetric-filter rules, every filter call
// either takes all the input it is offered or fills the output: the library
// refills its input buffer whenever a call leaves the output short, so input
// left behind would be lost. Likewise a final block that does not fit the
// output goes out over later calls rather than stalling the stream.
//
// close() makes a filter ready for a new stream with a new IV. A filter (and
// its copies, which share one implementation) belongs to one chain and one
// reading thread.

#include <cstdint>
#include <string>

#include <boost/iostreams/filter/symmetric.hpp>
#include <openssl/evp.h>

#include "restore/filters/circular_buffer.h"
#include "restore/filters/crypto_error.h"
#include "restore/filters/staging_buffer.h"

namespace ImageRestoreLib {

// What every mode's filter holds and does alike: the context and key (the
// key wiped when the filter goes), the staged output, the end-of-stream
// flags and the calls into the cipher, each throwing the crypto_error the
// contract above names.
class AesDecryptCore {
public:
  typedef char char_type;

  AesDecryptCore(const EVP_CIPHER* cipher, const std::string& key, uint32_t staging_size);
  ~AesDecryptCore();
  AesDecryptCore(const AesDecryptCore&) = delete;
  AesDecryptCore& operator=(const AesDecryptCore&) = delete;

  uint64_t bytes_in() const noexcept { return bytes_in_; }

protected:
  // Starts the stream's decryption with its IV.
  void start(const EVP_CIPHER* cipher, const unsigned char* iv);
  // Decrypts length bytes into the staging buffer, which must have room.
  void decrypt(const unsigned char* data, uint32_t length);
  // Ends the stream: the cipher's last output, then as much of what is
  // staged as fits the destination. final_failure begins the error's text.
  void finish(char*& destination_begin, char* destination_end, const char* final_failure);
  // Ready for a new stream.
  void reset();

  uint64_t bytes_in_ = 0;
  EVP_CIPHER_CTX* context_ = nullptr;
  std::string key_;
  StagingBuffer staging_;
  bool finished_ = false;
  bool final_done_ = false;
  bool need_iv_ = true;
};

// The CBC and CTR filters differ only in the cipher and how the IV is made.
class AesStreamDecryptImpl : public AesDecryptCore {
public:
  AesStreamDecryptImpl(const EVP_CIPHER* cipher, uint32_t iv_length, const std::string& key, uint32_t buffer_size);

  bool filter(const char*& source_begin, const char* source_end, char*& destination_begin, char* destination_end,
              bool flush);
  void close();

private:
  const EVP_CIPHER* cipher_;
  uint32_t iv_length_;
  uint32_t iv_held_ = 0;
  uint8_t iv_[16] = {};
};

class AesCbcDecryptImpl : public AesStreamDecryptImpl {
public:
  AesCbcDecryptImpl(const std::string& key, uint32_t buffer_size);
};

class AesCtrDecryptImpl : public AesStreamDecryptImpl {
public:
  AesCtrDecryptImpl(const std::string& key, uint32_t buffer_size);
};

class AesGcmDecryptImpl : public AesDecryptCore {
public:
  AesGcmDecryptImpl(const std::string& key, uint32_t buffer_size);

  bool filter(const char*& source_begin, const char* source_end, char*& destination_begin, char* destination_end,
              bool flush);
  void close();

private:
  CircularBuffer input_;
};

class AesCbcDecrypt : public boost::iostreams::symmetric_filter<AesCbcDecryptImpl> {
public:
  AesCbcDecrypt(const std::string& key, uint32_t buffer_size)
      : symmetric_filter(static_cast<std::streamsize>(buffer_size), key, buffer_size) {}
};

class AesCtrDecrypt : public boost::iostreams::symmetric_filter<AesCtrDecryptImpl> {
public:
  AesCtrDecrypt(const std::string& key, uint32_t buffer_size)
      : symmetric_filter(static_cast<std::streamsize>(buffer_size), key, buffer_size) {}
};

class AesGcmDecrypt : public boost::iostreams::symmetric_filter<AesGcmDecryptImpl> {
public:
  AesGcmDecrypt(const std::string& key, uint32_t buffer_size)
      : symmetric_filter(static_cast<std::streamsize>(buffer_size), key, buffer_size) {}
};

} // namespace ImageRestoreLib
