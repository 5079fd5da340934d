// The string tables as the build makes them, checked against their JSON
// sources, and the lint of the sources: every id a page or native code names
// is English's, every table holds English's ids and only those with their
// placeholders, and every text with fields formats in every language.
#include "ui/string_tables.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/args.h>
#include <fmt/format.h>
#include <fmt/printf.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ui/string_table_check.h"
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

TEST(StringTablesLint, EveryTableHoldsEnglishIdsWithTheirPlaceholders) {
  const nlohmann::json english = read_table("en");
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(kStrings)) files.insert(entry.path().filename().string());
  std::set<std::string> listed;
  for (const auto& language : StringTables::built_in().languages()) {
    listed.insert(language.tag + ".json");
    for (const auto& problem : check_string_table(language.tag, english, read_table(language.tag))) {
      ADD_FAILURE() << describe(problem);
    }
  }
  EXPECT_EQ(files, listed) << "every table in resources/strings is built in, and only those";
}

TEST(BuiltInStringTables, HoldEveryIdOfEnglishInEachLanguage) {
  const auto& tables = StringTables::built_in();
  ASSERT_EQ(tables.languages().size(), 13u); // fourteen UI languages; French (Canada) reads French
  const nlohmann::json english = read_table("en");
  ASSERT_FALSE(english.empty());
  for (const auto& language : tables.languages()) {
    EXPECT_EQ(table_language(language.langid), language.langid) << language.tag;
    const nlohmann::json table = read_table(language.tag);
    for (const auto& [id, text] : english.items()) {
      const auto found = tables.find(language.langid, static_cast<uint32_t>(std::stoul(id)));
      ASSERT_TRUE(found) << language.tag << " " << id;
      ASSERT_TRUE(table.contains(id)) << language.tag << " " << id;
      EXPECT_EQ(virel::to_utf8(*found), table[id].get<std::string>()) << language.tag << " " << id;
    }
  }
  EXPECT_EQ(virel::to_utf8(*tables.find(1031, 3015)), "Abbrechen");
  EXPECT_EQ(virel::to_utf8(*tables.find(1041, 3015)), "キャンセル");
  EXPECT_FALSE(tables.find(1031, 2999));
  EXPECT_FALSE(tables.find(1036 + 2048, 3015)); // a lookup names the table, never a sublanguage
  EXPECT_EQ(virel::to_utf8(*tables.find_any(3334)), "Error setting language");
}

// Every text with fields, in every language, filled as the tool fills it:
// format fields through fmt with numbers (the dates of 3032 and the sizes of
// 3348 are numbers; a name shows as text the same way), printf's conversions
// through fmt's sprintf. Each value shows in the result.
TEST(BuiltInStringTables, EveryTextWithFieldsFormatsWithItsValuesInEveryLanguage) {
  const auto& tables = StringTables::built_in();
  const nlohmann::json english = read_table("en");
  std::size_t formatted = 0;
  for (const auto& [id, english_text] : english.items()) {
    const auto fields = text_placeholders(english_text.get<std::string>());
    std::size_t format_fields = 0;
    std::size_t conversions = 0;
    for (const auto& field : fields) {
      if (field.front() == '{' && field != "{{") ++format_fields;
      if (field.front() == '%' && field != "%%") ++conversions;
    }
    if (format_fields == 0 && conversions == 0) continue;
    for (const auto& language : tables.languages()) {
      const auto found = tables.find(language.langid, static_cast<uint32_t>(std::stoul(id)));
      ASSERT_TRUE(found) << language.tag << " " << id;
      const std::string text = virel::to_utf8(*found);
      std::string result;
      std::vector<std::string> values;
      try {
        if (format_fields != 0) {
          fmt::dynamic_format_arg_store<fmt::format_context> args;
          for (std::size_t i = 0; i < format_fields; ++i) {
            args.push_back(4711 + static_cast<int>(i));
            values.push_back(std::to_string(4711 + i));
          }
          result = fmt::vformat(text, args);
        } else {
          ASSERT_EQ(conversions, 1u) << id << ": one value per printf text is what the tool passes";
          result = fmt::sprintf(text, 4711);
          values.push_back("4711");
        }
      } catch (const fmt::format_error& error) {
        ADD_FAILURE() << language.tag << " " << id << " does not format: " << error.what() << ": " << text;
        continue;
      }
      for (const auto& value : values) {
        EXPECT_NE(result.find(value), std::string::npos) << language.tag << " " << id << ": " << result;
      }
      ++formatted;
    }
  }
  EXPECT_GT(formatted, 0u);
}

} // namespace
} // namespace vrui::pages
