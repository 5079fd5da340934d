#include "ui/string_table_element.h"

#include <map>

#include <gtest/gtest.h>

#include "common/tests/log_capture.h"
#include "common/text.h"

namespace vrui::pages {
namespace {

// A document of elements by id, each holding its inner HTML (UTF-8 here).
class FakeDocument : public PageDocument {
public:
  std::optional<std::u16string> inner_html(std::string_view id) override {
    const auto found = elements.find(std::string(id));
    if (found == elements.end()) return std::nullopt;
    return virel::to_wstring(found->second);
  }
  void set_inner_html(std::string_view id, const std::u16string& html) override {
    const auto found = elements.find(std::string(id));
    if (found != elements.end()) found->second = virel::to_utf8(html);
    ++writes;
  }
  std::map<std::string, std::string> elements;
  int writes = 0;
};

const StringTables& tables() {
  static const StringTables made = StringTables::from_json({
      {{kLangEnglish, "en"}, R"({"3014": "Select", "3015": "Cancel", "3404": "Select an option below:"})"},
      {{1031, "de"}, R"({"3014": "Auswählen", "3404": "\ud83d\ude00"})"},
  });
  return made;
}

TEST(ApplyStringTable, SetsEachListedElementToItsReferences) {
  virel::testing::LogCapture log;
  FakeDocument document;
  document.elements = {{"table", R"({"select": {"IDS_SELECT": 3014, "default": "Select"},
                    "heading": {"IDS_HEADING": 3404, "default": "x"},
                    "plain": {"default": "Nothing"},
                    "missing": {"IDS_CANCEL": 3015, "default": "x"},
                    "gone": {"IDS_SELECT": 3014},
                    "unknown": {"IDS_OTHER": "x"}})"},
                       {"select", "{}"},
                       {"heading", "{}"},
                       {"plain", "{}"},
                       {"missing", "{}"},
                       {"unknown", "{}"}};
  apply_string_table(document, "table", 1031, tables());
  EXPECT_EQ(document.elements["select"], "&#65;&#117;&#115;&#119;&#228;&#104;&#108;&#101;&#110;");
  EXPECT_EQ(document.elements["heading"], "&#128512;"); // one reference for a character beyond the basic plane
  EXPECT_EQ(document.elements["plain"], "{}");          // only "default": nothing set
  EXPECT_EQ(document.elements["missing"], "{}");        // German lacks it: the placeholder
  EXPECT_EQ(document.elements["unknown"], "{}");
  EXPECT_EQ(document.writes, 3); // select, heading, missing; never an element the page lacks
  EXPECT_EQ(log.count("Unknown IDS -1 | unknown"), 1u);
  EXPECT_EQ(log.count("Failed to load string resource. 3015 1031"), 1u);
}

TEST(ApplyStringTable, WithoutTheTableElementDoesNothing) {
  FakeDocument document;
  document.elements = {{"select", "{}"}};
  apply_string_table(document, "load-stringtable", 1033, tables());
  EXPECT_EQ(document.writes, 0);
}

TEST(LoadGlobalStringTable, WritesTheVersionWhenThePageShowsIt) {
  FakeDocument document;
  document.elements = {{"load-global-stringtable", R"({"close": {"IDS_CLOSE": 3068, "default": "Close"}})"},
                       {"close", "{}"},
                       {"app_version", ""}};
  load_global_string_table(document, 1033, "3.1.20.4");
  EXPECT_EQ(document.elements["app_version"], "v3.1.20.4");
  EXPECT_EQ(document.elements["close"], "&#67;&#108;&#111;&#115;&#101;");

  FakeDocument without;
  without.elements = {{"load-global-stringtable", "{}"}};
  load_global_string_table(without, 1033, "3.1.20.4");
  EXPECT_EQ(without.writes, 0);
}

} // namespace
} // namespace vrui::pages
