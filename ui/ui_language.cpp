/*
 * Turns a locale name into a LANGID, decides whether the tool supports it, and carries a change of
 * language through to the platform and the page windows. A LANGID from the locale lookup can be
 * handed to start, which adopts it and falls back to set(9) if it is unsupported. set keeps the
 * object's language_ and the process-wide current language equal, and posts to the windows only
 * after both have changed.
 */
#include "ui/ui_language.h"

#include <fmt/format.h>

#include "ui/localized_strings.h"
#include "common/logging.h"

namespace vrui::pages {

namespace {

struct LocaleRow {
  std::string_view name; // language, or language_territory
  LangId langid;
};

// The locales whose LANGID is not the primary form of their language come
// first by territory; a language alone gives its primary form.
constexpr LocaleRow kLocales[] = {
    {"da_DK", 1030}, {"de_DE", 1031}, {"de_AT", 3079}, {"de_CH", 2055}, {"en_US", 1033}, {"en_GB", 2057},
    {"en_AU", 3081}, {"en_CA", 4105}, {"en_IE", 6153}, {"en_NZ", 5129}, {"es_ES", 3082}, {"es_MX", 2058},
    {"fr_FR", 1036}, {"fr_BE", 2060}, {"fr_CA", 3084}, {"fr_CH", 4108}, {"it_IT", 1040}, {"it_CH", 2064},
    {"ja_JP", 1041}, {"nl_NL", 1043}, {"nl_BE", 2067}, {"nb_NO", 1044}, {"nn_NO", 2068}, {"pl_PL", 1045},
    {"pt_BR", 1046}, {"pt_PT", 2070}, {"ru_RU", 1049}, {"sv_SE", 1053}, {"sv_FI", 2077}, {"cs_CZ", 1029},
    {"da", 1030},    {"de", 1031},    {"en", 1033},    {"es", 3082},    {"fr", 1036},    {"it", 1040},
    {"ja", 1041},    {"nl", 1043},    {"nb", 1044},    {"no", 1044},    {"nn", 2068},    {"pl", 1045},
    {"pt", 2070},    {"ru", 1049},    {"sv", 1053},    {"cs", 1029},    {"fi", 1035},    {"el", 1032},
    {"hu", 1038},    {"ko", 1042},    {"tr", 1055},    {"zh", 2052},    {"ar", 1025},    {"he", 1037},
};

} // namespace

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid.
const std::vector<std::pair<uint32_t, LangId>>& language_table() {
  static const std::vector<std::pair<uint32_t, LangId>> table = {
      {3365, 1030}, {3376, 1043}, {3367, 1033}, {3369, 1036}, {3421, 3084}, {3366, 1031}, {3370, 1040},
      {3371, 1044}, {3372, 1045}, {3373, 1046}, {3374, 1049}, {3368, 1034}, {3375, 1053}, {3437, 1041},
  };
  return table;
}

bool is_supported_language(LangId langid) noexcept {
  // The mask drops the sublanguage: 3084 is 0xc0c and gives 12, the same as 1036 (0x40c), so both
  // kinds of French pass.
  switch (langid & 0x3ffu) {
    case 6:
    case 7:
    case 9:
    case 10:
    case 12:
    case 16:
    case 17:
    case 19:
    case 20:
    case 21:
    case 22:
    case 25:
    case 29: return true;
    default: return false;
  }
}

std::string preferred_language_list(LangId langid) { return fmt::format("{:x}", langid); }

LangId langid_from_posix_locale(std::string_view locale) {
  // "language[_territory][.codeset][@modifier]"
  const std::string_view name = locale.substr(0, locale.find_first_of(".@"));
  // Without an underscore find gives npos, and language is then the whole name.
  const std::string_view language = name.substr(0, name.find('_'));
  for (const auto& row : kLocales) {
    if (row.name == name) return row.langid;
  }
  // Reached only when the full name has no row: "de_LU.UTF-8" was cut to "de_LU", and "de" now
  // gives 1031. Searching by language first would turn fr_CA into 1036 instead of 3084.
  for (const auto& row : kLocales) {
    if (row.name == language) return row.langid;
  }
  return kLangEnglish;
}

void UiLanguage::start(LangId user_default) {
  language_ = user_default;
  // Must precede set(9), which compares with the current language: were that already 9, set would
  // return early and leave the unsupported value in language_.
  set_current_language(user_default);
  if (!is_supported_language(user_default)) set(9);
}

// The comparison uses the full LANGID, so going from 1036 to 3084 is a change although both are
// French.
void UiLanguage::set(LangId langid) {
  if (langid == current_language()) return;
  if (!is_supported_language(langid)) {
    // The current language has not been touched yet, so the text loads in the language that stays.
    platform_.show_error(load_localized_string(kErrorSettingLanguage, u"Error setting language"));
    return;
  }
  // A non-zero code is only logged; the thread language, the stored state and the notices still
  // follow.
  if (const uint32_t error = platform_.set_process_preferred_ui_languages(preferred_language_list(langid))) {
    virel::log_error("SetProcessPreferredUILanguages Failed : error code {}", error);
  }
  platform_.set_thread_ui_language(langid);
  // Both copies change before the first post, so a page that handles the notice reads the new
  // language.
  language_ = langid;
  set_current_language(langid);
  // Two separate loops, so the last window has been posted its 1925 before the first is posted
  // 1926.
  for (const uintptr_t window : page_windows_) platform_.post_message(window, kLanguageChangedMessage);
  for (const uintptr_t window : page_windows_) platform_.post_message(window, kLanguageChangeEndedMessage);
}

} // namespace vrui::pages
