#pragma once
// Hexadecimal text of byte strings (RFC 4648 base16): digests in request
// headers and signatures, entity tags in listings. Stateless; safe on any
// thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error_or.h"

namespace virel {

// Two lower-case hexadecimal digits per byte.
std::string to_hex(const uint8_t* data, size_t size);
std::string to_hex(std::string_view bytes);

// The bytes of pairs of hexadecimal digits of either case, the whole text,
// nothing else (no blanks, no "0x"). An odd count or a character that is not
// a hexadecimal digit logs "hex_to_binary() error: <what>" and gives
// VR_INTERNAL_ERROR.
ErrorOr<std::string> hex_to_binary(std::string_view text);

} // namespace virel
