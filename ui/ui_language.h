#pragma once
// The UI language of the process: the table of fourteen languages, which
// primary languages the tool supports, the user's default language as the
// host's POSIX locale gives it, and the change of language with its notice
// to every page window. UiLanguage belongs to the user-interface thread; the
// free functions are pure and may run anywhere.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/string_tables.h"

namespace vrui::pages {

// (string id of the language's name, LANGID), in the order the language
// dialog lists them.
const std::vector<std::pair<uint32_t, LangId>>& language_table();

// Whether the primary language (the low ten bits) is one the tool has
// texts for.
bool is_supported_language(LangId langid) noexcept;

// A preferred-language list of one entry: langid in lower-case hexadecimal
// without leading zeros ("409", "c0c", "9").
std::string preferred_language_list(LangId langid);

// The user's default LANGID for a POSIX locale name ("es_ES.UTF-8",
// "fr_CA", "C"): language and territory by our table, else the language's
// primary form, else English (United States) 1033 for "C", "POSIX", "" and
// a language the table does not know.
LangId langid_from_posix_locale(std::string_view locale);

// What a change of language touches outside the tool's own state: the
// platform's preferred UI languages of the process and the thread's UI
// language, the error box, and the page windows' queue.
class UiLanguagePlatform {
public:
  virtual ~UiLanguagePlatform() = default;
  // Clears the process's preferred UI languages, then sets list: 0, or the
  // system's error code when either step fails (the caller logs it and goes
  // on).
  virtual uint32_t set_process_preferred_ui_languages(const std::string& list) = 0;
  virtual void set_thread_ui_language(LangId langid) = 0;
  virtual void show_error(const std::u16string& text) = 0;
  virtual void post_message(uintptr_t window, uint32_t message) = 0;
};

inline constexpr uint32_t kLanguageChangedMessage = 1925;
inline constexpr uint32_t kLanguageChangeEndedMessage = 1926;
inline constexpr uint32_t kErrorSettingLanguage = 3334;

class UiLanguage {
public:
  explicit UiLanguage(UiLanguagePlatform& platform) : platform_(platform) {}

  // Start-up: the user's default becomes the UI language and the current
  // language; an unsupported one is then changed to English (9).
  void start(LangId user_default);
  // A change of the UI language: nothing when it is the current language;
  // an unsupported one shows "Error setting language" and changes nothing;
  // else the platform's lists, then 1925 to every page window in order,
  // then 1926 to every one.
  void set(LangId langid);
  LangId get() const noexcept { return language_; }

  // Windows register once, when their dialog is set up, and stay listed.
  void register_page_window(uintptr_t window) { page_windows_.push_back(window); }

private:
  UiLanguagePlatform& platform_;
  LangId language_ = kLangEnglish;
  std::vector<uintptr_t> page_windows_;
};

} // namespace vrui::pages
