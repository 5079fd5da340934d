#pragma once
// The three shapes in which the program reports a failure:
//  - exceptions of the zuz_error family (network, service, provider layers);
//  - std::error_code values whose numbers are the VrError codes of the one
//    "brennick error" category (storage layer, hash helpers, thread pool);
//  - ImageRestoreError records carrying a Windows error number (engine, pages).
// Everything here is stateless and safe on any thread.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace virel {

// The program's exception base: a runtime error with one UTF-8 message.
class zuz_error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The numbers travel between layers inside error codes and are compared by
// number: the gaps (0-9, 59, 60) are gaps on purpose. Never renumber.
enum VrError : int32_t {
  VR_ALREADY_EXISTS = 10,
  VR_BAD_BLOCK_SIZE = 11,
  VR_BAD_KEY_LENGTH = 12,
  VR_BAD_FORMAT = 13,
  VR_BAD_STORAGE_DATA = 14,
  VR_BAD_VERSION = 15,
  VR_CANCELED = 16,
  VR_CERT_VERIFICATION_FAILED = 17,
  VR_CONFIGURATION_ERROR = 18,
  VR_COM_INITIALIZATION_ERROR = 19,
  VR_COMPRESSION_FAILURE = 20,
  VR_CHECKSUM_MISMATCH = 21,
  VR_DATABASE_ERROR = 22,
  VR_DECOMPRESSION_FAILURE = 23,
  VR_DECRYPTION_FAILURE = 24,
  VR_DELETE_FAILURE = 25,
  VR_DIRECTORY_NOT_FOUND = 26,
  VR_DOWNLOAD_ERROR = 27,
  VR_ENCRYPTION_FAILURE = 28,
  VR_ERROR_RETRY = 29,
  VR_FAST_DELTA_ERROR__CHANGE_BITMAP_SIZE_MISMATCH = 30,
  VR_FAST_DELTA_ERROR__LAST_KNOWN_SNAPSHOT_MISSING = 31,
  VR_FAST_DELTA_ERROR__NO_LAST_KNOWN_SNAPSHOT = 32,
  VR_FAST_DELTA_ERROR__REVISION_HAS_NO_PHYSICAL_RECORD = 33,
  VR_FILE_DOES_NOT_EXIST = 34,
  VR_FILE_TOO_LARGE = 35,
  VR_FILESYSTEM_ERROR = 36,
  VR_HASH_FAILURE = 37,
  VR_INTERNAL_ERROR = 38,
  VR_INVALID_PARAMETER = 39,
  VR_LIST_FAILURE = 40,
  VR_NOT_IMPLEMENTED = 41,
  VR_OPEN_FAILURE = 42,
  VR_OPERATION_ABORTED = 43,
  VR_PERMISSION_ERROR = 44,
  VR_READ_FAILURE = 45,
  VR_REVISION_NOT_FOUND = 46,
  VR_RPC_FAILURE = 47,
  VR_SEEK_FAILURE = 48,
  VR_SHORT_READ = 49,
  VR_SNAPSHOT_CREATION_ERROR = 50,
  VR_STORAGE_LOCK_FAILURE = 51,
  VR_STORAGE_VERIFICATION_FAILURE = 52,
  VR_UNKNOWN_ERROR = 53,
  VR_UNKNOWN_FILE = 54,
  VR_UNKNOWN_NODE = 55,
  VR_UNSUPPORTED_SEEK_DIRECTION = 56,
  VR_UPLOAD_ERROR = 57,
  VR_WRITE_FAILURE = 58,
  VR_ALLOCATION_FAILURE = 61,
  VR_ENTRY_HAS_NON_UTF8_NAME = 62,
};

// The category named "brennick error". Its message for a number is the
// code's name ("VR_SHORT_READ"); a number without a name reads as
// "UNKNOWN_BRENNICK_ERROR_<63>" (angle brackets included, minus sign kept).
// There is one instance, constant-initialised, alive for the whole process:
// codes compare equal only when number and instance are equal.
class BrennickErrorCategory final : public std::error_category {
public:
  constexpr BrennickErrorCategory() noexcept = default;
  const char* name() const noexcept override;
  std::string message(int code) const override;
};

const std::error_category& brennick_category() noexcept;

[[nodiscard]] std::error_code make_error_code(VrError code) noexcept;
[[nodiscard]] std::error_code make_error_code(int code) noexcept;

// "Error: 0x5, Message: Access is denied.\r\n" (code as unsigned hex), or
// "Error: 0x..." alone when the system has no text for the code; "" for 0.
std::string win_error_text(int32_t code);
// "error 0x5, Access is denied.\r\n" (code as signed hex), or "error 0x..."
// alone; u"" for 0.
std::u16string win_error_text_wide(int32_t code);

} // namespace virel

template <>
struct std::is_error_code_enum<virel::VrError> : std::true_type {};

namespace ImageRestoreLib {

// The result record of restore steps, executor operations and page flows.
// code is a Windows error number (0: none); the system texts are filled from
// it at construction unless no_system_text is set.
struct ImageRestoreError {
  int32_t code = 0;
  std::string message;
  std::string details;
  std::u16string system_message;
  std::string system_message_utf8;

  ImageRestoreError() = default;
  explicit ImageRestoreError(std::string message);
  ImageRestoreError(int32_t code, std::string message);
  ImageRestoreError(int32_t code, std::string message, bool no_system_text, std::string details = {});
};

struct ActionResult : ImageRestoreError {
  bool succeeded = false;

  ActionResult() = default;
  ActionResult(bool succeeded, const ImageRestoreError& error) : ImageRestoreError(error), succeeded(succeeded) {}
  ActionResult(bool succeeded, ImageRestoreError&& error) : ImageRestoreError(std::move(error)), succeeded(succeeded) {}
};

// The record with its success flag set as given.
inline ActionResult make_flagged(const ImageRestoreError& error, bool succeeded) {
  return ActionResult(succeeded, error);
}
inline ActionResult make_flagged(ImageRestoreError&& error, bool succeeded) {
  return ActionResult(succeeded, std::move(error));
}

// The "activityResult" of every activity report, failed ones included.
inline constexpr const char* kActivityResultSuccess = "SUCCESS";

} // namespace ImageRestoreLib
