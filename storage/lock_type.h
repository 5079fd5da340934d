#pragma once
// The backup service's lock-type enumeration, as its protocol schema numbers
// it. This header stands in until the generated protocol code is part of the
// build; the generated vrk::LockType carries the same names and numbers
// (READ_LOCK = 0, WRITE_LOCK = 1, DELETE_LOCK = 2), so replacing this header
// by an include of the generated one changes no caller.

namespace vrk {

enum LockType : int {
  READ_LOCK = 0,
  WRITE_LOCK = 1,
  DELETE_LOCK = 2,
};

} // namespace vrk
