#pragma once
// Windows error numbers and their system messages. Inside the platform layer
// failures stay Windows numbers; Linux errno values are mapped onto them.

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Common Windows error numbers the program uses by name.
inline constexpr int32_t kErrorSuccess = 0;
inline constexpr int32_t kErrorFileNotFound = 2;
inline constexpr int32_t kErrorPathNotFound = 3;
inline constexpr int32_t kErrorAccessDenied = 5;
inline constexpr int32_t kErrorInvalidHandle = 6;
inline constexpr int32_t kErrorNotEnoughMemory = 8;
inline constexpr int32_t kErrorInvalidData = 13;
inline constexpr int32_t kErrorSeek = 25;
inline constexpr int32_t kErrorWriteFault = 29;
inline constexpr int32_t kErrorReadFault = 30;
inline constexpr int32_t kErrorSharingViolation = 32;
inline constexpr int32_t kErrorHandleEof = 38;
inline constexpr int32_t kErrorNotSupported = 50;
inline constexpr int32_t kErrorFileExists = 80;
inline constexpr int32_t kErrorInvalidParameter = 87;
inline constexpr int32_t kErrorBrokenPipe = 109;
inline constexpr int32_t kErrorDiskFull = 112;
inline constexpr int32_t kErrorInsufficientBuffer = 122;
inline constexpr int32_t kErrorDirNotEmpty = 145;
inline constexpr int32_t kErrorAlreadyExists = 183;
inline constexpr int32_t kErrorFileTooLarge = 223;
inline constexpr int32_t kErrorNoMoreItems = 259;
inline constexpr int32_t kErrorOperationAborted = 995;
inline constexpr int32_t kErrorIoDevice = 1117;
inline constexpr int32_t kErrorCancelled = 1223;
inline constexpr int32_t kErrorInternalError = 1359;
inline constexpr int32_t kErrorTimeout = 1460;

// The Windows number for a Linux errno value (ENOENT 2, EACCES 5, ENOSPC 112,
// ...); unknown values map to ERROR_GEN_FAILURE (31). EEXIST gives
// ERROR_FILE_EXISTS (80), what creating a file reports; code that creates a
// directory reports kErrorAlreadyExists (183) itself, as Windows does.
int32_t win_error_from_errno(int errno_value) noexcept;

// The system's message for a message number, as FormatMessage gives it with
// FORMAT_MESSAGE_FROM_SYSTEM: the text with its closing "\r\n". nullopt when
// the system has no message for the number.
std::optional<std::u16string> system_message(uint32_t message_id);

} // namespace platform
