/*
 * Provides the error category behind Windows-numbered error codes. An error_code made here keeps
 * its Windows number; the text comes from platform::system_message, and comparisons with std::errc
 * go through default_error_condition and errno_of. Codes that start as errno values are first
 * translated by platform::win_error_from_errno.
 */
#include "common/win32_category.h"

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/win_error.h"

namespace virel {
namespace {

// The portable condition of the Windows numbers this program produces.
std::optional<int> errno_of(int win_error) noexcept {
  // Several numbers may share one condition: a missing file and a missing path both equal
  // no_such_file_or_directory, while the code still tells them apart.
  switch (win_error) {
    case platform::kErrorFileNotFound:
    case platform::kErrorPathNotFound: return ENOENT;
    case platform::kErrorAccessDenied: return EACCES;
    case platform::kErrorInvalidHandle: return EBADF;
    case platform::kErrorNotEnoughMemory: return ENOMEM;
    case platform::kErrorFileExists:
    case platform::kErrorAlreadyExists: return EEXIST;
    case platform::kErrorInvalidParameter: return EINVAL;
    case platform::kErrorBrokenPipe: return EPIPE;
    case platform::kErrorDiskFull:
    case 39: return ENOSPC; // ERROR_HANDLE_DISK_FULL
    case platform::kErrorFileTooLarge: return EFBIG;
    case platform::kErrorIoDevice: return EIO;
    case platform::kErrorCancelled:
    case platform::kErrorOperationAborted: return ECANCELED;
    case platform::kErrorTimeout: return ETIMEDOUT;
    case 19: return EROFS;
    case 170: return EBUSY;
    case 206: return ENAMETOOLONG;
    case platform::kErrorDirNotEmpty: return ENOTEMPTY;
    case 17: return EXDEV;
    case 4: return EMFILE;
    case platform::kErrorNotSupported: return ENOTSUP;
    case 132: return ESPIPE;
    default: return std::nullopt;
  }
}

class Win32Category final : public std::error_category {
public:
  const char* name() const noexcept override { return "win32"; }

  std::string message(int code) const override {
    std::optional<std::u16string> text = platform::system_message(static_cast<uint32_t>(code));
    if (!text) return fmt::format("Unknown error {}", code);
    // Strips every closing line break, so the message can be placed inside a log line.
    std::string utf8 = to_utf8(*text);
    while (!utf8.empty() && (utf8.back() == '\n' || utf8.back() == '\r')) utf8.pop_back();
    return utf8;
  }

  std::error_condition default_error_condition(int code) const noexcept override {
    // The standard library calls this when an error_code is compared with a condition; the generic
    // category is what makes the std::errc values match.
    if (std::optional<int> e = errno_of(code)) return std::error_condition(*e, std::generic_category());
    // An unmapped number stays in this category, so it equals no std::errc value, not even one
    // with the same number.
    return std::error_condition(code, *this);
  }
};

} // namespace

const std::error_category& win32_category() noexcept {
  // Categories are compared by address, so all codes must refer to this one object.
  static const Win32Category category;
  return category;
}

std::error_code make_win32_error(int32_t win_error) noexcept { return std::error_code(win_error, win32_category()); }

std::error_code win32_error_from_errno(int errno_value) noexcept {
  // Success skips the translation and yields the default error_code, which tests false and belongs
  // to std::system_category.
  if (errno_value == 0) return {};
  return make_win32_error(platform::win_error_from_errno(errno_value));
}

} // namespace virel
