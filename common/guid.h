#pragma once
// GUIDs as Windows lays them out (partition, volume and machine identities),
// and their texts. Stateless; safe on any thread; nothing here throws for
// text input.

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "platform/guid.h"

namespace virel {

// The Windows layout of a GUID (platform/guid.h).
using GUID = platform::GUID;

// The nil GUID (all sixteen bytes zero) is a default-constructed GUID.
inline bool is_nil(const GUID& guid) { return guid == GUID{}; }

// "0a1b2c3d-0000-4e5f-8a9b-00c0ffee0102" in either case, with any number of
// '{' before and '}' after; the nil GUID when the text is not one.
GUID parse_guid(const std::string& text);

// A new random (version 4) GUID: never nil, never equal to an earlier one
// in practice. Any thread.
GUID random_guid();

// "{0a1b2c3d-0000-4e5f-8a9b-00c0ffee0102}": braced, lower case.
std::string format_guid(const GUID& guid);

// The second of the ';'-separated fields of a machine-identity text
// ("V5;<guid>;...") as a braced lower-case GUID. "" when the text is empty or
// has no non-empty second field followed by a third ';'. A second field that
// is not a GUID gives the nil GUID's text.
std::string normalize_guid(const std::string& text);

} // namespace virel

// A GUID in a {} placeholder stands for its format_guid text.
template <>
struct fmt::formatter<platform::GUID> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const platform::GUID& guid, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(virel::format_guid(guid), context);
  }
};
