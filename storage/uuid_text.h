#pragma once
// The 16 bytes of a UUID and its texts. Object names of the backup engine
// are the 36-character text form; block names and the IVs of encrypted
// objects are the 16 bytes. Stateless; safe on any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error_or.h"

namespace virel {

using Uuid16 = std::array<uint8_t, 16>;

// "0a1b2c3d-...": 32 lower-case hexadecimal digits in groups of 8-4-4-4-12.
std::string uuid_to_text(const Uuid16& bytes);
std::string uuid_to_text(const uint8_t* bytes16);

// True for exactly the 36-character form (either case); nothing else, so a
// name that passes can be put into a path as it is.
bool is_uuid_text(std::string_view text) noexcept;

// The 16 bytes of a UUID text in the forms Boost.Uuid reads (braces
// optional, dashes at all four places or none, either case). A text that is
// no UUID logs "UUID to string conversion failed: {}" and gives
// VR_INVALID_PARAMETER.
ErrorOr<std::string> uuid_string_to_bytes(const std::string& text);

} // namespace virel
