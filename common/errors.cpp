/*
 * Turns failure numbers into text along two separate paths. VrError numbers become std::error_code
 * values bound to the one category instance kept here, and asking such a code for its message
 * looks the number up in a table of names. Windows numbers are put to the system, whose text is
 * returned with the number in front, as UTF-8 or UTF-16. ImageRestoreError takes the second path
 * once, while it is constructed, so a record carries its texts along.
 */
#include "common/errors.h"

#include <optional>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/win_error.h"

namespace virel {
namespace {

// Error codes keep a pointer to this object. constinit makes the build fail if it ever needs
// run-time initialisation, so a code made by another file's static initialiser can already use it.
constinit const BrennickErrorCategory g_category;

// The switch is over an int, so the compiler does not report an enumerator left out: add each new
// VrError here too, or its message reads as unknown. Null means no name.
const char* vr_error_name(int code) noexcept {
  switch (code) {
    case VR_ALREADY_EXISTS: return "VR_ALREADY_EXISTS";
    case VR_BAD_BLOCK_SIZE: return "VR_BAD_BLOCK_SIZE";
    case VR_BAD_KEY_LENGTH: return "VR_BAD_KEY_LENGTH";
    case VR_BAD_FORMAT: return "VR_BAD_FORMAT";
    case VR_BAD_STORAGE_DATA: return "VR_BAD_STORAGE_DATA";
    case VR_BAD_VERSION: return "VR_BAD_VERSION";
    case VR_CANCELED: return "VR_CANCELED";
    case VR_CERT_VERIFICATION_FAILED: return "VR_CERT_VERIFICATION_FAILED";
    case VR_CONFIGURATION_ERROR: return "VR_CONFIGURATION_ERROR";
    case VR_COM_INITIALIZATION_ERROR: return "VR_COM_INITIALIZATION_ERROR";
    case VR_COMPRESSION_FAILURE: return "VR_COMPRESSION_FAILURE";
    case VR_CHECKSUM_MISMATCH: return "VR_CHECKSUM_MISMATCH";
    case VR_DATABASE_ERROR: return "VR_DATABASE_ERROR";
    case VR_DECOMPRESSION_FAILURE: return "VR_DECOMPRESSION_FAILURE";
    case VR_DECRYPTION_FAILURE: return "VR_DECRYPTION_FAILURE";
    case VR_DELETE_FAILURE: return "VR_DELETE_FAILURE";
    case VR_DIRECTORY_NOT_FOUND: return "VR_DIRECTORY_NOT_FOUND";
    case VR_DOWNLOAD_ERROR: return "VR_DOWNLOAD_ERROR";
    case VR_ENCRYPTION_FAILURE: return "VR_ENCRYPTION_FAILURE";
    case VR_ERROR_RETRY: return "VR_ERROR_RETRY";
    case VR_FAST_DELTA_ERROR__CHANGE_BITMAP_SIZE_MISMATCH: return "VR_FAST_DELTA_ERROR__CHANGE_BITMAP_SIZE_MISMATCH";
    case VR_FAST_DELTA_ERROR__LAST_KNOWN_SNAPSHOT_MISSING: return "VR_FAST_DELTA_ERROR__LAST_KNOWN_SNAPSHOT_MISSING";
    case VR_FAST_DELTA_ERROR__NO_LAST_KNOWN_SNAPSHOT: return "VR_FAST_DELTA_ERROR__NO_LAST_KNOWN_SNAPSHOT";
    case VR_FAST_DELTA_ERROR__REVISION_HAS_NO_PHYSICAL_RECORD:
      return "VR_FAST_DELTA_ERROR__REVISION_HAS_NO_PHYSICAL_RECORD";
    case VR_FILE_DOES_NOT_EXIST: return "VR_FILE_DOES_NOT_EXIST";
    case VR_FILE_TOO_LARGE: return "VR_FILE_TOO_LARGE";
    case VR_FILESYSTEM_ERROR: return "VR_FILESYSTEM_ERROR";
    case VR_HASH_FAILURE: return "VR_HASH_FAILURE";
    case VR_INTERNAL_ERROR: return "VR_INTERNAL_ERROR";
    case VR_INVALID_PARAMETER: return "VR_INVALID_PARAMETER";
    case VR_LIST_FAILURE: return "VR_LIST_FAILURE";
    case VR_NOT_IMPLEMENTED: return "VR_NOT_IMPLEMENTED";
    case VR_OPEN_FAILURE: return "VR_OPEN_FAILURE";
    case VR_OPERATION_ABORTED: return "VR_OPERATION_ABORTED";
    case VR_PERMISSION_ERROR: return "VR_PERMISSION_ERROR";
    case VR_READ_FAILURE: return "VR_READ_FAILURE";
    case VR_REVISION_NOT_FOUND: return "VR_REVISION_NOT_FOUND";
    case VR_RPC_FAILURE: return "VR_RPC_FAILURE";
    case VR_SEEK_FAILURE: return "VR_SEEK_FAILURE";
    case VR_SHORT_READ: return "VR_SHORT_READ";
    case VR_SNAPSHOT_CREATION_ERROR: return "VR_SNAPSHOT_CREATION_ERROR";
    case VR_STORAGE_LOCK_FAILURE: return "VR_STORAGE_LOCK_FAILURE";
    case VR_STORAGE_VERIFICATION_FAILURE: return "VR_STORAGE_VERIFICATION_FAILURE";
    case VR_UNKNOWN_ERROR: return "VR_UNKNOWN_ERROR";
    case VR_UNKNOWN_FILE: return "VR_UNKNOWN_FILE";
    case VR_UNKNOWN_NODE: return "VR_UNKNOWN_NODE";
    case VR_UNSUPPORTED_SEEK_DIRECTION: return "VR_UNSUPPORTED_SEEK_DIRECTION";
    case VR_UPLOAD_ERROR: return "VR_UPLOAD_ERROR";
    case VR_WRITE_FAILURE: return "VR_WRITE_FAILURE";
    case VR_ALLOCATION_FAILURE: return "VR_ALLOCATION_FAILURE";
    case VR_ENTRY_HAS_NON_UTF8_NAME: return "VR_ENTRY_HAS_NON_UTF8_NAME";
  }
  return nullptr;
}

// The message number the system is asked for: facility 8 codes carry their
// number in the low 16 bits.
uint32_t message_id(int32_t code) {
  const auto value = static_cast<uint32_t>(code);
  // The mask drops the top three bits, so a set failure bit does not disturb the comparison:
  // 0x80080005 gives facility 8 and asks for 5, while 0x80070005 gives 7 and is asked for whole. A
  // plain 5 has facility 0 and stays 5.
  const uint32_t facility = (value >> 16) & 0x1FFF;
  return facility == 8 ? (value & 0xFFFF) : value;
}

} // namespace

const char* BrennickErrorCategory::name() const noexcept { return "brennick error"; }

std::string BrennickErrorCategory::message(int code) const {
  if (const char* name = vr_error_name(code)) return name;
  return fmt::format("UNKNOWN_BRENNICK_ERROR_<{}>", code);
}

const std::error_category& brennick_category() noexcept { return g_category; }

// The standard library calls this overload when a VrError is converted to std::error_code.
std::error_code make_error_code(VrError code) noexcept { return {static_cast<int>(code), g_category}; }
// Takes numbers without a name as well. Zero makes a code that tests as no error, whatever its
// category.
std::error_code make_error_code(int code) noexcept { return {code, g_category}; }

std::string win_error_text(int32_t code) {
  if (code == 0) return {};
  const auto number = static_cast<uint32_t>(code);
  const std::optional<std::u16string> text = platform::system_message(message_id(code));
  if (!text) return fmt::format("Error: {:#x}", number);
  // A text that is found but empty drops the number too, so an empty result does not prove that
  // the code was 0.
  if (text->empty()) return {};
  return fmt::format("Error: {:#x}, Message: ", number) + to_utf8(*text);
}

std::u16string win_error_text_wide(int32_t code) {
  if (code == 0) return {};
  const std::optional<std::u16string> text = platform::system_message(message_id(code));
  // The code stays signed here, so 0x80070005 prints as -0x7ff8fffb, where win_error_text prints
  // 0x80070005.
  if (!text) return to_wstring(fmt::format("error {:#x}", code));
  if (text->empty()) return {};
  return to_wstring(fmt::format("error {:#x}, ", code)) + *text;
}

} // namespace virel

namespace ImageRestoreLib {

// Code 0 has no system text, so both system fields stay empty.
ImageRestoreError::ImageRestoreError(std::string message) : ImageRestoreError(0, std::move(message)) {}

ImageRestoreError::ImageRestoreError(int32_t code, std::string message)
    : ImageRestoreError(code, std::move(message), false) {}

ImageRestoreError::ImageRestoreError(int32_t code, std::string message, bool no_system_text, std::string details)
    : code(code), message(std::move(message)), details(std::move(details)) {
  if (!no_system_text) {
    // The UTF-8 text is converted from the wide one, so the two agree and the system is asked
    // once.
    system_message = virel::win_error_text_wide(code);
    system_message_utf8 = virel::to_utf8(system_message);
  }
}

} // namespace ImageRestoreLib
