/*
 * Table-driven checks of the text helpers: UTF-8 to UTF-16 and back, path conversion under a UTF-8
 * locale, and the masking of quoted values in JSON-like text. Table rows pair an input with its
 * exact output, and the loop after a table runs all rows even when one fails. The path test alone
 * calls for setup, the locale that Boost's paths convert with.
 */
#include "common/text.h"

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

namespace virel {
namespace {

std::u16string units(std::initializer_list<char16_t> list) { return std::u16string(list); }

TEST(ToWstring, DecodesUtf8AndReplacesEachBrokenSequence) {
  // The number of U+FFFD marks counts too: E0 80 AF is one broken sequence and gives one mark,
  // while FF FE gives two because neither byte can start a sequence. "\xE2\x82" "A" is split since
  // a hex escape would swallow the A.
  const struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"plain ascii", u"plain ascii"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", units({0xD83D, 0xDE00})},
      {"\xF4\x8F\xBF\xBF", units({0xDBFF, 0xDFFF})}, // U+10FFFF, the last code point
      {"\xE2\x82", u"\uFFFD"},                       // cut short at the end
      {"\xE2\x82"
       "A",
       u"\uFFFDA"},                    // cut short: the next character survives
      {"a\x80z", u"a\uFFFDz"},         // stray continuation byte
      {"\xC0\x80", u"\uFFFD\uFFFD"},   // overlong NUL: C0 never starts a sequence
      {"\xE0\x80\xAF", u"\uFFFD"},     // overlong '/'
      {"\xED\xA0\x80", u"\uFFFD"},     // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD"}, // beyond U+10FFFF
      {"\xFF\xFE", u"\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_wstring(c.utf8), c.utf16) << c.utf8;
}

TEST(ToUtf8, EncodesUtf16AndReplacesUnpairedSurrogates) {
  // In D83D D83D DE00 the first unit has no low surrogate after it and is replaced alone; the
  // second must still pair with DE00.
  const struct {
    std::u16string utf16;
    std::string utf8;
  } cases[] = {
      {u"", ""},
      {u"C:\\data", "C:\\data"},
      {u"\u00E9", "\xC3\xA9"},
      {u"\uFFFD", "\xEF\xBF\xBD"},
      {units({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
      {units({0xDC00}), "\xEF\xBF\xBD"}, // lone low surrogate
      {units({0xD800}), "\xEF\xBF\xBD"}, // high surrogate at the end
      {units({0xD800, u'A'}),
       "\xEF\xBF\xBD"
       "A"},                                                 // the character after survives
      {units({0xDE00, 0xD83D}), "\xEF\xBF\xBD\xEF\xBF\xBD"}, // pair in the wrong order
      {units({0xD83D, 0xD83D, 0xDE00}), "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_utf8(c.utf16), c.utf8) << c.utf8;
}

TEST(InitUtf8Locale, PathsConvertBetweenWideAndUtf8) {
  // Must come before the paths: on POSIX a Boost path stores narrow text, so the wide constructor
  // already converts.
  init_utf8_locale();
  const boost::filesystem::path from_wide(std::wstring(L"/tmp/\u00E9t\u00E9/\U0001F600.log"));
  EXPECT_EQ(from_wide.string(), "/tmp/\xC3\xA9t\xC3\xA9/\xF0\x9F\x98\x80.log");
  const boost::filesystem::path from_narrow("/tmp/\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(from_narrow.wstring(), L"/tmp/\u00E9t\u00E9");
}

TEST(MaskSensitiveValues, HidesEveryValueAfterAMarker) {
  const std::vector<std::string> markers = {"\"password\":\"", "\"protobuf\":\""};
  // Short, long and empty values get the same mask, so its length tells nothing. A backslash
  // escapes the next character: in ab\\" the second backslash is escaped and the quote closes the
  // value, while in se\"cret the quote belongs to it.
  const struct {
    const char* text;
    const char* masked;
  } cases[] = {
      {R"({"user":"a","password":"secret"})", R"({"user":"a","password":"***********"})"},
      {R"({"password":"a","x":{"password":"bbbbbbbbbbbbbbbbbbbbbb"}})",
       R"({"password":"***********","x":{"password":"***********"}})"},
      {R"({"protobuf":"CgQIARAB","password":"p"})", R"({"protobuf":"***********","password":"***********"})"},
      {R"({"password":"se\"cret","n":1})", R"({"password":"***********","n":1})"},
      {R"({"password":"ab\\","n":"\"password\":\""})", R"({"password":"***********","n":"\"password\":\""})"},
      {R"({"password":"\"password\":\"x","a":"b"})", R"({"password":"***********","a":"b"})"},
      {R"({"password":""})", R"({"password":"***********"})"},
      // Blanks around the colon.
      {R"({"password" : "x"})", R"({"password" : "***********"})"},
      {"{\n  \"password\"\t:\n\t\"x y\"\r\n}", "{\n  \"password\"\t:\n\t\"***********\"\r\n}"},
      // No closing quote: hidden to the end of the text.
      {R"({"password":"secret)", R"({"password":"***********)"},
      {R"({"password" :  "sec\"ret)", R"({"password" :  "***********)"},
      {R"({"password":"abc\)", R"({"password":"***********)"},
      // Left alone: nothing follows, not a string, another key, no marker, marker longer than text.
      {R"({"password":")", R"({"password":")"},
      {R"({"password":null,"password" : 5})", R"({"password":null,"password" : 5})"},
      {R"({"old_password":"x","passwords":"y"})", R"({"old_password":"x","passwords":"y"})"},
      {R"({"password"})", R"({"password"})"},
      {"\"pa", "\"pa"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_sensitive_values(markers, c.text), c.masked) << c.text;
}

TEST(MaskSensitiveValues, NoMarkersLeavesTheTextAsItIs) {
  EXPECT_EQ(mask_sensitive_values({}, R"({"password":"x"})"), R"({"password":"x"})");
}

} // namespace
} // namespace virel
