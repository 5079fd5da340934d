/*
 * Turns VhdxError values into std::error_code: make_error_code pairs the number with the single
 * category object, whose message() supplies the text when the code is printed.
 */
#include "restore/vhdx/vhdx_error.h"

#include <fmt/format.h>

namespace vkvhdx {

const char* VHDXErrorCategory::name() const noexcept { return "vhdx error"; }

std::string VHDXErrorCategory::message(int code) const {
  switch (static_cast<VhdxError>(code)) {
    case VhdxError::bad_format: return "bad format";
    case VhdxError::buffer_too_short: return "buffer too short";
    case VhdxError::not_a_power_of_two: return "not a power of two";
    case VhdxError::internal_error: return "internal error";
    case VhdxError::volume_too_short: return "volume too short";
    case VhdxError::short_read: return "short read";
    case VhdxError::not_implemented: return "not implemented";
    case VhdxError::not_found: return "not found";
  }
  return fmt::format("unknown error code <{}>", code);
}

const std::error_category& vhdx_category() noexcept {
  // Error categories compare by address, so every code must refer to this one static object; it is
  // built on first use, and C++ makes that thread-safe.
  static const VHDXErrorCategory category;
  return category;
}

std::error_code make_error_code(VhdxError error) noexcept { return {static_cast<int>(error), vhdx_category()}; }

} // namespace vkvhdx
