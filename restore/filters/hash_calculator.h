#pragma once
// hash_calculator: a Boost.Iostreams symmetric filter that passes every byte
// through unchanged and keeps the SHA-256 of what passed. The digest is valid
// after close(), which also makes the filter ready for a new stream; the
// reader of a block chain takes it from the implementation
// (hash_calculator::filter().digest(), any copy of the filter shares it).
//
// An OpenSSL failure is logged and thrown as std::system_error with
// VR_HASH_FAILURE. One chain, one reading thread.

#include <array>
#include <cstdint>

#include <boost/iostreams/filter/symmetric.hpp>
#include <openssl/evp.h>

namespace ImageRestoreLib {

class hash_calculator_impl {
public:
  typedef char char_type;

  hash_calculator_impl();
  ~hash_calculator_impl();
  hash_calculator_impl(const hash_calculator_impl&) = delete;
  hash_calculator_impl& operator=(const hash_calculator_impl&) = delete;

  bool filter(const char*& source_begin, const char* source_end, char*& destination_begin, char* destination_end,
              bool flush);
  void close();

  const std::array<uint8_t, 32>& digest() const noexcept { return digest_; }

private:
  std::array<uint8_t, 32> digest_{};
  EVP_MD_CTX* context_ = nullptr;
  bool finished_ = false;
  EVP_MD* algorithm_ = nullptr;
};

class hash_calculator : public boost::iostreams::symmetric_filter<hash_calculator_impl> {
public:
  explicit hash_calculator(uint32_t buffer_size) : symmetric_filter(static_cast<std::streamsize>(buffer_size)) {}
};

} // namespace ImageRestoreLib
