// The string tables as the build makes them, checked against their JSON
// sources, and the lint of the sources: every id a page or native code names
// is English's, no language has an id English lacks, and every translation
// keeps English's placeholders.
#include "ui/string_tables.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/text.h"

namespace vrui::pages {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = DXQ_SOURCE_DIR;
const fs::path kStrings = kSource / "resources" / "strings";

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

nlohmann::json read_table(const std::string& tag) {
  return nlohmann::json::parse(read_file(kStrings / (tag + ".json")));
}

// The placeholders a text fills in, sorted: "{}", "{:02}" and printf's "%i".
std::vector<std::string> placeholders(const std::string& text) {
  static const std::regex pattern(R"(\{(:[^{}]*)?\}|%[-+ #0-9.]*[a-zA-Z])");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
    found.push_back(it->str());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The string ids a source text names: the numbers of a page's string-table
// entries ("IDS_NAME": 3014 in JSON, IDS_NAME: 3014 or IDS: 3014 in a
// script), the literal ids of native loads, the named constants of native
// code in the range of the tool's texts (3000 to 3437), and the ids page
// scripts hand to the shared alerts and confirmations.
std::set<uint32_t> named_ids(const std::string& text) {
  static const std::regex table_entry(R"re("?\bIDS(?:_[A-Za-z0-9_]*)?"?\s*:\s*(\d+))re");
  static const std::regex native_load(
      R"(load_(?:localized_string|page_string|page_string_html|string|string_html)\s*\(\s*(?:[^,()]*,\s*)?(\d{4})\b)");
  static const std::regex native_constant(
      R"(constexpr\s+[A-Za-z0-9_:]+\s+k[A-Za-z0-9_]*\s*=\s*(3[0-3]\d\d|34[0-3]\d)\b)");
  static const std::regex script_box(
      R"re((?:show_pemvo_(?:alert|confirm)\w*['"]?\s*[(,]|\b(?:alertOf|confirmOf|confirmed|alert)\s*\()\s*(\d{4})\b)re");
  std::set<uint32_t> ids;
  for (const auto* pattern : {&table_entry, &native_load, &native_constant, &script_box}) {
    for (auto it = std::sregex_iterator(text.begin(), text.end(), *pattern); it != std::sregex_iterator(); ++it) {
      ids.insert(static_cast<uint32_t>(std::stoul((*it)[1].str())));
    }
  }
  return ids;
}

TEST(StringTablesLint, FindsTheIdsOfPagesAndNativeLoads) {
  const struct {
    const char* text;
    std::set<uint32_t> ids;
  } cases[] = {
      {R"({"select_option_heading": {"IDS_TXT_INDEX_PAGE_SUB_HEADING": 3404, "default": "Select"}})", {3404}},
      {R"({"a": {"IDS_A":3014}, "b": {"default": "x", "IDS_B" : 3015}})", {3014, 3015}},
      {"load_localized_string(3334, u\"Error\")", {3334}},
      {"load_page_string(ui_language, 3285)", {3285}},
      {"load_page_string_html( language, 3433 )", {3433}},
      {"load_string(3045)", {3045}},
      {"\"default\": 3014, load_page_string(language, id)", {}},
      {"restore_source_lbl: { IDS: 3040 }, select_val_nas: { IDS_TXT_NAS: 3247, default: '' }", {3040, 3247}},
      {"inline constexpr uint32_t kStringVersionIsCurrent = 3323;", {3323}},
      {"constexpr int kPort = 8080; constexpr uint32_t kTimeoutMs = 3500;", {}},
      {"window.external.show_pemvo_alert(3290, 'x'); external('show_pemvo_confirm', 3321, 'y')", {3290, 3321}},
      {"if (await confirmed(3198, 'sure?')) alertOf(3296, 'z');", {3198, 3296}},
  };
  for (const auto& c : cases) EXPECT_EQ(named_ids(c.text), c.ids) << c.text;
}

TEST(StringTablesLint, FindsPlaceholders) {
  EXPECT_EQ(placeholders("Completed on {:04}/{:02} {} %i files"),
            (std::vector<std::string>{"%i", "{:02}", "{:04}", "{}"}));
  EXPECT_TRUE(placeholders("100% sure").size() == 1); // "% s" reads as a conversion: the lint errs towards asking
}

TEST(StringTablesLint, EveryNamedIdIsEnglish) {
  const nlohmann::json english = read_table("en");
  std::vector<std::string> missing;
  const std::set<std::string> scanned = {".html", ".js", ".json", ".h", ".cpp"};
  for (const char* folder : {"app", "pages", "bootmedia", "tools", "resources"}) {
    if (!fs::exists(kSource / folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(kSource / folder)) {
      const fs::path& path = entry.path();
      // Tests name made-up ids of fixture tables; the string tables are the
      // other side of the check.
      const std::string relative = fs::relative(path, kSource).generic_string();
      if (!entry.is_regular_file() || !scanned.count(path.extension().string()) ||
          relative.find("/tests/") != std::string::npos || relative.rfind("resources/strings/", 0) == 0) {
        continue;
      }
      for (const uint32_t id : named_ids(read_file(path))) {
        if (!english.contains(std::to_string(id))) missing.push_back(relative + ": " + std::to_string(id));
      }
    }
  }
  EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
}

TEST(StringTablesLint, TranslationsKeepEnglishIdsAndPlaceholders) {
  const nlohmann::json english = read_table("en");
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(kStrings)) files.insert(entry.path().filename().string());
  std::set<std::string> listed;
  for (const auto& language : StringTables::built_in().languages()) {
    listed.insert(language.tag + ".json");
    const nlohmann::json table = read_table(language.tag);
    for (const auto& [id, text] : table.items()) {
      ASSERT_TRUE(english.contains(id)) << language.tag << " has " << id << ", which English lacks";
      EXPECT_EQ(placeholders(text.get<std::string>()), placeholders(english[id].get<std::string>()))
          << language.tag << " " << id;
    }
  }
  EXPECT_EQ(files, listed) << "every table in resources/strings is built in, and only those";
}

TEST(BuiltInStringTables, HoldEachLanguageWithEnglishFillingItsGaps) {
  const auto& tables = StringTables::built_in();
  ASSERT_EQ(tables.languages().size(), 13u); // fourteen UI languages; French (Canada) reads French
  const nlohmann::json english = read_table("en");
  ASSERT_FALSE(english.empty());
  for (const auto& language : tables.languages()) {
    EXPECT_EQ(table_language(language.langid), language.langid) << language.tag;
    const nlohmann::json table = read_table(language.tag);
    for (const auto& [id, text] : english.items()) {
      const std::string expected = table.contains(id) ? table[id].get<std::string>() : text.get<std::string>();
      const auto found = tables.find(language.langid, static_cast<uint32_t>(std::stoul(id)));
      ASSERT_TRUE(found) << language.tag << " " << id;
      EXPECT_EQ(virel::to_utf8(*found), expected) << language.tag << " " << id;
    }
  }
  EXPECT_EQ(virel::to_utf8(*tables.find(1031, 3015)), "Abbrechen");
  EXPECT_EQ(virel::to_utf8(*tables.find(1041, 3015)), "キャンセル");
  EXPECT_FALSE(tables.find(1031, 2999));
  EXPECT_FALSE(tables.find(1036 + 2048, 3015)); // a lookup names the table, never a sublanguage
  EXPECT_EQ(virel::to_utf8(*tables.find_any(3334)), "Error setting language");
}

} // namespace
} // namespace vrui::pages
