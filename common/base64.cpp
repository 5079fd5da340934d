#include "common/base64.h"

#include <algorithm>
#include <memory>

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>

#include "common/errors.h"
#include "common/logging.h"

namespace virel {
namespace {

bool is_alphabet(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

} // namespace

std::string base64_encode(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  BIO* chain = BIO_push(BIO_new(BIO_f_base64()), BIO_new(BIO_s_mem()));
  BIO_set_flags(chain, BIO_FLAGS_BASE64_NO_NL);
  std::string text;
  size_t done = 0;
  bool ok = true;
  while (done < size) {
    const size_t piece = std::min<size_t>(size - done, 1 << 30);
    const int written = BIO_write(chain, data + done, static_cast<int>(piece));
    if (written <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(written);
  }
  if (ok && BIO_flush(chain) == 1) {
    BUF_MEM* memory = nullptr;
    BIO_get_mem_ptr(chain, &memory);
    if (memory != nullptr) text.assign(memory->data, memory->length);
  }
  BIO_free_all(chain);
  return text;
}

ErrorOr<std::string> binary_to_base64(std::string_view bytes) {
  const uint64_t groups = (static_cast<uint64_t>(bytes.size()) + 2) / 3;
  if (groups > 536870911) {
    log_error("binary_to_base64() - bad input size {}", groups);
    return VR_INVALID_PARAMETER;
  }
  return base64_encode(bytes);
}

ErrorOr<std::string> base64_decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (is_blank(c)) continue;
    if (!is_alphabet(c) && c != '=') return VR_BAD_FORMAT;
    clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return VR_BAD_FORMAT;
  size_t padding = 0;
  while (padding < clean.size() && clean[clean.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return VR_BAD_FORMAT;
  // "=" only closes the text: none may stand before the trailing run.
  if (clean.find('=') < clean.size() - padding) return VR_BAD_FORMAT;
  if (clean.empty()) return std::string();

  std::string bytes(clean.size() / 4 * 3, '\0');
  // EVP_DecodeBlock takes an int length: decode in whole groups of at most
  // 2^28 characters.
  constexpr size_t kPiece = size_t{1} << 28;
  for (size_t at = 0; at < clean.size(); at += kPiece) {
    const size_t piece = std::min(kPiece, clean.size() - at);
    const int decoded =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()) + at / 4 * 3,
                        reinterpret_cast<const unsigned char*>(clean.data()) + at, static_cast<int>(piece));
    if (decoded < 0 || static_cast<size_t>(decoded) != piece / 4 * 3) return VR_BAD_FORMAT;
  }
  bytes.resize(bytes.size() - padding);
  return bytes;
}

} // namespace virel
