#include "ui/string_table_check.h"

#include <algorithm>
#include <regex>
#include <set>

namespace vrui::pages {
namespace {

using json = nlohmann::json;

// Alternatives in the order they are tried: a printf conversion before a
// numbered fill-in, so "%1d" is one conversion and "%1 " a fill-in.
const std::regex& placeholder_pattern() {
  static const std::regex pattern(
      R"(\{\{|\}\}|\{[0-9]*(?::[^{}]*)?\})" // format fields, literal braces
      R"(|%%)"                              // a literal percent
      R"(|%(?:[0-9]+\$)?[-+#0]*[0-9]*(?:\.[0-9]+)?(?:hh|h|ll|l|L|z|j|t)?[diouxXeEfFgGaAcsSpn])" // printf
      R"(|%[1-9][0-9]?(?:![^!]+!)?)"                                                            // numbered fill-in
      R"(|&(?:#[0-9]+|#[xX][0-9a-fA-F]+|[A-Za-z][A-Za-z0-9]*);)"                                // character reference
      R"(|<[A-Za-z/!][^<>]*>)"                                                                  // markup
      R"(|\r\n|\n|\r)");                                                                        // line break
  return pattern;
}

// A field a value fills in by its turn: "{}", "{:02}", "%s", "%i" (not "%%").
bool by_turn(const std::string& placeholder) {
  static const std::regex pattern(R"(\{:[^{}]*\}|\{\}|%[-+#0]*[0-9]*(?:\.[0-9]+)?[a-zA-Z]+)");
  return std::regex_match(placeholder, pattern);
}

std::vector<std::string> in_turn(const std::vector<std::string>& placeholders) {
  std::vector<std::string> kept;
  for (const auto& p : placeholders) {
    if (by_turn(p)) kept.push_back(p);
  }
  return kept;
}

std::string shown(const std::string& placeholder) {
  if (placeholder == "\n") return "\\n";
  if (placeholder == "\r") return "\\r";
  if (placeholder == "\r\n") return "\\r\\n";
  return placeholder;
}

std::string listed(const std::vector<std::string>& placeholders) {
  if (placeholders.empty()) return "none";
  std::string text;
  for (const auto& p : placeholders) text += (text.empty() ? "" : " ") + shown(p);
  return text;
}

// What a has that b lacks, counting repeats.
std::vector<std::string> beyond(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<std::string> rest;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(rest));
  return rest;
}

bool is_string_id(const std::string& id) {
  return !id.empty() && id.size() <= 9 && id.front() != '0' &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Ids sort by number, so a report reads in the order of the table.
bool id_less(const std::string& a, const std::string& b) { return a.size() != b.size() ? a.size() < b.size() : a < b; }

// The problems of the text of one id that English also has.
void check_text(const std::string& language, const std::string& id, const std::string& english, const std::string& text,
                std::vector<StringTableProblem>& problems) {
  auto problem = [&](std::string what) { problems.push_back({language, id, std::move(what)}); };
  if (text.empty() && !english.empty()) {
    problem("empty (English: \"" + english + "\")");
    return;
  }
  const auto theirs = text_placeholders(english);
  const auto ours = text_placeholders(text);
  const auto lost = beyond(theirs, ours);
  const auto added = beyond(ours, theirs);
  if (!lost.empty() || !added.empty()) {
    std::string what = "placeholders changed: English has " + listed(theirs) + ", this has " + listed(ours);
    if (!lost.empty()) what += " (lost " + listed(lost) + ")";
    if (!added.empty()) what += " (added " + listed(added) + ")";
    problem(std::move(what));
  } else if (in_turn(theirs) != in_turn(ours)) {
    problem("placeholders out of order: English fills " + listed(in_turn(theirs)) + ", this fills " +
            listed(in_turn(ours)) + " (only numbered ones may move)");
  }
  // A text that ends or starts with a space is joined to another one.
  if (!english.empty() && !text.empty()) {
    if (is_space(english.back()) && !is_space(text.back())) problem("lost English's trailing space");
    if (is_space(english.front()) && !is_space(text.front())) problem("lost English's leading space");
  }
}

// The ids a JSON object names more than once, at its top level.
std::vector<std::string> repeated_ids(std::string_view text) {
  std::set<std::string> seen;
  std::vector<std::string> repeated;
  json::parser_callback_t callback = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) {
      const std::string id = parsed.get<std::string>();
      if (!seen.insert(id).second) repeated.push_back(id);
    }
    return true;
  };
  [[maybe_unused]] const json whole = json::parse(text, callback, false);
  return repeated;
}

// The table of a JSON text, or a problem under `language`.
bool parse_table(const std::string& language, std::string_view text, json& table,
                 std::vector<StringTableProblem>& problems) {
  table = json::parse(text, nullptr, false);
  if (table.is_discarded()) {
    problems.push_back({language, "", "not valid JSON"});
    return false;
  }
  for (const auto& id : repeated_ids(text)) {
    problems.push_back({language, id, "named more than once (only the last text would count)"});
  }
  return true;
}

} // namespace

std::vector<std::string> text_placeholders(std::string_view text) {
  std::vector<std::string> found;
  const std::string copy(text);
  for (auto it = std::sregex_iterator(copy.begin(), copy.end(), placeholder_pattern()); it != std::sregex_iterator();
       ++it) {
    found.push_back(it->str());
  }
  return found;
}

std::vector<StringTableProblem> check_string_table(const std::string& language, const json& english,
                                                   const json& table) {
  std::vector<StringTableProblem> problems;
  if (!english.is_object()) return {{"en", "", "not an object of string ids to texts"}};
  if (!table.is_object()) return {{language, "", "not an object of string ids to texts"}};
  std::vector<std::string> ids;
  for (const auto& [id, text] : english.items()) ids.push_back(id);
  for (const auto& [id, text] : table.items()) {
    if (!english.contains(id)) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end(), id_less);
  for (const auto& id : ids) {
    auto problem = [&](std::string what) { problems.push_back({language, id, std::move(what)}); };
    const auto theirs = english.find(id);
    const auto ours = table.find(id);
    if (!is_string_id(id)) {
      problem("not a string id");
    } else if (theirs == english.end()) {
      problem("English has no such id");
    } else if (!theirs->is_string()) {
      problems.push_back({"en", id, "not a text"});
    } else if (ours == table.end()) {
      problem("missing (English: \"" + theirs->get<std::string>() + "\")");
    } else if (!ours->is_string()) {
      problem("not a text");
    } else {
      check_text(language, id, theirs->get<std::string>(), ours->get<std::string>(), problems);
    }
  }
  return problems;
}

std::vector<StringTableProblem> check_string_table_text(const std::string& language, std::string_view english,
                                                        std::string_view table) {
  std::vector<StringTableProblem> problems;
  json english_table;
  if (language == "en") {
    if (parse_table("en", english, english_table, problems)) {
      auto more = check_string_table("en", english_table, english_table);
      problems.insert(problems.end(), more.begin(), more.end());
    }
    return problems;
  }
  // English's own faults are reported once, by its own check.
  english_table = json::parse(english, nullptr, false);
  if (english_table.is_discarded()) return problems;
  json language_table;
  if (!parse_table(language, table, language_table, problems)) return problems;
  auto more = check_string_table(language, english_table, language_table);
  problems.insert(problems.end(), more.begin(), more.end());
  return problems;
}

std::string describe(const StringTableProblem& problem) {
  std::string text = problem.language + ".json: ";
  if (!problem.id.empty()) text += problem.id + ": ";
  return text + problem.what;
}

} // namespace vrui::pages
