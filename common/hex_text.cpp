/*
 * Converts bytes to hexadecimal text and back. Decoding is all or nothing: one bad digit discards
 * what was decoded before it.
 */
#include "common/hex_text.h"

#include "common/errors.h"
#include "common/logging.h"

namespace virel {
namespace {

// -1 marks any other character, since 0 is a valid digit value.
int digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

} // namespace

std::string to_hex(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    // High half first: 0xaf gives 'a', then 'f'.
    text[2 * i] = kDigits[data[i] >> 4];
    text[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return text;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

ErrorOr<std::string> hex_to_binary(std::string_view text) {
  // Empty text passes and gives an empty result. An even count keeps the index 2 * i + 1 in range.
  if (text.size() % 2 != 0) {
    log_error("hex_to_binary() error: {}", "odd number of hexadecimal digits");
    return make_error_code(VR_INTERNAL_ERROR);
  }
  std::string bytes(text.size() / 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int high = digit_value(text[2 * i]);
    const int low = digit_value(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      log_error("hex_to_binary() error: {}", "not a hexadecimal digit");
      return make_error_code(VR_INTERNAL_ERROR);
    }
    // "4f" gives 4 << 4 | 15, which is 0x4f.
    bytes[i] = static_cast<char>(high << 4 | low);
  }
  return bytes;
}

} // namespace virel
