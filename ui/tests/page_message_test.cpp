/*
 * Feeds check_page_message and cut_for_log tables of literal inputs and compares the results with
 * exact expected texts. In the first table an empty fault means the message is accepted, and one
 * loop checks both the fault text and whether a parsed object came back. Two small builders make
 * inputs nested to a chosen depth, so the cases can sit right at the depth limit or far beyond it.
 * The fault texts are compared whole, so a change of wording in the checker needs the same change
 * here.
 */
#include "ui/page_message.h"

#include <string>

#include <gtest/gtest.h>

namespace vrui::pages {
namespace {

// nested(2) gives "[[]]". The object around it counts as a level too, so kPageMessageMaxDepth - 1
// arrays inside "args" just reach the limit and kPageMessageMaxDepth arrays pass it by one.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Nests through "t" itself: deep_objects(2) gives {"t":{"t":1}}. The text is complete JSON, so
// depth is its first fault, not a missing brace.
std::string deep_objects(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"t":)";
  return text + "1" + std::string(levels, '}');
}

TEST(PageMessageTest, AcceptsTheShapesThePagesSendAndRefusesTheRestWithTheReason) {
  // A missing field and a field of the wrong type are different faults: "res" without an id has no
  // "id", while -1, 1.5 and "abc" are all not a whole number. Some fields may be absent, such as
  // the text of a "log".
  const struct {
    std::string text;
    std::string fault; // "" when accepted
  } cases[] = {
      {R"({"t":"hello"})", ""},
      {R"({"t":"res","id":3,"ok":true,"value":{"a":[1,"x",null]}})", ""},
      {R"({"t":"res","id":3,"ok":false})", ""},
      {R"({"t":"boxed","id":1,"result":6})", ""},
      {R"({"t":"csp","directive":"script-src","source":"inline"})", ""},
      {R"({"t":"log","frame":1,"text":"hello"})", ""},
      {R"({"t":"log","frame":1})", ""},
      {R"({"t":"loaded","frame":2})", ""},
      {R"({"t":"call","frame":1,"id":4,"method":"go","args":[1,"a",[true]],"within":0})", ""},
      {R"({"t":"event","frame":1,"entry":0,"element":"next"})", ""},
      {R"({"t":"call","frame":1,"id":4,"method":"go","args":)" + nested(kPageMessageMaxDepth - 1) + "}", ""},

      {R"({"t":1})", R"(its "t" is not a text)"},
      {R"({"id":1})", R"(its "t" is not a text)"},
      {R"({"t":"res","id":"abc"})", R"(its "id" is not a whole number)"},
      {R"({"t":"res","id":-1})", R"(its "id" is not a whole number)"},
      {R"({"t":"res","id":1.5})", R"(its "id" is not a whole number)"},
      {R"({"t":"res"})", R"(it has no "id")"},
      {R"({"t":"res","id":1,"ok":"yes"})", R"(its "ok" is not true or false)"},
      {R"({"t":"boxed","id":1,"result":"6"})", R"(its "result" is not an integer)"},
      {R"({"t":"csp","directive":[]})", R"(its "directive" is not a text)"},
      {R"({"t":"loaded","frame":"one"})", R"(its "frame" is not a whole number)"},
      {R"({"t":"log","frame":1,"text":5})", R"(its "text" is not a text)"},
      {R"({"t":"call","frame":1,"id":4,"method":7,"args":[]})", R"(its "method" is not a text)"},
      {R"({"t":"call","frame":1,"id":4,"method":"go","args":{}})", R"(its "args" is not an array)"},
      {R"({"t":"call","frame":1,"id":4,"method":"go","within":"x"})", R"(its "within" is not a whole number)"},
      {R"({"t":"event","frame":1,"entry":"0","element":"next"})", R"(its "entry" is not a whole number)"},
      {R"({"t":"event","frame":1,"entry":0,"element":5})", R"(its "element" is not a text)"},
      {R"({"t":"event","frame":1})", R"(it has no "entry")"},
      {R"({"t":"call","frame":1,"id":4,"method":"go","args":)" + nested(kPageMessageMaxDepth) + "}",
       "it nests deeper than 32 levels"},
      {R"({"t":"call","frame":1,"id":4,"method":"go","args":)" + nested(300000) + "}",
       "it nests deeper than 32 levels"},
      {deep_objects(300000), "it nests deeper than 32 levels"},
      {R"({"t":"boom"})", "its type is unknown"},
      {R"([{"t":"hello"}])", "it is no JSON object"},
      {"\"hello\"", "it is no JSON object"},
      {R"({"t":"hello")", "it is no JSON"},
      {"", "it is no JSON"},
  };
  for (const auto& c : cases) {
    const CheckedPageMessage checked = check_page_message(c.text);
    // The deepest cases are hundreds of thousands of bytes long, so a failure shows just their
    // first 80.
    const std::string shown = c.text.substr(0, 80);
    EXPECT_EQ(checked.fault, c.fault) << shown;
    // The message is an object exactly when there is no fault, so a refused text hands no
    // half-checked object on.
    EXPECT_EQ(checked.message.is_object(), c.fault.empty()) << shown;
  }
}

TEST(PageMessageTest, CutsLongTextsForTheLogAtACharactersStart) {
  const struct {
    std::string text;
    std::size_t limit;
    std::string cut;
  } cases[] = {
      {"short", 8, "short"},
      {"exactly8", 8, "exactly8"},
      {"123456789", 8, "12345678... [cut, 9 bytes in all]"},
      // "é" is two bytes; the cut does not split it.
      {"1234567\xC3\xA9", 8, "1234567... [cut, 9 bytes in all]"},
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC... [cut, 9 bytes in all]"},
  };
  // With limit 5 the three-byte characters allow a cut at 3 but not at 5, so one is kept. The
  // count in the suffix is that of the whole text, 9 bytes, and the suffix itself comes on top of
  // the limit.
  for (const auto& c : cases) EXPECT_EQ(cut_for_log(c.text, c.limit), c.cut) << c.text;
  EXPECT_EQ(cut_for_log(std::string(8 << 20, 'x')).size(),
            kPageLogTextMax + std::string("... [cut, 8388608 bytes in all]").size());
}

} // namespace
} // namespace vrui::pages
