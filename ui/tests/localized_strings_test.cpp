/*
 * Checks the path from a string id and a language to the text a page shows: picking the table,
 * falling back when an entry is absent or empty, and writing the result as HTML character
 * references. It also covers the partition style names and the parser that pairs page elements
 * with string ids. Most lookup tests share one small set of tables. Several tests also count log
 * lines, so a lookup has to return the right text and report a miss the right number of times.
 */
#include "ui/localized_strings.h"

#include <gtest/gtest.h>

#include "common/tests/log_capture.h"

namespace vrui::pages {
namespace {

using virel::testing::LogCapture;

constexpr LangId kGerman = 1031;

// English and a German table that lacks one of English's ids, as a build
// without the English fill would leave it.
const StringTables& fixture_tables() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid in
  // each test that uses it.
  static const StringTables tables = StringTables::from_json({
      {{kLangEnglish, "en"}, R"({"3014": "Select", "3015": "Cancel", "3016": "Restore"})"},
      {{kGerman, "de"}, R"({"3014": "Auswählen", "3015": ""})"},
      {{1046, "pt-BR"}, R"({"3014": "Selecionar"})"},
  });
  return tables;
}

// The low ten bits of a language id are the primary language; the default sublanguage adds 1024.
// So 2057 (0x809) has primary 9 and gives 1033, and 3084 (0xC0C) has primary 12 and gives 1036. A
// bare 9 also gives 1033.
TEST(TableLanguage, IsThePrimaryLanguageWithTheDefaultSublanguage) {
  const struct {
    LangId ui;
    LangId table;
  } cases[] = {{1046, 1046}, {2057, 1033}, {3084, 1036}, {3082, 1034}, {9, 1033}, {1041, 1041}};
  for (const auto& c : cases) EXPECT_EQ(table_language(c.ui), c.table) << c.ui;
}

TEST(LoadLocalizedString, ReadsTheLanguageThenTheLanguageFreeTableThenTheDefault) {
  LogCapture log;
  const auto& tables = fixture_tables();
  EXPECT_EQ(load_localized_string(3014, u"x", 1046, tables), u"Selecionar");
  // Only English has 3016, and German's 3015 is empty: both come from the
  // language-free lookup, which is English.
  EXPECT_EQ(load_localized_string(3016, u"x", kGerman, tables), u"Restore");
  EXPECT_EQ(load_localized_string(3015, u"x", kGerman, tables), u"Cancel");
  EXPECT_EQ(log.count("failed to load string"), 0u);

  // No table holds 3999, so the caller's default is returned and the miss is logged with the id
  // and the language asked for.
  EXPECT_EQ(load_localized_string(3999, u"Fallback", kGerman, tables), u"Fallback");
  EXPECT_EQ(log.count("failed to load string, using default 3999 1031"), 1u);
}

TEST(LoadLocalizedString, WithoutALanguageReadsTheCurrentOne) {
  // The current language outlives this test, so it is saved here and put back at the end;
  // otherwise later tests would start in French.
  const LangId before = current_language();
  set_current_language(3084); // French (Canada) reads French
  const auto tables = StringTables::from_json({{{1036, "fr"}, R"({"3015": "Annuler"})"}});
  EXPECT_EQ(load_localized_string(3015, u"x", std::nullopt, tables), u"Annuler");
  set_current_language(before);
}

TEST(LoadPageString, HasNoFallbackAndLogsOneErrorPerMiss) {
  LogCapture log;
  const auto& tables = fixture_tables();
  EXPECT_EQ(load_page_string(kGerman, 3014, tables), u"Auswählen");
  // English has 3016, but this lookup does not fall back to it as load_localized_string does: the
  // result is empty.
  EXPECT_EQ(load_page_string(kGerman, 3016, tables), u"");
  EXPECT_EQ(log.count("Failed to load string resource. 3016 1031"), 1u);

  EXPECT_EQ(load_page_string_html(2057, 3014, tables), "&#83;&#101;&#108;&#101;&#99;&#116;");
  EXPECT_EQ(load_page_string_html(kGerman, 3016, tables), "{}");
  // The capture counts from the start of the test, so the second miss of the same id brings the
  // total to two.
  EXPECT_EQ(log.count("Failed to load string resource. 3016 1031"), 2u);
  EXPECT_EQ(load_page_string_html(kGerman, 3999, tables), "{}");
}

TEST(ToHtmlCharRefs, WritesOneReferencePerCharacter) {
  const struct {
    std::u16string wide;
    std::string expected;
  } cases[] = {
      {u"abc", "&#97;&#98;&#99;"},
      {u"", ""},
      {u"<é>", "&#60;&#233;&#62;"},
      {u"\U0001F600", "&#128512;"},
      {u"a\U0001F600b", "&#97;&#128512;&#98;"},
      {std::u16string(1, char16_t(0xd83d)) + u"x", "&#65533;&#120;"},           // lone high surrogate
      {u"x" + std::u16string(1, char16_t(0xde00)), "&#120;&#65533;"},           // lone low surrogate
      {std::u16string{char16_t(0xde00), char16_t(0xd83d)}, "&#65533;&#65533;"}, // pair in the wrong order
  };
  for (const auto& c : cases) {
    // The view and the null-terminated pointer are separate overloads and must agree. A surrogate
    // pair becomes one reference: d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 = 128512.
    EXPECT_EQ(to_html_char_refs(std::u16string_view(c.wide)), c.expected);
    EXPECT_EQ(to_html_char_refs(c.wide.c_str()), c.expected);
  }
  // The cast picks the pointer overload, where null counts as empty text.
  EXPECT_EQ(to_html_char_refs(static_cast<const char16_t*>(nullptr)), "");
}

// Bytes are decoded before they are written: c3 a9 gives (3 << 6) + 41 = 233, one reference and
// not two. Malformed input becomes 65533, and the three bytes of an encoded surrogate give just
// one.
TEST(ToHtmlCharRefs, DecodesUtf8ToCharacters) {
  const struct {
    std::string utf8;
    std::string expected;
  } cases[] = {
      {"abc", "&#97;&#98;&#99;"},   {"Caf\xc3\xa9", "&#67;&#97;&#102;&#233;"}, {"\xf0\x9f\x98\x80", "&#128512;"},
      {"\xe6\x97\xa5", "&#26085;"}, {"a\xffz", "&#97;&#65533;&#122;"}, // a byte that starts nothing
      {"\xc3", "&#65533;"},                                            // a truncated sequence
      {"\xed\xa0\x80", "&#65533;"},                                    // an encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(to_html_char_refs(std::string_view(c.utf8)), c.expected) << c.utf8;
}

TEST(PartitionStyleText, NamesTheThreeStyles) {
  EXPECT_EQ(partition_style_text(0), "MBR");
  EXPECT_EQ(partition_style_text(1), "GPT");
  EXPECT_EQ(partition_style_text(2), "RAW");
  EXPECT_EQ(partition_style_text(7), "???");
  EXPECT_EQ(partition_style_text(-1), "???");
}

TEST(ParseStringTable, ListsEachIdOfEachElementInOrder) {
  LogCapture log;
  const auto entries = parse_string_table(R"({
    "select_option_heading": {"IDS_TXT_INDEX_PAGE_SUB_HEADING": 3404, "default": "Select an option below:"},
    "only_default": {"default": "Nothing to set"},
    "twice": {"IDS_B": 3015, "default": "x", "IDS_A": 3014},
    "no_number": {"IDS_TEXT": "3014", "default": "x"},
    "negative": {"IDS_NEG": -5},
    "not_an_object": 3014
  })");
  // Stops the test here on a wrong size, since the lines below index three entries.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].element_id, "select_option_heading");
  EXPECT_EQ(entries[0].string_id, 3404u);
  // Written order, so that the last id listed is the text that stays.
  EXPECT_EQ(entries[1].element_id, "twice");
  EXPECT_EQ(entries[1].string_id, 3015u);
  EXPECT_EQ(entries[2].element_id, "twice");
  EXPECT_EQ(entries[2].string_id, 3014u);
  // An id that is not a number is reported as -1, while a negative number is reported as itself.
  EXPECT_EQ(log.count("Unknown IDS -1 | no_number"), 1u);
  EXPECT_EQ(log.count("Unknown IDS -5 | negative"), 1u);
}

// Empty, truncated and well-formed JSON of another kind all end in an empty list, as does an
// object without elements.
TEST(ParseStringTable, ATextThatIsNoTableGivesNothing) {
  for (const std::string_view text : {"", "{", "[1, 2]", "\"text\"", "{}"}) {
    EXPECT_TRUE(parse_string_table(text).empty()) << text;
  }
}

TEST(WidenAscii, WidensEachByte) { EXPECT_EQ(widen_ascii("&#97;{}"), u"&#97;{}"); }

} // namespace
} // namespace vrui::pages
