#include "platform/registry_path.h"

namespace platform::registry_detail {

std::vector<std::string> key_components(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(ascii_lower(path.substr(start, end - start)));
    start = end + 1;
  }
  return parts;
}

std::optional<RegistryRoot> parse_root(const std::string& lower_name) {
  if (lower_name == "hkey_local_machine" || lower_name == "hklm") return RegistryRoot::local_machine;
  if (lower_name == "hkey_current_user" || lower_name == "hkcu") return RegistryRoot::current_user;
  if (lower_name == "hkey_classes_root" || lower_name == "hkcr") return RegistryRoot::classes_root;
  if (lower_name == "hkey_users" || lower_name == "hku") return RegistryRoot::users;
  return std::nullopt;
}

bool is_prefix(const std::vector<std::string>& prefix, const std::vector<std::string>& key) {
  if (prefix.size() > key.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (prefix[i] != key[i]) return false;
  }
  return true;
}

std::vector<std::string> view_components(RegistryRoot root, std::vector<std::string> components, uint32_t access) {
  if ((access & kKeyWow64_32Key) == 0 || root != RegistryRoot::local_machine) return components;
  if (components.empty() || components[0] != "software") return components;
  if (components.size() > 1 && components[1] == "wow6432node") return components;
  components.insert(components.begin() + 1, "wow6432node");
  return components;
}

std::string join_components(const std::vector<std::string>& components) {
  std::string out;
  for (const auto& part : components) {
    if (!out.empty()) out += '\\';
    out += part;
  }
  return out;
}

bool utf8_to_utf16le(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  auto put = [&out](uint32_t unit) {
    out.push_back(static_cast<uint8_t>(unit & 0xff));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  };
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<uint8_t>(text[i]);
    uint32_t cp;
    size_t extra;
    if (lead < 0x80) {
      cp = lead;
      extra = 0;
    } else if ((lead & 0xe0) == 0xc0) {
      cp = lead & 0x1f;
      extra = 1;
    } else if ((lead & 0xf0) == 0xe0) {
      cp = lead & 0x0f;
      extra = 2;
    } else if ((lead & 0xf8) == 0xf0) {
      cp = lead & 0x07;
      extra = 3;
    } else {
      return false;
    }
    if (extra > text.size() - i - 1) return false; // truncated sequence
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<uint8_t>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3f);
    }
    static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xd800 + (cp >> 10));
      put(0xdc00 + (cp & 0x3ff));
    } else {
      put(cp);
    }
    i += extra + 1;
  }
  return true;
}

} // namespace platform::registry_detail
