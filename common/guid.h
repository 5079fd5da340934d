#pragma once
// GUIDs as Windows lays them out (partition, volume and machine identities),
// and their texts. Stateless; safe on any thread; nothing here throws for
// text input.

#include <cstdint>
#include <string>

namespace virel {

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};

  bool operator==(const GUID&) const = default;
};

// The nil GUID (all sixteen bytes zero) is a default-constructed GUID.
inline bool is_nil(const GUID& guid) { return guid == GUID{}; }

// "0a1b2c3d-0000-4e5f-8a9b-00c0ffee0102" in either case, with any number of
// '{' before and '}' after; the nil GUID when the text is not one.
GUID parse_guid(const std::string& text);

// "{0a1b2c3d-0000-4e5f-8a9b-00c0ffee0102}": braced, lower case.
std::string format_guid(const GUID& guid);

// The second of the ';'-separated fields of a machine-identity text
// ("V5;<guid>;...") as a braced lower-case GUID. "" when the text is empty or
// has no non-empty second field followed by a third ';'. A second field that
// is not a GUID gives the nil GUID's text.
std::string normalize_guid(const std::string& text);

} // namespace virel
