// check_string_tables <folder> <tag>...: checks each <folder>/<tag>.json
// against <folder>/en.json (string_table_check.h) and that the folder holds
// no table the list leaves out. Prints one line per problem on standard
// error and exits 1 when there is any, so the build stops before it embeds a
// table with a gap.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ui/string_table_check.h"

namespace {

bool read_file(const std::filesystem::path& path, std::string& text) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  text = bytes.str();
  return static_cast<bool>(file) || file.eof();
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: check_string_tables <folder> <tag>...\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::vector<vrui::pages::StringTableProblem> problems;
  std::string english;
  if (!read_file(folder / "en.json", english)) {
    std::cerr << (folder / "en.json").string() << ": cannot be read\n";
    return 1;
  }
  std::set<std::string> listed;
  for (int i = 2; i < argc; ++i) {
    const std::string tag = argv[i];
    listed.insert(tag + ".json");
    std::string table;
    if (!read_file(folder / (tag + ".json"), table)) {
      problems.push_back({tag, "", "cannot be read"});
      continue;
    }
    auto found = vrui::pages::check_string_table_text(tag, english, table);
    problems.insert(problems.end(), found.begin(), found.end());
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".json" && !listed.count(name)) {
      problems.push_back({entry.path().stem().string(), "", "a table the build does not list"});
    }
  }
  for (const auto& problem : problems) std::cerr << (folder / vrui::pages::describe(problem)).string() << "\n";
  if (!problems.empty()) {
    std::cerr << problems.size() << " problem(s) in the string tables: every table holds every id of en.json, "
              << "and only those, each keeping its placeholders\n";
    return 1;
  }
  return 0;
}
