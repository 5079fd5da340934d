/*
 * Finds the user's default language from the machine or the host's locale variables, and sets the
 * process's preferred languages on the machine.
 */
#include "ui/machine_ui_language.h"

#include <cstdlib>

namespace vrui::pages {

LangId user_default_langid(const platform::Machine& machine) {
  if (const auto langid = machine.user_default_ui_language()) return *langid;
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    // A variable that is set but empty counts as unset, so the next one is tried.
    if (value && *value) return langid_from_posix_locale(value);
  }
  return langid_from_posix_locale("C");
}

uint32_t MachineUiLanguagePlatform::set_process_preferred_ui_languages(const std::string& list) {
  // A nonzero code from this first call is returned at once, and the given list is then not set.
  if (const int32_t error = machine_.set_process_preferred_ui_languages("")) return static_cast<uint32_t>(error);
  return static_cast<uint32_t>(machine_.set_process_preferred_ui_languages(list));
}

} // namespace vrui::pages
