/*
 * Turns a backup object's path into its path on the share: two regular expressions split it, the
 * free-form part is checked, and the pieces are joined again with an extra folder. s3_to_nas
 * relies on parse_s3_path having thrown for anything malformed, so it makes no checks of its own.
 */
#include "network/s3_to_nas.h"

#include <regex>
#include <stdexcept>

#include <fmt/format.h>

#include "common/text.h"

namespace virel {
namespace {

[[noreturn]] void invalid(const std::string& object_path) {
  throw std::runtime_error(fmt::format("invalid S3 path (s3_to_nas) - {}", object_path));
}

// The share path is appended to a UNC root, where "." and ".." climb and
// "\" and ":" are separators or stream names of their own.
bool safe_segments(const std::string& prefix) {
  size_t start = 0;
  while (true) {
    const size_t end = prefix.find('/', start);
    const std::string segment = prefix.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (segment == "." || segment == "..") return false;
    // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
    if (segment.find_first_of(std::string("\\:\0", 3)) != std::string::npos) return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

} // namespace

S3PathParts parse_s3_path(const std::string& object_path) {
  static const std::regex kWithPlan(R"(([^/]*/[^/]*/\d*)/(\d*)/(\w{8}-\w{4}-\w{4}-\w{4}-\w{12}))");
  static const std::regex kWithoutPlan(R"(([^/]*/[^/]*/\d*)/(\w{8}-\w{4}-\w{4}-\w{4}-\w{12}))");
  std::smatch match;
  S3PathParts parts;
  if (std::regex_match(object_path, match, kWithPlan)) {
    parts = {match[3].str(), match[2].str(), match[1].str()};
  } else if (std::regex_match(object_path, match, kWithoutPlan)) {
    parts = {match[2].str(), "", match[1].str()};
  } else {
    invalid(object_path);
  }
  // Only the prefix needs this check: its first two segments accept any character but "/", while
  // the plan holds only digits and the GUID only word characters and hyphens.
  if (!safe_segments(parts.prefix)) invalid(object_path);
  return parts;
}

std::u16string s3_to_nas(const std::string& object_path) {
  const S3PathParts parts = parse_s3_path(object_path);
  const std::string folder = parts.guid.substr(0, 3);
  // For example, "a/b/5/12/0f3c..." becomes "a/b/5/12/0f3/0f3c...".
  const std::string path = parts.plan.empty()
                               ? fmt::format("{}/{}/{}", parts.prefix, folder, parts.guid)
                               : fmt::format("{}/{}/{}/{}", parts.prefix, parts.plan, folder, parts.guid);
  return to_wstring(path);
}

} // namespace virel
