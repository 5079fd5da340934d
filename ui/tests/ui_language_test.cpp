/*
 * Drives UiLanguage against a platform that writes down its calls, so one list of strings shows
 * both which calls a change of language makes and in what order. The fixture's tests go through
 * start, register_page_window and set, then compare get, the process-wide current_language and the
 * recorded events, since the first two must move together. The plain tests check the free
 * functions underneath: the language table against the built-in string tables, the support check,
 * the hexadecimal list and the reading of POSIX locale names.
 */
#include "ui/ui_language.h"

#include <gtest/gtest.h>

#include "ui/localized_strings.h"
#include "common/tests/log_capture.h"
#include "common/text.h"

namespace vrui::pages {
namespace {

// Records what a change of language does to the platform, in order.
class RecordingPlatform : public UiLanguagePlatform {
public:
  // The call is recorded before list_error is returned, so a test that makes it fail still sees it
  // in events.
  uint32_t set_process_preferred_ui_languages(const std::string& list) override {
    events.push_back("list " + list);
    return list_error;
  }
  void set_thread_ui_language(LangId langid) override { events.push_back("thread " + std::to_string(langid)); }
  void show_error(const std::u16string& text) override { events.push_back("error " + virel::to_utf8(text)); }
  void post_message(uintptr_t window, uint32_t message) override {
    events.push_back("post " + std::to_string(window) + " " + std::to_string(message));
  }
  std::vector<std::string> events;
  uint32_t list_error = 0;
};

// The process-wide current language is shared by every test: each starts
// from English and puts back what it found.
class UiLanguageTest : public ::testing::Test {
protected:
  UiLanguageTest() : saved_(current_language()) { set_current_language(kLangEnglish); }
  ~UiLanguageTest() override { set_current_language(saved_); }
  // Declared before language_, which binds a reference to it on construction and is destroyed
  // first.
  RecordingPlatform platform_;
  UiLanguage language_{platform_};

private:
  LangId saved_;
};

TEST_F(UiLanguageTest, StartUpKeepsASupportedDefaultAndMakesOthersEnglish) {
  // 3082 is 0xc0a, whose low ten bits give 10, a supported language, so start leaves the platform
  // alone.
  language_.start(3082);
  EXPECT_EQ(language_.get(), 3082u);
  EXPECT_EQ(current_language(), 3082u);
  EXPECT_TRUE(platform_.events.empty());

  RecordingPlatform czech_platform;
  UiLanguage czech(czech_platform);
  // 1029 is 0x405, primary language 5, which is not supported. start adopts it first and then
  // calls set(9), hence the list and thread events; this object has no registered window, so
  // nothing is posted.
  czech.start(1029);
  EXPECT_EQ(czech.get(), 9u);
  EXPECT_EQ(current_language(), 9u);
  EXPECT_EQ(czech_platform.events, (std::vector<std::string>{"list 9", "thread 9"}));
}

TEST_F(UiLanguageTest, AChangeSetsTheListsThenNotifiesEveryPageWindowInTwoRounds) {
  language_.start(1033);
  // Registering 11 before 7 shows that posts follow the order of registration and not the value of
  // the handle.
  language_.register_page_window(11);
  language_.register_page_window(7);
  language_.set(1041);
  EXPECT_EQ(language_.get(), 1041u);
  EXPECT_EQ(current_language(), 1041u);
  EXPECT_EQ(platform_.events, (std::vector<std::string>{"list 411", "thread 1041", "post 11 1925", "post 7 1925",
                                                        "post 11 1926", "post 7 1926"}));

  platform_.events.clear();
  language_.set(1041); // the current language
  EXPECT_TRUE(platform_.events.empty());
}

TEST_F(UiLanguageTest, AnUnsupportedLanguageShowsTheErrorAndChangesNothing) {
  language_.start(1031);
  language_.register_page_window(11);
  language_.set(1029);
  EXPECT_EQ(language_.get(), 1031u);
  EXPECT_EQ(current_language(), 1031u);
  // In the language that stays: German's table has the text.
  ASSERT_EQ(platform_.events.size(), 1u);
  EXPECT_EQ(platform_.events[0], "error Fehler beim Einstellen der Sprache");
}

TEST_F(UiLanguageTest, AFailingListIsLoggedAndTheChangeGoesOn) {
  virel::testing::LogCapture log;
  // 1033 is supported, so start makes no platform call, and error 5 is first met by the change to
  // 3084.
  language_.start(1033);
  platform_.list_error = 5;
  language_.set(3084);
  EXPECT_EQ(log.count("SetProcessPreferredUILanguages Failed : error code 5"), 1u);
  EXPECT_EQ(language_.get(), 3084u);
  EXPECT_EQ(platform_.events, (std::vector<std::string>{"list c0c", "thread 3084"}));
}

TEST(UiLanguageTable, ListsFourteenSupportedLanguagesWhoseNamesAreEnglish) {
  ASSERT_EQ(language_table().size(), 14u);
  EXPECT_EQ(language_table().front(), (std::pair<uint32_t, LangId>{3365, 1030}));
  EXPECT_EQ(language_table().back(), (std::pair<uint32_t, LangId>{3437, 1041}));
  for (const auto& [name, langid] : language_table()) {
    EXPECT_TRUE(is_supported_language(langid)) << langid;
    EXPECT_TRUE(StringTables::built_in().find(kLangEnglish, name)) << name;
  }
  // Bare primary languages, then two full LANGIDs: 1029 masks to 5 and 2052 to 4.
  for (const LangId unsupported : {0u, 5u, 8u, 11u, 13u, 14u, 15u, 18u, 23u, 24u, 26u, 27u, 28u, 30u, 1029u, 2052u}) {
    EXPECT_FALSE(is_supported_language(unsupported)) << unsupported;
  }
}

TEST(PreferredLanguageList, IsLowerCaseHexadecimal) {
  EXPECT_EQ(preferred_language_list(1033), "409");
  EXPECT_EQ(preferred_language_list(3084), "c0c");
  EXPECT_EQ(preferred_language_list(9), "9");
  EXPECT_EQ(preferred_language_list(1041), "411");
}

// de_LU has no row of its own and falls back to de, 1031; xx_YY matches neither by name nor by
// language and gives 1033. cs_CZ still gives 1029, because the lookup does not ask whether the
// tool supports the language; start does that.
TEST(LangIdFromPosixLocale, ReadsLanguageAndTerritory) {
  const struct {
    const char* locale;
    LangId langid;
  } cases[] = {
      {"es_ES.UTF-8", 3082}, {"fr_CA", 3084}, {"fr_CA.UTF-8@euro", 3084}, {"pt_BR.utf8", 1046},
      {"C", 1033},           {"POSIX", 1033}, {"C.UTF-8", 1033},          {"", 1033},
      {"de_LU.UTF-8", 1031}, {"cs_CZ", 1029}, {"en_GB.UTF-8", 2057},      {"xx_YY", 1033},
  };
  for (const auto& c : cases) EXPECT_EQ(langid_from_posix_locale(c.locale), c.langid) << c.locale;
}

} // namespace
} // namespace vrui::pages
