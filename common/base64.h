#pragma once
// Base64 text of RFC 4648 (standard alphabet, "=" padding, no line breaks).
// One encoder serves both forms: base64_encode, and binary_to_base64 with
// the storage layer's size rule and error code. Stateless; safe on any
// thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error_or.h"

namespace virel {

std::string base64_encode(const uint8_t* data, size_t size);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The text of base64_encode, or VR_INVALID_PARAMETER (logged
// "binary_to_base64() - bad input size <groups>") for an input of more than
// 536,870,911 three-byte groups, whose text would not fit in 2^31 - 1
// characters. The object-storage client sends digests in headers with it.
ErrorOr<std::string> binary_to_base64(std::string_view bytes);

// The decoded bytes, or VR_BAD_FORMAT for malformed text: a character
// outside the alphabet, "=" anywhere but at the end of the last group (at
// most two), or characters left over after the last whole group of four.
// Whitespace (blanks, tabs, line breaks) is skipped wherever it stands.
ErrorOr<std::string> base64_decode(std::string_view text);

} // namespace virel
