#pragma once
// RegKey: owns one open registry key (or none) and reads typed values from
// it. Failures come back as error codes, never as exceptions, and nothing is
// logged: the registry's own errors are Windows numbers in win32_category()
// (a missing key or value is 2), type mismatches VR_BAD_FORMAT and size
// mismatches VR_INTERNAL_ERROR of the brennick category. Success is the
// empty code. Out-parameters are written only on success.
//
// Keys are reached through the current machine (platform/machine.h); names
// are UTF-16 here and UTF-8 below. A RegKey belongs to one thread at a time;
// the process-wide HKEY_LOCAL_MACHINE key is only read.

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/error_or.h"
#include "platform/machine.h"

namespace virel {

// Open flags of RegKey::open. Without kRegKey32BitView every key is opened
// in the 64-bit view; with neither access bit only the view right is asked.
inline constexpr uint32_t kRegKeyRead = 1;
inline constexpr uint32_t kRegKeyReadWrite = 2; // read, create sub-keys, set values
inline constexpr uint32_t kRegKey32BitView = 4;

class RegKey {
public:
  RegKey() = default;
  explicit RegKey(std::unique_ptr<platform::RegistryKeyHandle> handle) : handle_(std::move(handle)) {}
  RegKey(RegKey&& other) noexcept : handle_(other.release()) {}
  RegKey& operator=(RegKey&& other) noexcept {
    if (this != &other) handle_ = other.release();
    return *this;
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() = default; // closes the key

  // Opens sub_key below root; an absent key is not created (error 2). A
  // root that holds no key gives ERROR_INVALID_HANDLE (6).
  static ErrorOr<RegKey> open(const RegKey& root, const std::u16string& sub_key, uint32_t flags);

  // Types 4 (little-endian) and 5 (big-endian) of exactly 4 bytes.
  [[nodiscard]] std::error_code get_dword(const std::u16string& name, uint32_t& value) const;
  // Types 1, 2 (unexpanded) and 6, without trailing zero units.
  [[nodiscard]] std::error_code get_string(const std::u16string& name, std::u16string& value) const;
  // Types 7 and 2: the strings up to the first empty one or the end.
  [[nodiscard]] std::error_code get_multi_string(const std::u16string& name, std::vector<std::u16string>& values) const;

  // Hands the key over without closing it; the RegKey is then empty.
  std::unique_ptr<platform::RegistryKeyHandle> release() noexcept { return std::move(handle_); }
  bool is_open() const noexcept { return handle_ != nullptr; }

  // HKEY_LOCAL_MACHINE of the current machine, alive until process exit.
  static const RegKey& local_machine();

private:
  // The value's type and bytes, read in two steps (size, then data).
  [[nodiscard]] std::error_code read_value(const std::u16string& name, uint32_t& type,
                                           std::vector<uint8_t>& data) const;

  std::unique_ptr<platform::RegistryKeyHandle> handle_;
};

} // namespace virel
