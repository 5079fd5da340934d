#pragma once
// The backup service's enumeration of object-storage services, as its
// protocol schema numbers it. This header stands in until the generated
// protocol code is part of the build; the generated vrk::Provider carries the
// same names and numbers, so replacing this header by an include of the
// generated one changes no caller.

namespace vrk {

enum Provider : int {
  LOCAL_S3 = -1,
  AMAZON = 0,
  WASABI = 1,
};

} // namespace vrk
