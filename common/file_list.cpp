#include "common/file_list.h"

#include <exception>
#include <optional>
#include <regex>

#include <boost/filesystem/operations.hpp>

#include "common/logging.h"

namespace virel {
namespace {

// Pattern and names are widened byte by byte, so ASCII patterns behave the
// same for every name and a name that is not valid UTF-8 cannot fail the
// listing.
std::wstring widen_bytes(const std::string& text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (char c : text) wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return wide;
}

} // namespace

void list_files(const boost::filesystem::path& directory, std::vector<boost::filesystem::path>& files,
                const std::string& pattern) {
  files.clear();
  boost::system::error_code ec;
  if (!boost::filesystem::is_directory(directory, ec)) return;

  try {
    std::optional<std::wregex> expression;
    if (!pattern.empty()) expression.emplace(widen_bytes(pattern), std::regex::ECMAScript);
    for (boost::filesystem::directory_iterator it(directory), end; it != end; ++it) {
      if (!boost::filesystem::is_regular_file(it->status())) continue;
      const boost::filesystem::path name = it->path().filename();
      if (expression && !std::regex_match(widen_bytes(name.string()), *expression)) continue;
      files.push_back(directory / name);
    }
  } catch (const std::exception& e) {
    log_error("Failed to get list of files under {}, error: {}", directory.string(), e.what());
  }
}

bool has_extension(const boost::filesystem::path& path) { return !path.extension().empty(); }

} // namespace virel
