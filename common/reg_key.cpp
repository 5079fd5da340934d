#include "common/reg_key.h"

#include "common/errors.h"
#include "common/text.h"
#include "common/win32_category.h"
#include "platform/win_error.h"

namespace virel {
namespace {

std::vector<char16_t> utf16_units(const std::vector<uint8_t>& data) {
  std::vector<char16_t> out(data.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  return out;
}

} // namespace

ErrorOr<RegKey> RegKey::open(const RegKey& root, const std::u16string& sub_key, uint32_t flags) {
  if (!root.handle_) return make_win32_error(platform::kErrorInvalidHandle);
  uint32_t access = 0;
  if (flags & kRegKeyRead) access |= platform::kKeyRead;
  if (flags & kRegKeyReadWrite) access |= platform::kKeyRead | platform::kKeyCreateSubKey | platform::kKeySetValue;
  access |= (flags & kRegKey32BitView) ? platform::kKeyWow64_32Key : platform::kKeyWow64_64Key;

  std::unique_ptr<platform::RegistryKeyHandle> key;
  if (int32_t error = root.handle_->open_sub_key(to_utf8(sub_key), access, key)) return make_win32_error(error);
  return RegKey(std::move(key));
}

std::error_code RegKey::read_value(const std::u16string& name, uint32_t& type, std::vector<uint8_t>& data) const {
  if (!handle_) return make_win32_error(platform::kErrorInvalidHandle);
  const std::string utf8_name = to_utf8(name);
  uint32_t size = 0;
  if (int32_t error = handle_->query_value(utf8_name, &type, nullptr, &size)) return make_win32_error(error);
  std::vector<uint8_t> buffer(size, 0);
  if (int32_t error = handle_->query_value(utf8_name, &type, buffer.data(), &size)) return make_win32_error(error);
  buffer.resize(size);
  data = std::move(buffer);
  return {};
}

std::error_code RegKey::get_dword(const std::u16string& name, uint32_t& value) const {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (std::error_code error = read_value(name, type, data)) return error;
  if (type != platform::kRegDword && type != platform::kRegDwordBigEndian) return make_error_code(VR_BAD_FORMAT);
  if (data.size() != 4) return make_error_code(VR_INTERNAL_ERROR);
  if (type == platform::kRegDword) {
    value = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
  } else {
    value = (static_cast<uint32_t>(data[0]) << 24) | (data[1] << 16) | (data[2] << 8) | data[3];
  }
  return {};
}

std::error_code RegKey::get_string(const std::u16string& name, std::u16string& value) const {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (std::error_code error = read_value(name, type, data)) return error;
  if (type != platform::kRegSz && type != platform::kRegExpandSz && type != platform::kRegLink) {
    return make_error_code(VR_BAD_FORMAT);
  }
  if (data.size() % 2 != 0) return make_error_code(VR_INTERNAL_ERROR);
  std::vector<char16_t> units = utf16_units(data);
  // Stored terminators, however many, are not part of the text.
  while (!units.empty() && units.back() == 0) units.pop_back();
  value.assign(units.begin(), units.end());
  return {};
}

std::error_code RegKey::get_multi_string(const std::u16string& name, std::vector<std::u16string>& values) const {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (std::error_code error = read_value(name, type, data)) return error;
  if (type != platform::kRegMultiSz && type != platform::kRegExpandSz) return make_error_code(VR_BAD_FORMAT);
  // A stray last byte is no UTF-16 unit: the value is damaged, as for strings.
  if (data.size() % 2 != 0) return make_error_code(VR_INTERNAL_ERROR);
  const std::vector<char16_t> units = utf16_units(data);
  std::vector<std::u16string> out;
  size_t start = 0;
  while (start < units.size()) {
    size_t end = start;
    while (end < units.size() && units[end] != 0) ++end;
    if (end == start) break; // the empty string ends the list
    out.emplace_back(units.begin() + static_cast<std::ptrdiff_t>(start),
                     units.begin() + static_cast<std::ptrdiff_t>(end));
    start = end + 1;
  }
  values = std::move(out);
  return {};
}

const RegKey& RegKey::local_machine() {
  static const RegKey key(platform::RegistryKeyHandle::predefined(platform::RegistryRoot::local_machine));
  return key;
}

} // namespace virel
