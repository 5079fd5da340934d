/*
 * Converts version numbers to and from text; a missing build number reads as 0 and is written out,
 * so 1.2.3 comes back as 1.2.3.0.
 */
#include "common/version_number.h"

#include <regex>
#include <string>

namespace virel {

VersionNumber parse_version(std::string_view text) {
  static const std::regex pattern(R"((\d+)\.(\d+)\.(\d+)(\.(\d+))?( \(develop\))?)");
  VersionNumber version;
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_match(text.begin(), text.end(), match, pattern)) {
    version.develop = true;
    return version;
  }
  version.major = std::stoi(match[1].str());
  version.minor = std::stoi(match[2].str());
  version.patch = std::stoi(match[3].str());
  // Group 4 includes the point, so the number itself comes from group 5.
  if (match[4].matched) version.build = std::stoi(match[5].str());
  // The suffix must match exactly, its leading blank included; otherwise the whole text is
  // rejected above.
  version.develop = match[6].matched;
  return version;
}

std::string to_string(const VersionNumber& version) {
  std::string text = fmt::format("{}.{}.{}.{}", version.major, version.minor, version.patch, version.build);
  if (version.develop) text += " (develop)";
  return text;
}

} // namespace virel
