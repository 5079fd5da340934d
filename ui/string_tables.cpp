#include "ui/string_tables.h"

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace vrui::pages {

const StringTables& StringTables::built_in() {
  static const StringTables tables = [] {
    StringTables made;
    for (std::size_t i = 0; i < detail::kStringLanguageCount; ++i) {
      made.languages_.push_back({detail::kStringLanguages[i].langid, detail::kStringLanguages[i].tag});
    }
    for (std::size_t i = 0; i < detail::kStringEntryCount; ++i) {
      const auto& entry = detail::kStringEntries[i];
      const std::string_view utf8(reinterpret_cast<const char*>(detail::kStringBytes) + entry.offset, entry.length);
      made.texts_.emplace(std::make_pair(entry.langid, entry.id), virel::to_wstring(utf8));
    }
    return made;
  }();
  return tables;
}

StringTables StringTables::from_json(const std::vector<std::pair<Language, std::string>>& tables) {
  StringTables made;
  for (const auto& [language, text] : tables) {
    made.languages_.push_back(language);
    const nlohmann::json table = nlohmann::json::parse(text);
    for (const auto& [key, value] : table.items()) {
      made.texts_.emplace(std::make_pair(language.langid, static_cast<uint32_t>(std::stoul(key))),
                          virel::to_wstring(value.get<std::string>()));
    }
  }
  return made;
}

std::optional<std::u16string_view> StringTables::find(LangId table, uint32_t id) const {
  const auto found = texts_.find({table, id});
  if (found == texts_.end()) return std::nullopt;
  return std::u16string_view(found->second);
}

std::optional<std::u16string_view> StringTables::find_any(uint32_t id) const { return find(kLangEnglish, id); }

} // namespace vrui::pages
