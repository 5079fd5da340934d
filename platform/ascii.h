#pragma once
// ASCII case folding, as Windows compares file, volume, key and tool names
// and as HTTP compares header and host names: only A-Z change, whatever the
// process locale says, and UTF-8 sequences pass through untouched.
// Stateless; safe on any thread.

#include <string>
#include <string_view>

namespace platform {

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

} // namespace platform
