#pragma once
// Text encodings and log masking. Inside the program text is UTF-8 in 8-bit
// strings; UTF-16 (std::u16string: wchar_t is 32 bits here) is used only at
// the Windows and HTML boundaries. Every function is stateless and safe on
// any thread, except init_utf8_locale (once, on the main thread, at start-up).

#include <string>
#include <string_view>
#include <vector>

namespace virel {

// UTF-16 to UTF-8 and back. Neither ever fails: every ill-formed sequence
// (an unpaired surrogate; a stray, truncated, overlong or out-of-range UTF-8
// sequence; an encoded surrogate) becomes U+FFFD, and the well-formed text
// around it is kept.
std::string to_utf8(std::u16string_view text);
std::u16string to_wstring(std::string_view text);

// Makes Boost.Filesystem decode and encode the wide form of every path as
// UTF-8, whatever the process locale says. Call once, before other threads
// start; the process-wide locale itself is left alone.
void init_utf8_locale();

// A copy of text in which the JSON string values that follow each marker are
// replaced by "***********". A marker is written as the key in quotes, a colon
// and the value's opening quote ("\"password\":\""); blanks (spaces, tabs,
// line breaks) around the colon are matched too. The value ends at its closing
// quote (one not escaped by a backslash) or, when that is missing, at the end
// of the text: nothing of a value is ever left in clear.
std::string mask_sensitive_values(const std::vector<std::string>& markers, const std::string& text);

} // namespace virel
