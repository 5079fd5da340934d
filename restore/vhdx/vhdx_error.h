#pragma once
// The "vhdx error" category: format faults of VHDX files. The reader and the
// writer return these inside ErrorOr beside the program's own codes
// (VR_SHORT_READ, VR_NOT_IMPLEMENTED, ...). Stateless, any thread.

#include <system_error>

namespace vkvhdx {

enum class VhdxError : int {
  bad_format = 10,
  buffer_too_short = 11,
  not_a_power_of_two = 12,
  internal_error = 13,
  volume_too_short = 14,
  short_read = 15,
  not_implemented = 16,
  not_found = 17,
};

class VHDXErrorCategory final : public std::error_category {
public:
  const char* name() const noexcept override;
  // "bad format", ...; "unknown error code <N>" for a number without a name.
  std::string message(int code) const override;
};

const std::error_category& vhdx_category() noexcept;
std::error_code make_error_code(VhdxError error) noexcept;

} // namespace vkvhdx

template <>
struct std::is_error_code_enum<vkvhdx::VhdxError> : std::true_type {};
