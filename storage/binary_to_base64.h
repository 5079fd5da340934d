#pragma once
// Standard Base64 text (RFC 4648, "=" padding, no line breaks) of a byte
// string, as the object-storage client sends digests in request headers.
// Refuses inputs whose text would not fit in 2^31 - 1 characters
// (VR_INVALID_PARAMETER, logged). Stateless; safe on any thread.

#include <string>
#include <string_view>

#include "common/error_or.h"

namespace virel {

ErrorOr<std::string> binary_to_base64(std::string_view bytes);

} // namespace virel
