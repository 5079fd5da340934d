/*
 * Copies input to output while feeding the same bytes to an OpenSSL SHA-256 context. A stream ends
 * with a filter() call that arrives with no input; close() then stores the digest and restarts the
 * context, so digest() keeps its value until the next close().
 */
#include "restore/filters/hash_calculator.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "common/crypto_error.h"
#include "common/errors.h"

namespace ImageRestoreLib {

namespace {

[[noreturn]] void hash_failure(const char* call) {
  virel::log_crypto_error("SHA256", call);
  throw std::system_error(virel::make_error_code(virel::VR_HASH_FAILURE));
}

} // namespace

hash_calculator_impl::hash_calculator_impl() {
  context_ = EVP_MD_CTX_new();
  algorithm_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (context_ == nullptr || algorithm_ == nullptr || EVP_DigestInit_ex(context_, algorithm_, nullptr) != 1) {
    // A throwing constructor never reaches the destructor, so both objects are freed here; either
    // may be null, which OpenSSL's free functions accept.
    EVP_MD_CTX_free(context_);
    EVP_MD_free(algorithm_);
    hash_failure("EVP_DigestInit_ex");
  }
}

hash_calculator_impl::~hash_calculator_impl() {
  EVP_MD_CTX_free(context_);
  EVP_MD_free(algorithm_);
}

bool hash_calculator_impl::filter(const char*& source_begin, const char* source_end, char*& destination_begin,
                                  char* destination_end, bool) {
  if (finished_) return false;
  const bool source_was_empty = source_begin == source_end;
  const auto count = std::min(source_end - source_begin, destination_end - destination_begin);
  if (count >= 1) {
    if (EVP_DigestUpdate(context_, source_begin, static_cast<size_t>(count)) != 1) hash_failure("EVP_DigestUpdate");
    std::memcpy(destination_begin, source_begin, static_cast<size_t>(count));
    source_begin += count;
    destination_begin += count;
  }
  // The call that takes the last bytes still returns true: three bytes with ample room give true,
  // and the next, empty call gives false.
  if (!source_was_empty) return true;
  finished_ = true;
  return false;
}

void hash_calculator_impl::close() {
  finished_ = false;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_, digest_.data(), &length) != 1) hash_failure("EVP_DigestFinal_ex");
  if (EVP_DigestInit_ex(context_, algorithm_, nullptr) != 1) hash_failure("EVP_DigestInit_ex");
}

} // namespace ImageRestoreLib
