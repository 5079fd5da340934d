#include "common/text.h"

#include <cstdint>
#include <locale>

#include <boost/filesystem/path.hpp>
#include <boost/nowide/utf8_codecvt.hpp>

namespace virel {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_high_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

// The replacement rules follow Boost.Nowide's whole-string conversion (one
// U+FFFD per broken sequence), except that the unit which breaks a sequence
// is not swallowed with it: it starts the next sequence, so a well-formed
// character right after a broken one survives.
char32_t decode_utf8(std::string_view s, size_t& i) {
  const auto lead = static_cast<unsigned char>(s[i++]);
  if (lead < 0x80) return lead;
  int length;
  char32_t c;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07;
  } else {
    return kReplacement; // a stray continuation byte or a lead that never starts a sequence
  }
  for (int k = 1; k < length; ++k) {
    if (i >= s.size()) return kReplacement;
    const auto trail = static_cast<unsigned char>(s[i]);
    if ((trail & 0xC0) != 0x80) return kReplacement;
    c = (c << 6) | (trail & 0x3F);
    ++i;
  }
  const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
  if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kReplacement;
  return c;
}

char32_t decode_utf16(std::u16string_view s, size_t& i) {
  const char32_t first = s[i++];
  if (is_low_surrogate(first)) return kReplacement;
  if (!is_high_surrogate(first)) return first;
  if (i >= s.size() || !is_low_surrogate(s[i])) return kReplacement;
  const char32_t second = s[i++];
  return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const std::string kMask = "***********";

// Where the value after one occurrence of `key` (blanks, a colon, blanks and
// the opening quote) starts, or npos when the key is not followed by that.
size_t value_start_after_key(const std::string& text, size_t after_key) {
  size_t i = after_key;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i >= text.size() || text[i] != ':') return std::string::npos;
  ++i;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i >= text.size() || text[i] != '"') return std::string::npos;
  return i + 1;
}

// The end of the JSON string value that starts at `start`: its closing quote,
// or the end of the text when the quote is missing.
size_t value_end(const std::string& text, size_t start) {
  size_t i = start;
  while (i < text.size()) {
    if (text[i] == '\\') {
      i += 2;
    } else if (text[i] == '"') {
      return i;
    } else {
      ++i;
    }
  }
  return text.size();
}

void mask_marker(const std::string& marker, std::string& text) {
  // A marker of the form <key>:" matches the key with blanks around the
  // colon; any other marker is matched exactly.
  std::string key;
  const bool keyed = marker.size() > 2 && marker.compare(marker.size() - 2, 2, ":\"") == 0;
  if (keyed) key = marker.substr(0, marker.size() - 2);
  const std::string& needle = keyed ? key : marker;
  if (needle.empty()) return;

  size_t from = 0;
  while (from < text.size()) {
    const size_t pos = text.find(needle, from);
    if (pos == std::string::npos) return;
    const size_t start = keyed ? value_start_after_key(text, pos + needle.size()) : pos + needle.size();
    if (start == std::string::npos) {
      from = pos + 1;
      continue;
    }
    if (start >= text.size()) return; // nothing follows the marker: nothing to hide
    const size_t end = value_end(text, start);
    text.replace(start, end - start, kMask);
    from = start + kMask.size();
  }
}

} // namespace

std::string to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) append_utf8(out, decode_utf16(text, i));
  return out;
}

std::u16string to_wstring(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) append_utf16(out, decode_utf8(text, i));
  return out;
}

void init_utf8_locale() {
  // Paths are bytes on Linux; the facet decides how their wide (wchar_t,
  // UTF-32 here) form is made, which otherwise follows the process locale.
  boost::filesystem::path::imbue(std::locale(std::locale(), new boost::nowide::utf8_codecvt<wchar_t>()));
}

std::string mask_sensitive_values(const std::vector<std::string>& markers, const std::string& text) {
  std::string result = text;
  for (const auto& marker : markers) mask_marker(marker, result);
  return result;
}

} // namespace virel
