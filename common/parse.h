#pragma once
// Small readers of texts that come from configuration and service messages.
// Stateless; safe on any thread.

#include <cstdint>
#include <string>

namespace virel {

// A byte count with an optional power-of-two unit: "8M" is 8388608. The whole
// text must be digits followed by at most one of K, M, G, T (upper case), else
// std::runtime_error "unable to parse units number". A number beyond the
// signed 64-bit range, or one whose unit takes it past 64 bits, throws
// std::out_of_range.
uint64_t parse_size(const std::string& text);

// The four bytes of a 4-byte hash field as a 32-bit value in the machine's
// byte order (the first byte is the least significant here). Throws
// std::runtime_error "bad hash size" when the string is not 4 bytes long.
uint32_t hash_to_uint32(const std::string& bytes);

} // namespace virel
