#pragma once
// The string tables of the user interface: for each supported language (by
// the LANGID of its primary language with the default sublanguage) the texts
// of the tool's string ids. The built-in tables are written by the build from
// resources/strings and are complete: an id English has, every language has.
// Tables are immutable once made and may be read from any thread; the
// built-in ones live as long as the process.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vrui::pages {

using LangId = uint32_t;

inline constexpr LangId kLangEnglish = 1033;

// The table a lookup of langid reads: its primary language (the low ten
// bits) with the default sublanguage, so French (Canada) 3084 reads 1036.
constexpr LangId table_language(LangId langid) noexcept { return (langid & 0x3ffu) | 0x400u; }

class StringTables {
public:
  struct Language {
    LangId langid;
    std::string tag; // the table's file name in resources/strings, "pt-BR"
  };

  // The tables built into the program.
  static const StringTables& built_in();

  // Tables made from JSON texts (decimal id to text), as the built-in ones
  // are made but without English filling the gaps; for tests of what a
  // lookup does with a table that lacks an id. Throws nlohmann's parse or
  // type errors on a malformed table.
  static StringTables from_json(const std::vector<std::pair<Language, std::string>>& tables);

  // The text of id in the table of exactly this LANGID (no fallback).
  std::optional<std::u16string_view> find(LangId table, uint32_t id) const;
  // The lookup without a language: the platform's preference order ends in
  // the neutral table, which is English.
  std::optional<std::u16string_view> find_any(uint32_t id) const;

  const std::vector<Language>& languages() const noexcept { return languages_; }

private:
  std::vector<Language> languages_;
  std::map<std::pair<LangId, uint32_t>, std::u16string> texts_;
};

namespace detail {
struct StringEntry {
  uint32_t langid;
  uint32_t id;
  std::size_t offset; // into kStringBytes, UTF-8
  std::size_t length;
};
struct StringLanguage {
  uint32_t langid;
  const char* tag;
};
// Written by the build (embedded_strings.cpp).
extern const unsigned char kStringBytes[];
extern const StringEntry kStringEntries[];
extern const std::size_t kStringEntryCount;
extern const StringLanguage kStringLanguages[];
extern const std::size_t kStringLanguageCount;
} // namespace detail

} // namespace vrui::pages
