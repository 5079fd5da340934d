#pragma once
// A GUID as Windows lays it out in its records (partition types and
// identities, disk identities): a 32-bit, two 16-bit and eight 8-bit parts.
// A plain value; its texts are made and read in common/guid.h.

#include <cstdint>

namespace platform {

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};

  bool operator==(const GUID&) const = default;
};

} // namespace platform
