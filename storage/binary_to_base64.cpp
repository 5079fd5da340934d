/*
 * Sizes the Base64 text from the input length, then has OpenSSL fill it in place.
 */
#include "storage/binary_to_base64.h"

#include <openssl/evp.h>

#include "common/errors.h"
#include "common/logging.h"

namespace virel {

ErrorOr<std::string> binary_to_base64(std::string_view bytes) {
  // Rounds up to whole 3-byte groups: 4 bytes give 2 groups, so 8 characters.
  const uint64_t groups = (static_cast<uint64_t>(bytes.size()) + 2) / 3;
  if (groups > 536870911) {
    log_error("binary_to_base64() - bad input size {}", groups);
    return VR_INVALID_PARAMETER;
  }
  std::string text(groups * 4, '\0');
  if (groups == 0) return text;
  // EVP_EncodeBlock writes a closing NUL after the text: give it room.
  text.resize(groups * 4 + 1);
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  // Drops the closing NUL, which EVP_EncodeBlock does not count in its return value.
  text.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return text;
}

} // namespace virel
