/*
 * Turns what the popup dialogs are given into plain results, without touching a page: a typed
 * number becomes a byte count, a volume list becomes drive roots, a folder becomes the names below
 * it, and a format with arguments becomes alert text. The size prompt keeps its text and size
 * between calls, while the free functions keep nothing. Unusable input gives a fallback such as
 * false, an empty list or the unfilled format.
 */
#include "pages/dialogs/small_dialogs.h"

#include <array>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "common/logging.h"

namespace virel {

namespace fs = std::filesystem;

// Even the unknown case gets a bound, 17592186044415 MB, so the later multiplication by kMebibyte
// cannot overflow. Free space below 1 MB divides down to 0, under the minimum, and then no text is
// accepted.
PartitionSizePrompt::PartitionSizePrompt(uint64_t largest_bytes) noexcept
    : maximum_mebibytes_(largest_bytes == 0 ? UINT64_MAX / kMebibyte : largest_bytes / kMebibyte) {}

void PartitionSizePrompt::init_dialog(int style) {
  if (style == 0) {
    size_text_ = "549";
  } else if (style == 1) {
    size_text_ = "100";
  } else {
    log_error("Invalid partition style, [ {} ]", style);
    size_text_.clear();
  }
}

bool PartitionSizePrompt::exchange_from_page(const std::string& text) {
  size_text_ = text;
  uint64_t mebibytes = 0;
  const char* end = size_text_.data() + size_text_.size();
  // from_chars skips no blanks and takes no sign, so " 100" and "+100" fail. "100 MB" yields 100
  // but stops before the end, and so is not whole.
  const auto [stop, error] = std::from_chars(size_text_.data(), end, mebibytes);
  const bool whole = error == std::errc() && stop == end && !size_text_.empty();
  if (whole && mebibytes >= kMinimumMebibytes && mebibytes <= maximum_mebibytes_) {
    size_bytes_ = mebibytes * kMebibyte;
    return true;
  }
  // A whole number that overflows, or lies outside the range, is out of range.
  const bool out_of_range = error == std::errc::result_out_of_range || whole;
  log_error("Failed to get ADHOC partition size [{}]", out_of_range ? "out of range" : "not a number");
  return false;
}

std::vector<std::string> picker_drive_roots(const std::vector<StorageDiskVolume>& volumes) {
  std::vector<std::string> roots;
  for (const StorageDiskVolume& volume : volumes) {
    if (volume.file_system == "RAW") continue;
    std::string root;
    for (char c : volume.name) {
      if (c != '\\') root += c;
    }
    if (!root.empty()) roots.push_back(root);
  }
  return roots;
}

std::vector<std::string> picker_sub_folders(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  if (!fs::exists(folder, error)) {
    log_error("Directory does not exits [ {} ]", folder.string());
    return names;
  }
  fs::directory_iterator it(folder, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    // Each entry has its own code, so that one whose type cannot be read is skipped without ending
    // the loop through error.
    std::error_code kind;
    if (!it->is_directory(kind)) continue;
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    names.push_back(name);
  }
  if (error) log_error("directory_iterator Failed to traverse a directory");
  return names;
}

std::string format_alert_text(const std::string& format, const std::string& arguments) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t comma; (comma = arguments.find(',', start)) != std::string::npos; start = comma + 1) {
    pieces.push_back(arguments.substr(start, comma - start));
  }
  pieces.push_back(arguments.substr(start));
  if (pieces.size() > 4) {
    return fmt::format("Error: unsupported number of parameters extracted [{}] from input. Current Supported is 4",
                       pieces.size());
  }
  // The format call reads four pieces whatever came in. This has to follow the count check, since
  // resize would silently cut off a fifth piece.
  pieces.resize(4);
  try {
    return fmt::format(fmt::runtime(format), pieces[0], pieces[1], pieces[2], pieces[3]);
  } catch (const fmt::format_error& error) {
    // A string table entry with more or other placeholders than a script
    // fills must not end the script's call.
    log_error("Failed to format the alert text [ {} ]: {}", format, error.what());
    return format;
  }
}

} // namespace virel
