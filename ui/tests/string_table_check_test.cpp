// The check the build runs over the string tables, on small tables of its
// own, and the checking tool on a copy of the real tables with one fault put
// in.
#include "ui/string_table_check.h"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/temp_folder.h"

namespace vrui::pages {
namespace {

namespace fs = std::filesystem;
using Placeholders = std::vector<std::string>;

TEST(TextPlaceholders, FindsEachKindInTheOrderTheyStand) {
  const struct {
    const char* text;
    Placeholders expected;
  } cases[] = {
      {"Completed on {:04}/{:02} at {}", {"{:04}", "{:02}", "{}"}},
      {"{1} of {0}, {0:>4}", {"{1}", "{0}", "{0:>4}"}},
      {"{{literal}} {}", {"{{", "}}", "{}"}},
      {"files: %i, %s and %ls, %5.2f, %lu", {"%i", "%s", "%ls", "%5.2f", "%lu"}},
      {"%2$s before %1$s", {"%2$s", "%1$s"}},
      {"%1 is copied to %2!d!", {"%1", "%2!d!"}},
      {"100%% done", {"%%"}},
      {"100 % sicher, 50 % de", {}}, // a percent sign with a space after it is prose
      {"it&#39;s &amp; &#x27;", {"&#39;", "&amp;", "&#x27;"}},
      {"one\ntwo\r\nthree<br>four<br/>", {"\n", "\r\n", "<br>", "<br/>"}},
      {"a < b and b > c", {}},
      {"No placeholders here.", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(text_placeholders(c.text), c.expected) << c.text;
}

TEST(CheckStringTable, NamesTheLanguageTheIdAndWhatIsWrong) {
  const char* english = R"({"3014": "Select", "3032": "Completed on {:04}/{:02}", "3134": "Error opening volume ",
    "3384": "Volume {} is on {}", "3500": "{0} of {1}", "3501": "Line\nbreak", "3502": "It&#39;s %i"})";
  const struct {
    const char* name;
    const char* table;
    std::vector<StringTableProblem> expected;
  } cases[] = {
      {"complete",
       R"({"3014": "Auswählen", "3032": "Abgeschlossen am {:04}/{:02}", "3134": "Fehler beim Öffnen des Volumes ",
         "3384": "Volume {} liegt auf {}", "3500": "{1} von {0}", "3501": "Zeilen\numbruch", "3502": "Es&#39;s %i"})",
       {}},
      {"missing and extra",
       R"({"3032": "Abgeschlossen am {:04}/{:02}", "3134": "Fehler ", "3384": "{} auf {}", "3500": "{0} {1}",
         "3501": "a\nb", "3502": "&#39;%i", "3999": "Zu viel"})",
       {{"de", "3014", "missing (English: \"Select\")"}, {"de", "3999", "English has no such id"}}},
      {"placeholders lost, added, moved",
       R"({"3014": "Auswählen {}", "3032": "Abgeschlossen am {:02}/{:04}", "3134": "Fehler ",
         "3384": "Volume {} liegt", "3500": "{1} von {0}", "3501": "Zeilenumbruch", "3502": "Es's %i"})",
       {{"de", "3014", "placeholders changed: English has none, this has {} (added {})"},
        {"de", "3032",
         "placeholders out of order: English fills {:04} {:02}, this fills {:02} {:04} (only numbered ones may move)"},
        {"de", "3384", "placeholders changed: English has {} {}, this has {} (lost {})"},
        {"de", "3501", "placeholders changed: English has \\n, this has none (lost \\n)"},
        {"de", "3502", "placeholders changed: English has &#39; %i, this has %i (lost &#39;)"}}},
      {"empty, not a text, lost space",
       R"({"3014": "", "3032": 7, "3134": "Fehler beim Öffnen", "3384": "{} {}", "3500": "{0}{1}",
         "3501": "\n", "3502": "&#39;%i"})",
       {{"de", "3014", "empty (English: \"Select\")"},
        {"de", "3032", "not a text"},
        {"de", "3134", "lost English's trailing space"}}},
      {"not an object", R"(["Select"])", {{"de", "", "not an object of string ids to texts"}}},
      {"not JSON", R"({"3014": "Auswählen",})", {{"de", "", "not valid JSON"}}},
      {"an id twice",
       R"({"3014": "Auswählen", "3014": "Wählen", "3032": "{:04}/{:02}", "3134": "x ", "3384": "{} {}",
         "3500": "{0}{1}", "3501": "\n", "3502": "&#39;%i"})",
       {{"de", "3014", "named more than once (only the last text would count)"}}},
      {"not a string id",
       R"({"3014": "Auswählen", "3032": "{:04}/{:02}", "3134": "x ", "3384": "{} {}", "3500": "{0}{1}",
         "3501": "\n", "3502": "&#39;%i", "IDS_SELECT": "x"})",
       {{"de", "IDS_SELECT", "not a string id"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_string_table_text("de", english, c.table), c.expected) << c.name;
  }
}

TEST(CheckStringTable, ChecksEnglishOnceOnItsOwn) {
  const struct {
    const char* english;
    std::vector<StringTableProblem> expected;
  } cases[] = {
      {R"({"3014": "Select"})", {}},
      {R"({"3014": "Select", "3014": "Choose"})",
       {{"en", "3014", "named more than once (only the last text would count)"}}},
      {R"({"3014": ["Select"], "03015": "Cancel"})",
       {{"en", "3014", "not a text"}, {"en", "03015", "not a string id"}}},
      {R"({"3014": )", {{"en", "", "not valid JSON"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_string_table_text("en", c.english, c.english), c.expected) << c.english;
    // Another language's check leaves English's faults to English's.
    if (!c.expected.empty() && c.expected.front().id.empty()) {
      EXPECT_TRUE(check_string_table_text("de", c.english, "{}").empty()) << c.english;
    }
  }
}

TEST(DescribeStringTableProblem, NamesTheTableAndTheId) {
  EXPECT_EQ(describe({"de", "3014", "missing (English: \"Select\")"}), "de.json: 3014: missing (English: \"Select\")");
  EXPECT_EQ(describe({"pt-BR", "", "not valid JSON"}), "pt-BR.json: not valid JSON");
}

// The checking tool the build runs, on a copy of the real tables.
class CheckStringTablesTool : public ::testing::Test {
protected:
  void SetUp() override { fs::copy(fs::path(DXQ_SOURCE_DIR) / "resources" / "strings", folder_.path() / "strings"); }

  fs::path strings() const { return folder_.path() / "strings"; }

  // The tool's exit code and its standard error.
  std::pair<int, std::string> run() const {
    const fs::path output = folder_.path() / "output.txt";
    std::string command = std::string("'") + DXQ_CHECK_STRING_TABLES + "' '" + strings().string() + "'";
    for (const char* tag : {"en", "da", "nl", "fr", "de", "it", "nb", "pl", "pt-BR", "ru", "es", "sv", "ja"}) {
      command += std::string(" ") + tag;
    }
    command += " 2>'" + output.string() + "'";
    const int status = std::system(command.c_str());
    std::ifstream file(output);
    std::ostringstream text;
    text << file.rdbuf();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
  }

  // Edits the copy of one table.
  void edit(const std::string& tag, const std::function<void(nlohmann::json&)>& change) const {
    const fs::path path = strings() / (tag + ".json");
    nlohmann::json table;
    std::ifstream(path) >> table;
    change(table);
    std::ofstream(path, std::ios::trunc) << table.dump(2);
  }

  virel::testing::TempFolder folder_;
};

TEST_F(CheckStringTablesTool, PassesTheTablesAsTheyStand) {
  const auto [code, errors] = run();
  EXPECT_EQ(code, 0) << errors;
  EXPECT_EQ(errors, "");
}

TEST_F(CheckStringTablesTool, FailsNamingTheIdOneTableLacks) {
  // One id taken out of the Polish table: the tool names the table, the id
  // and English's text.
  edit("pl", [](nlohmann::json& table) { table.erase("3014"); });
  const auto [code, errors] = run();
  EXPECT_EQ(code, 1);
  EXPECT_NE(errors.find("pl.json: 3014: missing (English: \"Select\")"), std::string::npos) << errors;
}

TEST_F(CheckStringTablesTool, FailsOnATableTheBuildDoesNotList) {
  std::ofstream(strings() / "xx.json") << "{}";
  const auto [code, errors] = run();
  EXPECT_EQ(code, 1);
  EXPECT_NE(errors.find("xx.json: a table the build does not list"), std::string::npos) << errors;
}

} // namespace
} // namespace vrui::pages
