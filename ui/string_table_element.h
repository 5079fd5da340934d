#pragma once
// Filling a page's texts from its string-table elements. The page's script
// writes the JSON of parse_string_table (localized_strings.h) into a hidden
// element and clicks it; native code then sets the inner HTML of each
// element listed to its text in the UI language. Runs on the user-interface
// thread, against the page's document.

#include <optional>
#include <string>
#include <string_view>

#include "ui/string_tables.h"

namespace vrui::pages {

// The element operations the string tables need, as the page host gives
// them for one document.
class PageDocument {
public:
  virtual ~PageDocument() = default;
  // The element's inner HTML, or none when the document has no such element.
  virtual std::optional<std::u16string> inner_html(std::string_view element_id) = 0;
  // Sets it; nothing when the element does not exist.
  virtual void set_inner_html(std::string_view element_id, const std::u16string& html) = 0;
};

inline constexpr std::string_view kPageStringTable = "load-stringtable";
inline constexpr std::string_view kGlobalStringTable = "load-global-stringtable";

// Each element the string-table element table_id lists gets the references
// of its string (or "{}" when the UI language has none); nothing when the
// document has no element table_id.
void apply_string_table(PageDocument& document, std::string_view table_id, LangId ui_language,
                        const StringTables& tables = StringTables::built_in());

// The page's own table, and the shared chrome's, which also writes "v" and
// the version into "app_version" when the page has it.
void load_string_table(PageDocument& document, LangId ui_language);
void load_global_string_table(PageDocument& document, LangId ui_language, std::string_view app_version);

} // namespace vrui::pages
