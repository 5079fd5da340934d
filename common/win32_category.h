#pragma once
// Error codes that carry Windows error numbers. On this platform
// std::system_category speaks errno, so the byte devices and other code that
// report "the system's error" as a Windows number use this category instead:
// its message is the system text of the number (without the closing line
// break), and its numbers compare equal to the portable conditions they
// stand for (2 == std::errc::no_such_file_or_directory, 112 ==
// std::errc::no_space_on_device, ...). Stateless; safe on any thread.

#include <cstdint>
#include <system_error>

namespace virel {

// The category named "win32".
const std::error_category& win32_category() noexcept;

[[nodiscard]] std::error_code make_win32_error(int32_t win_error) noexcept;
// The Windows-numbered code for an errno value (0 gives the empty code).
[[nodiscard]] std::error_code win32_error_from_errno(int errno_value) noexcept;

} // namespace virel
