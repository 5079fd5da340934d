#pragma once
// The check that a language's string table says what English says: every id
// of English and no other, each a non-empty text that keeps English's
// placeholders. The build runs it over resources/strings before it embeds the
// tables (check_string_tables) and refuses a table with a problem, so a
// language never shows English in place of a text it lacks without anyone
// noticing.
//
// What a placeholder is: a format field ("{}", "{:02}", "{0}", "{1:>4}"), a
// printf conversion ("%i", "%s", "%ls", "%1$s", "%%"), a numbered fill-in
// ("%1", "%2!d!"), an HTML character reference ("&#39;", "&amp;"), a markup
// tag ("<br>", "<b>") and a line break. Numbered ones may move where the
// language needs them; the fields a value fills in turn ("{}", "%s") keep
// English's order, since moving one would put a value in the wrong place.
//
// Pure functions without I/O, made for the checking tool and the tests; only
// the standard library and nlohmann's JSON, so that the tool builds before
// the library whose sources it checks.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vrui::pages {

struct StringTableProblem {
  std::string language; // the table's tag, "de"
  std::string id;       // the string id, "3014"; empty for the whole table
  std::string what;     // what is wrong, for a person to read

  bool operator==(const StringTableProblem&) const = default;
};

// The placeholders of a text in the order they stand, each as written.
std::vector<std::string> text_placeholders(std::string_view text);

// The problems of one language's table against English's, in id order.
std::vector<StringTableProblem> check_string_table(const std::string& language, const nlohmann::json& english,
                                                   const nlohmann::json& table);

// The same from the tables' JSON texts, which may also be malformed: not
// JSON, not an object, or naming an id twice (the later text would hide the
// earlier one). Language "en" checks English itself (its ids, that each is a
// text); another language leaves English's faults to that check.
std::vector<StringTableProblem> check_string_table_text(const std::string& language, std::string_view english,
                                                        std::string_view table);

// "de.json: 3014: missing (English: \"Select\")"
std::string describe(const StringTableProblem& problem);

} // namespace vrui::pages
