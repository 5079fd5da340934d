#include "ui/string_table_element.h"

#include "ui/localized_strings.h"
#include "common/text.h"

namespace vrui::pages {

void apply_string_table(PageDocument& document, std::string_view table_id, LangId ui_language,
                        const StringTables& tables) {
  const auto json = document.inner_html(table_id);
  if (!json) return;
  for (const auto& entry : parse_string_table(virel::to_utf8(*json))) {
    if (!document.inner_html(entry.element_id)) continue;
    document.set_inner_html(entry.element_id, widen_ascii(load_page_string_html(ui_language, entry.string_id, tables)));
  }
}

void load_string_table(PageDocument& document, LangId ui_language) {
  apply_string_table(document, kPageStringTable, ui_language);
}

void load_global_string_table(PageDocument& document, LangId ui_language, std::string_view app_version) {
  apply_string_table(document, kGlobalStringTable, ui_language);
  if (document.inner_html("app_version")) {
    document.set_inner_html("app_version", virel::to_wstring("v" + std::string(app_version)));
  }
}

} // namespace vrui::pages
