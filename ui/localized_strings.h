#pragma once
// Loading the tool's texts by string id, and preparing texts for a page's
// inner HTML. The loaders read immutable tables (string_tables.h) and may run
// on any thread; a missing string never fails: each loader gives its stand-in
// (the default text, "" or "{}") and logs one error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/string_tables.h"

namespace vrui::pages {

// The process-wide current language, the one load_localized_string reads
// when it is given none; English until start-up sets it. Any thread.
LangId current_language() noexcept;
void set_current_language(LangId langid) noexcept;

// The text of id in the table of language (or the current language), else
// through the language-free lookup, else default_text.
std::u16string load_localized_string(uint32_t id, std::u16string_view default_text,
                                     std::optional<LangId> language = std::nullopt,
                                     const StringTables& tables = StringTables::built_in());

// A page's lookup in the application's UI language: the table of that
// language only, no fallback; "" when it has no text for id.
std::u16string load_page_string(LangId ui_language, uint32_t id, const StringTables& tables = StringTables::built_in());
// The same text as numeric character references, ready for inner HTML;
// "{}", the page designs' placeholder, when there is none.
std::string load_page_string_html(LangId ui_language, uint32_t id,
                                  const StringTables& tables = StringTables::built_in());

// Every character of text as "&#N;", N its decimal code point, one reference
// per character: a surrogate pair is one character, and an unpaired
// surrogate (wide forms) or an ill-formed UTF-8 sequence (8-bit form) is
// U+FFFD. A null wide C string gives "".
std::string to_html_char_refs(std::string_view utf8);
std::string to_html_char_refs(const char16_t* text);
std::string to_html_char_refs(std::u16string_view text);

// Each byte of an ASCII text as one wide character.
std::u16string widen_ascii(std::string_view text);

// "MBR", "GPT", "RAW" for partition styles 0, 1, 2; "???" otherwise.
std::string_view partition_style_text(int64_t style);

// One element a page's string-table element fills: the element's id and
// the string id its text comes from.
struct StringTableEntry {
  std::string element_id;
  uint32_t string_id;
};
// The entries of a string-table element's JSON (element id to {string
// name: id, "default": text}), in the order the text lists them; an element
// listing several ids appears once per id, so the last one is the one that
// stays. An entry whose id is missing, not a number or negative is logged
// ("Unknown IDS <id> | <element id>") and left out; an entry with only
// "default" lists nothing. A text that is not such JSON is logged and gives
// no entries.
std::vector<StringTableEntry> parse_string_table(std::string_view json);

} // namespace vrui::pages
